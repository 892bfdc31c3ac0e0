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

}  // namespace
}  // namespace kmi
