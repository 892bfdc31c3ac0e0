// The redactor's tables: the shapes a credential takes in text, in keys, on
// a command line and across the lines of a stream, each with look-alikes
// that must stay as they are.

#include "detect/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/secret_scan.hpp"

namespace kmi {
namespace {

TEST(RedactTest, CredentialNamesInTextHideTheirValues) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"DB_PASSWORD=hunter2", "DB_PASSWORD=[REDACTED:key]"},
      {"export db_password=hunter2 && run", "export db_password=[REDACTED:key] && run"},
      {"DB_PASSWORD: \"hunter2\"", "DB_PASSWORD: \"[REDACTED:key]\""},
      {R"({"DB_PASSWORD": "hunter2", "user": "bob"})",
       R"({"DB_PASSWORD": "[REDACTED:key]", "user": "bob"})"},
      {R"({"db_password":"hunter 2 with spaces"})", R"({"db_password":"[REDACTED:key]"})"},
      {"'apiKey': 'abc123'", "'apiKey': '[REDACTED:key]'"},
      {"DB_PASSWORD: hunter2,", "DB_PASSWORD: [REDACTED:key],"},
      {"password: hunter2pass", "password: [REDACTED:key]"},
      {"Password hunter2pass", "Password [REDACTED:key]"},
      {"--password hunter2pass", "--password [REDACTED:key]"},
      {"--token=abc", "--token=[REDACTED:key]"},
      {"https://x.test/cb?access_token=abcdef&state=1",
       "https://x.test/cb?access_token=[REDACTED:key]&state=1"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY=[REDACTED:key]"},
      {"private_key: MIIEvQIBADAN", "private_key: [REDACTED:key]"},
      {"AUTH=s3cr3t", "AUTH=[REDACTED:key]"},
      {"credentials: 'user:pa55'", "credentials: '[REDACTED:key]'"},
      {"Client_Secret = Zx9-secret", "Client_Secret = [REDACTED:key]"},
      // JSON written inside a JSON string, its quotes escaped.
      {R"({\"DB_PASSWORD\": \"hunter2\", \"user\": \"bob\"})",
       R"({\"DB_PASSWORD\": \"[REDACTED:key]\", \"user\": \"bob\"})"},
      {R"(Send DB_PASSWORD: \"hunter2\" too)", R"(Send DB_PASSWORD: \"[REDACTED:key]\" too)"},
      // A value that is a known kind of credential keeps its kind.
      {"GITHUB_TOKEN=ghp_" + std::string(36, 'a'), "GITHUB_TOKEN=[REDACTED:github_token]"},
      // An unclosed quoted value runs to the end of the text.
      {"password: \"hunter2 and on", "password: \"[REDACTED:key]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_text(c.text), c.redacted) << c.text;
}

TEST(RedactTest, WordsNearCredentialNamesStay) {
  const std::vector<std::string> texts = {
      "password_hint: none",
      "token_count=5",
      "tokenizer: bpe",
      "password: none",                          // holds nothing
      "DB_PASSWORD=$DB_PASSWORD",                // a placeholder
      "token: <your token here>",                //
      "api_key: ${API_KEY}",                     //
      "\"password\": \"\"",                      // empty
      "password: required",                      // prose after a plain word
      "Enter your password to continue",         //
      "The token expires after one hour",        //
      "reset your password: then log in again",  //
      "max_tokens=4096",                         //
      "passwords: 3 attempts left",              // not a credential word at the end
      "auth failed for user bob",                //
      "author: Jane Doe",                        //
      "secretary: Bob Smith",                    //
      "password [REDACTED:key]",                 // already redacted
  };
  for (const std::string& text : texts) EXPECT_EQ(redact_text(text), text);
}

TEST(RedactTest, KeysHoldingCredentialsAreRedactedAndNewKeyNamesHideValues) {
  JsonValue value = JsonValue::parse(
      R"({"AKIAIOSFODNN7EXAMPLE":{"region":"us"},"private_key":"abc","auth":{"user":"u"},)"
      R"("credentials":["x"],"note":"DB_PASSWORD: \"hunter2\"","keep":1})");
  EXPECT_TRUE(redact_value(value));
  EXPECT_EQ(value, JsonValue::parse(
                       R"({"[REDACTED:aws_access_key]":{"region":"us"},"private_key":"[REDACTED:key]",)"
                       R"("auth":"[REDACTED:key]","credentials":"[REDACTED:key]",)"
                       R"("note":"DB_PASSWORD: \"[REDACTED:key]\"","keep":1})"));

  const RedactingRewriter rewriter;
  MessageOutline outline;
  std::string text;
  ASSERT_TRUE(read_message_outline(
      R"({"jsonrpc":"2.0","id":1,"result":{"AKIAIOSFODNN7EXAMPLE":1,"a":"x"}})", &rewriter,
      outline, text));
  EXPECT_EQ(text, R"({"id":1,"jsonrpc":"2.0","result":{"[REDACTED:aws_access_key]":1,"a":"x"}})");
}

TEST(RedactTest, CommandLineOptionsThatNameCredentials) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> redacted;
  };
  const std::vector<Case> cases = {
      {{"server", "--password", "hunter2pass", "--port", "80"},
       {"server", "--password", "[REDACTED:key]", "--port", "80"}},
      {{"server", "--token=abc", "--api-key", "k1"},
       {"server", "--token=[REDACTED:key]", "--api-key", "[REDACTED:key]"}},
      {{"env", "DB_PASSWORD=x", "PATH=/bin", "node"},
       {"env", "DB_PASSWORD=[REDACTED:key]", "PATH=/bin", "node"}},
      {{"server", "-p", "8080", "--token-count", "5", "--key", "sk-abcdefghijklmnopqrstuvwx"},
       {"server", "-p", "8080", "--token-count", "5", "--key", "[REDACTED:api_key]"}},
      {{"server", "--password"}, {"server", "--password"}},
      {{"password", "x"}, {"password", "x"}},  // a word, not an option
  };
  for (const Case& c : cases) EXPECT_EQ(redact_arguments(c.argv), c.redacted);
}

TEST(RedactTest, PrivateKeyAcrossTheLinesOfAStream) {
  LineStreamRedactor stream;
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"starting", "starting"},
      {"key: -----BEGIN RSA PRIVATE KEY-----", "key: [REDACTED:private_key]"},
      {"MIIEpAIBAAKCAQEA75", "[REDACTED:private_key]"},
      {"q2sX", "[REDACTED:private_key]"},
      {"-----END RSA PRIVATE KEY----- done AKIAIOSFODNN7EXAMPLE",
       "[REDACTED:private_key] done [REDACTED:aws_access_key]"},
      {"MIIEpAIBAAKCAQEA75 after the end", "MIIEpAIBAAKCAQEA75 after the end"},
      {"-----BEGIN PRIVATE KEY----- a -----END PRIVATE KEY----- b", "[REDACTED:private_key] b"},
      {"next", "next"},
      {"-----BEGIN EC PRIVATE KEY-----", "[REDACTED:private_key]"},
      {"MHcCAQEEI and never an end", "[REDACTED:private_key]"},
      {"-----END CERTIFICATE-----", "[REDACTED:private_key]"},
  };
  for (const auto& [line, redacted] : lines) EXPECT_EQ(stream.redact(line), redacted) << line;

  // A public key or a certificate does not open a block.
  LineStreamRedactor other;
  EXPECT_EQ(other.redact("-----BEGIN PUBLIC KEY-----"), "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(other.redact("MIIBIjANBg"), "MIIBIjANBg");
}

TEST(RedactTest, NoCredentialOfTheTableSurvives) {
  // Every shape above, run together in one text: nothing of a secret's
  // value is left.
  const std::vector<std::string> secrets = {"hunter2", "s3cr3tValue", "AKIAIOSFODNN7EXAMPLE",
                                            "wJalrXUtnFEMI"};
  const std::string text =
      "DB_PASSWORD=hunter2; \"api_key\": \"s3cr3tValue\" AKIAIOSFODNN7EXAMPLE "
      "aws_secret_access_key: wJalrXUtnFEMI/K7";
  const std::string redacted = redact_text(text);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(redacted.find(secret), std::string::npos) << redacted;
  }
}

TEST(RedactTest, LongRepetitiveNamesScanInOnePass) {
  // Each would be quadratic if a name's value were read again from every
  // name inside it; they finish at once when the scan is linear.
  for (const std::string& unit :
       {std::string("token=$"), std::string("password:\""), std::string("password "),
        std::string("api_key"), std::string("token:'x"), std::string("password: \\\"")}) {
    std::string text;
    while (text.size() < 4'000'000) text += unit;
    (void)find_secrets(text);
  }
}

}  // namespace
}  // namespace kmi
