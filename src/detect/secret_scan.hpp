#pragma once

// Credentials in text: one table of the kinds of secret the program
// recognises, a scanner that finds them in any text, and the rule for keys
// whose values are secrets by name.
//
// The scanner is a set of hand-written matchers over the bytes, no regular
// expressions: each kind has a fixed prefix, a character set and a length,
// and a match may only start where the byte before it cannot continue the
// token. That keeps one pass over the text linear in its length, whatever the
// input. Pure and stateless: callable from any thread.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kmi {

// The kinds, as they appear in "[REDACTED:<kind>]"; these strings are stable.
//
//   aws_access_key  "AKIA" or "ASIA" and exactly 16 upper-case letters or digits
//   github_token    "ghp_", "gho_", "ghu_", "ghs_" or "ghr_" and at least 36
//                   letters or digits; "github_pat_" and at least 22 of
//                   letters, digits and "_"
//   gitlab_token    "glpat-" and at least 20 of letters, digits, "-" and "_"
//   slack_token     "xoxa-", "xoxb-", "xoxp-", "xoxr-" or "xoxs-" and at least
//                   10 of letters, digits and "-"
//   private_key     a "-----BEGIN ... PRIVATE KEY-----" line through the end
//                   of its "-----END ... PRIVATE KEY-----" line; a block with
//                   no end runs to the end of the text
//   jwt             three base64url segments joined by ".", the first starting
//                   "eyJ", each at least 4 long and at least 32 bytes in all
//   api_key         "sk-" (which covers "sk-proj-" and "sk-ant-") and at least
//                   20 of letters, digits, "-" and "_"
//   google_api_key  "AIza" and exactly 35 of letters, digits, "-" and "_"
//   bearer          the credential after the word "Bearer" (any case) and
//                   white space: at least 16 bytes of the header token
//                   alphabet (letters, digits, "-._~+/", trailing "=");
//                   the match covers the credential only, not the word
//   key             the value written after a credential's name in text
//                   (see is_credential_name below): NAME=value,
//                   NAME: value, "NAME": "value" and NAME value, the name in
//                   any case; the match covers the value only, to the end
//                   of its quoted string or of its token (white space, a
//                   quote, "&", "<" or ">" end a token; trailing ",;.)]}"
//                   are not part of it). Values that hold nothing (none,
//                   null, true, false, ...) and placeholders ("$TOKEN",
//                   "<token>", "{...}", "[...]", "***") are left alone. After
//                   "=" or a quoted value any other value counts; after ":"
//                   or a space, a name of one plain word ("password",
//                   "Token") needs a value of at least 6 bytes holding a
//                   digit, a symbol or a capital after its first byte, and
//                   after a space even a longer name needs one
inline constexpr std::string_view kAwsAccessKeySecret = "aws_access_key";
inline constexpr std::string_view kGithubTokenSecret = "github_token";
inline constexpr std::string_view kGitlabTokenSecret = "gitlab_token";
inline constexpr std::string_view kSlackTokenSecret = "slack_token";
inline constexpr std::string_view kPrivateKeySecret = "private_key";
inline constexpr std::string_view kJwtSecret = "jwt";
inline constexpr std::string_view kApiKeySecret = "api_key";
inline constexpr std::string_view kGoogleApiKeySecret = "google_api_key";
inline constexpr std::string_view kBearerSecret = "bearer";
inline constexpr std::string_view kNamedValueSecret = "key";

// One credential found: the bytes [begin, end) of the scanned text, and its
// kind (one of the constants above, so it outlives the text).
struct SecretMatch {
  size_t begin;
  size_t end;
  std::string_view kind;
};

// Every credential in `text`, in order and not overlapping. Where two kinds
// could start at the same place the one listed first above wins; a match that
// starts earlier always wins over one starting later inside it.
std::vector<SecretMatch> find_secrets(std::string_view text);

// Whether the value of an object member named `key` is a secret by its name.
// The key is split into words at anything but letters and digits and at
// lower-to-upper case changes ("clientSecret", "X-Api-Key", "db_password"),
// and compared without case. It names a secret when
//   - any word is "password", "passwd" or "secret" (db_password,
//     client_secret, aws_secret_access_key),
//   - or its last word is "token", "apikey" or "authorization" (access_token,
//     refresh_token, githubToken; but not max_tokens or token_count),
//   - or its last word is "auth", "credential" or "credentials" (basic_auth,
//     credentials),
//   - or its last two words are "api" and "key" or "private" and "key"
//     (api_key, x-api-key, apiKey, private_key).
bool is_secret_key_name(std::string_view key);

// Whether `name`, written in text before a value, names a credential. Text
// says more in passing than keys do ("password_hint: none", "token_count=5",
// "tokenizer: bpe"), so only the last word counts: "password", "passwd",
// "secret", "token", "apikey", "authorization", "auth", "credential" or
// "credentials", or the last two words "api", "private", "secret" or
// "access" and then "key" (DB_PASSWORD, --api-key, aws_secret_access_key).
bool is_credential_name(std::string_view name);

// The words may_hold_secret looks for: those of the first list as they
// stand, those of the second in any letter case.
inline constexpr std::string_view kSecretCasedWords[] = {
    "AKIA", "ASIA", "AIza", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-", "xox",
    "-----BEGIN ", "eyJ", "sk-"};
inline constexpr std::string_view kSecretFoldedWords[] = {"bearer", "key",    "auth",      "token",
                                                          "secret", "passw", "credential"};

// False only when no part of `text` holds a credential that find_secrets
// finds, nor a name that is_secret_key_name or is_credential_name accepts:
// each of those needs one of a few fixed words (a kind's prefix, "bearer",
// or a credential word such as "token", "auth" or "key" in any letter case),
// and `text` holds none of them. A quick test before the strings of a
// message are scanned one by one: true says only that they must be. One
// pass over the bytes.
bool may_hold_secret(std::string_view text);

}  // namespace kmi
