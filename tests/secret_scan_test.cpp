// The credential table: what each kind matches inside longer text, and the
// look-alikes it must leave alone.

#include "detect/secret_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kmi {
namespace {

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA75\nq2sX\n-----END RSA PRIVATE KEY-----";

TEST(SecretScanTest, EachKindIsFoundInsideLongerText) {
  struct Case {
    std::string secret;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"AKIAIOSFODNN7EXAMPLE", kAwsAccessKeySecret},
      {"ASIAY34FZKBOKMUTVV7A", kAwsAccessKeySecret},
      {"ghp_" + std::string(36, 'a'), kGithubTokenSecret},
      {"ghs_16C7e42F292c6912E7710c838347Ae178B4a", kGithubTokenSecret},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", kGithubTokenSecret},
      {"glpat-xxxxxxxxxxxxxxxxxxxx", kGitlabTokenSecret},
      {"xoxb-123456789012-abcdefABCDEF", kSlackTokenSecret},
      {"xoxp-1234567890-1234567890", kSlackTokenSecret},
      {kPem, kPrivateKeySecret},
      {"-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----", kPrivateKeySecret},
      {kJwt, kJwtSecret},
      {"sk-abcdefghijklmnopqrstuvwx", kApiKeySecret},
      {"sk-proj-Ab3dEf6hIj9kLmN0pQrStUv", kApiKeySecret},
      {"sk-ant-api03-abcdefghijklmnopqrst", kApiKeySecret},
      {"AIzaSyD-abcdefghijklmnopqrstuvwxyz01234", kGoogleApiKeySecret},
  };
  for (const Case& c : cases) {
    for (const std::string& around : {std::string("export X=%s; run"), std::string("%s"),
                                      std::string("key \"%s\".")}) {
      const size_t hole = around.find("%s");
      const std::string text = around.substr(0, hole) + c.secret + around.substr(hole + 2);
      const std::vector<SecretMatch> found = find_secrets(text);
      ASSERT_EQ(found.size(), 1u) << text;
      EXPECT_EQ(found[0].kind, c.kind) << text;
      EXPECT_EQ(text.substr(found[0].begin, found[0].end - found[0].begin), c.secret) << text;
    }
  }
}

TEST(SecretScanTest, BearerCoversTheCredentialOnly) {
  const std::string text = "Authorization: Bearer " + kJwt + " sent";
  const std::vector<SecretMatch> found = find_secrets(text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, kBearerSecret);
  EXPECT_EQ(text.substr(found[0].begin, found[0].end - found[0].begin), kJwt);

  const std::string opaque = "bearer  abcdefghij0123456789==";
  const std::vector<SecretMatch> opaque_found = find_secrets(opaque);
  ASSERT_EQ(opaque_found.size(), 1u);
  EXPECT_EQ(opaque.substr(opaque_found[0].begin), "abcdefghij0123456789==");
}

TEST(SecretScanTest, LookAlikesAreLeftAlone) {
  const std::vector<std::string> texts = {
      "",
      "use sk-learn for this",                   // "sk-" in prose
      "the sk- prefix marks a key",              //
      "sk-short1234",                            // too short
      "Bearer",                                  // no credential
      "Authorization: Bearer ",                  //
      "the bearer of this letter",               // a word, not a credential
      "eyJhbGciOiJIUzI1NiJ9",                    // one segment only
      "eyJh.eyJz.abc",                           // three segments, too short
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcd.efgh",  // four segments
      "AKIAIOSFODNN7EXAMPL",                     // 15 after the prefix
      "AKIAIOSFODNN7EXAMPLE1",                   // 17
      "XAKIAIOSFODNN7EXAMPLE",                   // inside a longer word
      "akiaiosfodnn7example",                    // lower case
      "ghp_tooshort",                            //
      "glpat-short",                             //
      "xoxz-123456789012-abc",                   // no such Slack variant
      "AIzaShort",                               //
      "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
      "-----BEGIN CERTIFICATE-----",
  };
  for (const std::string& text : texts) {
    EXPECT_TRUE(find_secrets(text).empty()) << text;
  }
}

TEST(SecretScanTest, SeveralSecretsInOrderAndAKeyCutShortHidesTheRest) {
  const std::string text = "a=AKIAIOSFODNN7EXAMPLE b=ghp_" + std::string(36, 'Z') +
                           " c=-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI";
  const std::vector<SecretMatch> found = find_secrets(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].kind, kAwsAccessKeySecret);
  EXPECT_EQ(found[1].kind, kGithubTokenSecret);
  EXPECT_EQ(found[2].kind, kPrivateKeySecret);
  EXPECT_EQ(found[2].end, text.size());
  EXPECT_LT(found[0].end, found[1].begin);
}

TEST(SecretScanTest, LongRepetitiveInputScansInOnePass) {
  // Inputs that would make a naive retry at every position quadratic; these
  // finish at once when the scan is linear (and would time the test out
  // otherwise).
  for (const std::string& unit : {std::string("eyJ"), std::string("sk-"), std::string("bearer "),
                                  std::string("-----BEGIN "), std::string("xoxb-")}) {
    std::string text;
    while (text.size() < 4'000'000) text += unit;
    (void)find_secrets(text);
  }
}

TEST(SecretScanTest, KeyNames) {
  struct Case {
    std::string_view key;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"password", true},      {"PASSWORD", true},       {"db_password", true},
      {"passwordHash", true},  {"secret", true},         {"client_secret", true},
      {"clientSecret", true},  {"aws_secret_access_key", true},
      {"token", true},         {"access_token", true},   {"refresh_token", true},
      {"githubToken", true},   {"api_key", true},        {"apikey", true},
      {"apiKey", true},        {"APIKey", true},         {"x-api-key", true},
      {"Authorization", true}, {"proxy-authorization", true},
      {"max_tokens", false},   {"token_count", false},   {"tokens", false},
      {"key", false},          {"name", false},          {"author", false},
      {"", false},             {"passport", false},
      {"private_key", true},   {"privateKey", true},     {"auth", true},
      {"basic_auth", true},    {"credentials", true},    {"Credentials", true},
      {"oauth", false},        {"authority", false},     {"key_id", false},
      {"public_key", false},   {"credentials_file", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_key_name(c.key), c.secret) << c.key;

  // Names in text: only the last word counts.
  const std::vector<Case> names = {
      {"DB_PASSWORD", true},   {"--password", true},     {"password", true},
      {"--api-key", true},     {"GITHUB_TOKEN", true},   {"aws_secret_access_key", true},
      {"private_key", true},   {"auth", true},           {"credentials", true},
      {"secret_key", true},
      {"password_hint", false}, {"token_count", false},  {"tokenizer", false},
      {"-p", false},           {"key", false},           {"public_key", false},
      {"passwords", false},    {"tokens", false},
  };
  for (const Case& c : names) EXPECT_EQ(is_credential_name(c.key), c.secret) << c.key;
}

// may_hold_secret may say yes to a text without a credential, never no to
// one with: every part of every text here that find_secrets finds anything
// in, or that names a secret as a key or a credential, passes it; texts
// with none of the words a credential needs do not.
TEST(SecretScanTest, TheQuickTestPassesEveryTextThatCouldHoldACredential) {
  const std::vector<std::string> texts = {
      "export X=AKIAIOSFODNN7EXAMPLE; run", "ASIAY34FZKBOKMUTVV7A",
      "ghp_" + std::string(36, 'a'), "ghr_" + std::string(36, 'Z'),
      "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz",
      "glpat-xxxxxxxxxxxxxxxxxxxx", "xoxs-123456789012-abcdef", kPem, kJwt,
      "sk-ant-api03-abcdefghijklmnopqrst", "AIzaSyD-abcdefghijklmnopqrstuvwxyz01234",
      "Authorization: BeArEr abcdefghij0123456789==", "DB_PASSWORD=hunter22",
      "db_passwd: 'x'", "Token: Abc123xyz", R"("api_key": "v4lue")", "--password s3cret!",
      "AUTH=abc", "my-CREDENTIALS=x", "client_Secret=abc", "PRIVATE-KEY: Xy12345",
      "X-Api-Key", "clientSecret", "basic_auth", "passwordHash", "Authorization",
  };
  for (const std::string& text : texts) {
    EXPECT_TRUE(may_hold_secret(text)) << text;
    for (size_t begin = 0; begin < text.size(); ++begin) {
      for (size_t size = 1; begin + size <= text.size(); ++size) {
        const std::string_view part = std::string_view(text).substr(begin, size);
        if (!find_secrets(part).empty() || is_secret_key_name(part) || is_credential_name(part)) {
          ASSERT_TRUE(may_hold_secret(part)) << part;
        }
      }
    }
  }
  for (const std::string_view text :
       {std::string_view(R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/agent/src/1.cpp"}}})"),
        std::string_view("tools/call"), std::string_view(""), std::string_view("x")}) {
    EXPECT_FALSE(may_hold_secret(text)) << text;
  }
}

// The scan goes from one word a credential needs to the next: what it finds
// does not depend on what stands before, at any offset, whether that holds
// such words that lead to nothing or none; and a named value is found from
// the start of its name, well before the word in it.
TEST(SecretScanTest, FindsTheSameWhateverStandsBefore) {
  const std::vector<std::string> texts = {
      "MY_DATABASE_PASSWORD=hunter22 and then AKIAIOSFODNN7EXAMPLE",
      "key AKIAIOSFODNN7EXAMPLE n000000000000000000000001",
      "Authorization: Bearer abcdefghij0123456789== sk-abcdefghijklmnopqrstuvwx",
      R"({"note":"the api_key: Xy12345z here","x":"ghp_)" + std::string(36, 'a') + R"("})",
      "plain text without any credential at all, only words",
  };
  const std::vector<std::string> before = {"", " ", ". ", "token_count=5 ", "keyboard, ",
                                           "bearer x; ", "AKIA1 the secrets, ", "a b c d e f g h "};
  for (const std::string& text : texts) {
    const std::vector<SecretMatch> alone = find_secrets(text);
    for (const std::string& filler : before) {
      for (size_t spaces = 0; spaces < 9; ++spaces) {
        const std::string prefix = filler + std::string(spaces, ' ');
        const std::string joined = prefix + text;
        const std::vector<SecretMatch> found = find_secrets(joined);
        ASSERT_EQ(found.size(), alone.size()) << joined;
        for (size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ(found[i].begin, alone[i].begin + prefix.size()) << joined;
          EXPECT_EQ(found[i].end, alone[i].end + prefix.size()) << joined;
          EXPECT_EQ(found[i].kind, alone[i].kind) << joined;
        }
      }
    }
  }
  const std::string named = "x MY_DATABASE_PASSWORD=hunter22";
  const std::vector<SecretMatch> found = find_secrets(named);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(named.substr(found[0].begin, found[0].end - found[0].begin), "hunter22");
  EXPECT_EQ(found[0].kind, kNamedValueSecret);
}

}  // namespace
}  // namespace kmi
