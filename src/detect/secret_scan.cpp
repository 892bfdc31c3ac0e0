#include "detect/secret_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace kmi {

namespace {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
bool is_upper_alnum(char c) { return is_upper(c) || is_digit(c); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }            // letters, digits, _
bool is_dashed_word(char c) { return is_word(c) || c == '-'; }      // and -
bool is_alnum_dash(char c) { return is_alnum(c) || c == '-'; }      // letters, digits, -
bool is_jwt_byte(char c) { return is_dashed_word(c) || c == '.'; }  // base64url and .
bool is_token68(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte by byte: the prefixes are a few bytes long and most tries fail at
// the second byte, where a call to memcmp would cost more than the loop.
bool starts_with(std::string_view text, size_t at, std::string_view prefix) {
  if (prefix.size() > text.size() - at) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (text[at + i] != prefix[i]) return false;
  }
  return true;
}

// The end of the run of bytes in `set` starting at `at`.
template <typename Set>
size_t run_end(std::string_view text, size_t at, Set set) {
  while (at < text.size() && set(text[at])) ++at;
  return at;
}

// A match may only start where the byte before cannot continue a token of
// the same alphabet. Besides keeping "xAKIA..." out, this is what keeps the
// scan linear: after a failed attempt, the positions inside the same run are
// not tried again.
template <typename Set>
bool at_boundary(std::string_view text, size_t at, Set set) {
  return at == 0 || !set(text[at - 1]);
}

// A prefix followed by a run of `set` of at least `min` bytes, and, when
// `exact`, of exactly `min` bytes with no further byte of the set after it.
// Returns the end of the match, or 0 for none.
template <typename Set>
size_t prefixed_run(std::string_view text, size_t at, std::string_view prefix, Set set,
                    size_t min, bool exact) {
  if (!starts_with(text, at, prefix) || !at_boundary(text, at, set)) return 0;
  const size_t body = at + prefix.size();
  const size_t end = run_end(text, body, set);
  if (end - body < min) return 0;
  if (exact && end - body != min) return 0;
  return end;
}

size_t match_aws(std::string_view text, size_t at) {
  static constexpr std::string_view kPrefixes[] = {"AKIA", "ASIA"};
  for (std::string_view prefix : kPrefixes) {
    if (size_t end = prefixed_run(text, at, prefix, is_upper_alnum, 16, true)) return end;
  }
  return 0;
}

size_t match_github(std::string_view text, size_t at) {
  static constexpr std::string_view kPrefixes[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
  for (std::string_view prefix : kPrefixes) {
    if (starts_with(text, at, prefix)) {
      if (!at_boundary(text, at, is_word)) return 0;
      const size_t end = run_end(text, at + prefix.size(), is_alnum);
      return end - (at + prefix.size()) >= 36 ? end : 0;
    }
  }
  return prefixed_run(text, at, "github_pat_", is_word, 22, false);
}

size_t match_gitlab(std::string_view text, size_t at) {
  return prefixed_run(text, at, "glpat-", is_dashed_word, 20, false);
}

size_t match_slack(std::string_view text, size_t at) {
  if (!starts_with(text, at, "xox") || at + 4 >= text.size() || text[at + 4] != '-') return 0;
  const char variant = text[at + 3];
  if (variant != 'a' && variant != 'b' && variant != 'p' && variant != 'r' && variant != 's') {
    return 0;
  }
  return prefixed_run(text, at, text.substr(at, 5), is_alnum_dash, 10, false);
}

// "-----BEGIN <label>PRIVATE KEY-----" with a label of at most 40 bytes on
// the same line; the block runs through the matching END marker.
size_t match_private_key(std::string_view text, size_t at) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kTail = "PRIVATE KEY-----";
  constexpr size_t kMaxLabel = 40;
  if (!starts_with(text, at, kBegin)) return 0;
  const size_t label = at + kBegin.size();
  const std::string_view window = text.substr(label, kMaxLabel + kTail.size());
  const size_t tail = window.find(kTail);
  if (tail == std::string_view::npos) return 0;
  if (window.substr(0, tail).find('\n') != std::string_view::npos) return 0;
  const size_t after_begin = label + tail + kTail.size();
  const size_t end_marker = text.find("-----END ", after_begin);
  // A block cut off before its end is still a key: hide the rest of the text.
  if (end_marker == std::string_view::npos) return text.size();
  const size_t end_tail = text.find(kTail, end_marker);
  if (end_tail == std::string_view::npos) return text.size();
  return end_tail + kTail.size();
}

size_t match_jwt(std::string_view text, size_t at) {
  constexpr size_t kMinSegment = 4;
  constexpr size_t kMinTotal = 32;
  if (!starts_with(text, at, "eyJ") || !at_boundary(text, at, is_jwt_byte)) return 0;
  size_t pos = at;
  for (int segment = 0; segment < 3; ++segment) {
    if (segment > 0) {
      if (pos >= text.size() || text[pos] != '.') return 0;
      ++pos;
    }
    const size_t end = run_end(text, pos, is_dashed_word);
    if (end - pos < kMinSegment) return 0;
    pos = end;
  }
  // A fourth segment means this is some other dotted name, not a token.
  if (pos < text.size() && text[pos] == '.') return 0;
  return pos - at >= kMinTotal ? pos : 0;
}

size_t match_api_key(std::string_view text, size_t at) {
  return prefixed_run(text, at, "sk-", is_dashed_word, 20, false);
}

size_t match_google(std::string_view text, size_t at) {
  return prefixed_run(text, at, "AIza", is_dashed_word, 35, true);
}

// Returns the end of the credential and sets `begin` to its start.
size_t match_bearer(std::string_view text, size_t at, size_t& begin) {
  constexpr std::string_view kWord = "bearer";
  constexpr size_t kMinCredential = 16;
  if (at + kWord.size() >= text.size() || !at_boundary(text, at, is_alnum)) return 0;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (lower(text[at + i]) != kWord[i]) return 0;
  }
  size_t pos = at + kWord.size();
  const size_t spaces = pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos == spaces) return 0;
  const size_t start = pos;
  size_t end = run_end(text, start, is_token68);
  end = run_end(text, end, [](char c) { return c == '='; });
  if (end - start < kMinCredential) return 0;
  begin = start;
  return end;
}

// ---- a credential's value after its name ---------------------------------

// Called for every byte scanned, so the two classes below are tables.
struct ByteClasses {
  bool name[256] = {};   // a byte of a credential's name
  bool opens[256] = {};  // a byte a name may follow
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      const char b = static_cast<char>(c);
      name[c] = is_alnum(b) || b == '_' || b == '-' || b == '.';
    }
    for (char b : std::string_view(" \t\n\r\f\v\"'`{[(,;&?|<>$")) opens[static_cast<unsigned char>(b)] = true;
  }
};
constexpr ByteClasses kByteClasses;

bool is_name_byte(char c) { return kByteClasses.name[static_cast<unsigned char>(c)]; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool ends_token(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '&' || c == '<' || c == '>';
}

// What may stand before a credential's name (white space, quotes, brackets
// and separators): a name in a path ("/etc/passwd"), an address
// ("user@token") or a longer word is not one.
bool opens_name(char c) { return kByteClasses.opens[static_cast<unsigned char>(c)]; }

bool same_word(std::string_view word, std::string_view lower_text) {
  if (word.size() != lower_text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(word[i]) != lower_text[i]) return false;
  }
  return true;
}

// Whether `name` ends, in any letter case, in a word is_credential_name
// looks for.
bool ends_in_credential_word(std::string_view name) {
  static constexpr std::string_view kWords[] = {"password", "passwd", "secret", "token",
                                                "apikey",   "authorization", "auth",
                                                "credential", "credentials", "key"};
  for (std::string_view word : kWords) {
    if (name.size() < word.size() || lower(name[name.size() - word.size()]) != word[0]) continue;
    if (same_word(name.substr(name.size() - word.size()), word)) return true;
  }
  return false;
}

// A value that holds nothing, or stands for one to be filled in.
bool is_placeholder(std::string_view value) {
  if (value.empty()) return true;
  const char first = value.front();
  if (first == '$' || first == '<' || first == '{' || first == '[' || first == '*' ||
      first == '%') {
    return true;
  }
  for (std::string_view word : {"none", "null", "nil", "true", "false", "yes", "no", "undefined",
                                "empty", "required", "optional", "string", "n/a", "redacted"}) {
    if (same_word(value, word)) return true;
  }
  return false;
}

// Whether an unquoted value after ":" or a space looks made rather than
// written: long enough, with a digit, a symbol or an inner capital.
bool looks_like_credential(std::string_view value) {
  if (value.size() < 6) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (is_digit(c) || (i > 0 && is_upper(c)) || !is_alnum(c)) return true;
  }
  return false;
}

// A name of one plain word ("password", "Token"), as prose uses it.
bool is_plain_word(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_alnum(name[i]) || (i > 0 && is_upper(name[i]))) return false;
  }
  return true;
}

// At `at`, the start of a run of name bytes: when the run is a credential's
// name followed by its value, returns the end of the value and sets `begin`
// to its start; `name_end` is set to the end of the run either way.
size_t match_named_value(std::string_view text, size_t at, size_t& begin, size_t& name_end) {
  name_end = run_end(text, at, is_name_byte);
  const std::string_view name = text.substr(at, name_end - at);
  // Most runs are followed by nothing that could lead to a value, or end in
  // no credential word: tell by the next byte and the tail alone before
  // splitting the name into words.
  if (name_end >= text.size()) return 0;
  const char after = text[name_end];
  if (after != '"' && after != '\'' && after != '\\' && after != '=' && after != ':' &&
      !is_blank(after)) {
    return 0;
  }
  const char last = lower(name.back());
  if (last != 'd' && last != 't' && last != 'n' && last != 'y' && last != 'h' && last != 's' &&
      last != 'l') {
    return 0;
  }
  if (!ends_in_credential_word(name) || !is_credential_name(name)) return 0;
  size_t pos = name_end;
  // The name may be quoted, and in JSON written inside a JSON string its
  // quotes are escaped: \"NAME\": \"value\".
  bool quoted_name = false;
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'') && at > 0 &&
      text[at - 1] == text[pos]) {
    quoted_name = true;
    ++pos;
  } else if (pos + 1 < text.size() && text[pos] == '\\' &&
             (text[pos + 1] == '"' || text[pos + 1] == '\'') && at > 1 &&
             text[at - 1] == text[pos + 1] && text[at - 2] == '\\') {
    quoted_name = true;
    pos += 2;
  }
  const size_t blanks = pos;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  char separator = ' ';
  if (pos < text.size() && (text[pos] == '=' || text[pos] == ':')) {
    separator = text[pos++];
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  } else if (pos == blanks || quoted_name) {
    return 0;
  }
  if (pos >= text.size()) return 0;
  if (pos + 1 < text.size() && text[pos] == '\\' && (text[pos + 1] == '"' || text[pos + 1] == '\'')) {
    const char closing[] = {'\\', text[pos + 1]};
    const size_t start = pos + 2;
    const size_t end = std::min(text.find(std::string_view(closing, 2), start), text.size());
    if (is_placeholder(text.substr(start, end - start))) return 0;
    begin = start;
    return end;
  }
  if (text[pos] == '"' || text[pos] == '\'') {
    const char quote = text[pos];
    const size_t start = pos + 1;
    size_t end = start;
    while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    if (is_placeholder(text.substr(start, end - start))) return 0;
    begin = start;
    return end;
  }
  // A placeholder's first byte says so before its token is read: a text
  // such as "token=$token=$token=..." is then read once, not once a name.
  if (is_placeholder(text.substr(pos, 1))) return 0;
  size_t end = pos;
  while (end < text.size() && !ends_token(text[end])) ++end;
  while (end > pos && (text[end - 1] == ',' || text[end - 1] == ';' || text[end - 1] == '.' ||
                       text[end - 1] == ')' || text[end - 1] == ']' || text[end - 1] == '}')) {
    --end;
  }
  const std::string_view value = text.substr(pos, end - pos);
  if (is_placeholder(value)) return 0;
  const bool strong = separator == '=' || (separator == ':' && !is_plain_word(name));
  if (strong ? value.size() < 3 : !looks_like_credential(value)) return 0;
  begin = pos;
  return end;
}

}  // namespace

namespace {

// The credential of a known kind that starts at `at`: its end (0 for none),
// its kind, and its begin (which only the bearer kind moves past `at`).
// Returned by value, so that the loop over every byte keeps its variables
// in registers.
struct Match {
  size_t begin = 0;
  size_t end = 0;
  std::string_view kind;
};

Match match_kind(std::string_view text, size_t at) {
  Match m;
  m.begin = at;
  // Dispatch on the first byte so most positions cost one comparison.
  switch (text[at]) {
    case 'A':
      if ((m.end = match_aws(text, at))) {
        m.kind = kAwsAccessKeySecret;
      } else if ((m.end = match_google(text, at))) {
        m.kind = kGoogleApiKeySecret;
      }
      break;
    case 'g':
      if ((m.end = match_github(text, at))) {
        m.kind = kGithubTokenSecret;
      } else if ((m.end = match_gitlab(text, at))) {
        m.kind = kGitlabTokenSecret;
      }
      break;
    case 'x':
      if ((m.end = match_slack(text, at))) m.kind = kSlackTokenSecret;
      break;
    case '-':
      if ((m.end = match_private_key(text, at))) m.kind = kPrivateKeySecret;
      break;
    case 'e':
      if ((m.end = match_jwt(text, at))) m.kind = kJwtSecret;
      break;
    case 's':
      if ((m.end = match_api_key(text, at))) m.kind = kApiKeySecret;
      break;
    case 'B':
    case 'b':
      if ((m.end = match_bearer(text, at, m.begin))) m.kind = kBearerSecret;
      break;
    default:
      break;
  }
  return m;
}

}  // namespace

namespace {
// The first offset from `from` on where one of the words may_hold_secret
// looks for starts, or npos.
size_t next_word(std::string_view text, size_t from);
}  // namespace

std::vector<SecretMatch> find_secrets(std::string_view text) {
  std::vector<SecretMatch> found;
  // No credential is shorter ("auth='x" is the shortest named value); most
  // keys and many values are, and are passed at once.
  constexpr size_t kShortest = 7;
  if (text.size() < kShortest) return found;
  // Most texts hold none of the words a credential needs: passed in one
  // quick pass rather than tried at every byte.
  // Every credential of a kind begins with one of those words, and every
  // named value follows a run of name bytes that holds one ("DB_PASSWORD"):
  // the loop goes from one such run to the next, and ends after the last.
  size_t word = next_word(text, 0);
  if (word == std::string_view::npos) return found;
  // A value found after a credential's name, waiting for the next turn of
  // the loop to say whether it is a credential of a known kind as well
  // ("token=ghp_..." is a GitHub token). match_kind is called from this one
  // place, so that it is inlined into the loop that runs for every byte.
  Match named;
  size_t at = 0;
  while (at < text.size()) {
    if (named.end == 0) {
      if (word != std::string_view::npos && word < at) word = next_word(text, at);
      if (word == std::string_view::npos) break;
      if (at < word) {
        size_t run = word;
        while (run > at && is_name_byte(text[run - 1])) --run;
        at = run;
      }
    }
    Match m = match_kind(text, at);
    if (named.end != 0) {
      if (m.end < named.end || m.begin != named.begin) m = named;
      named = {};
    } else if (m.end == 0 && (at == 0 || opens_name(text[at - 1])) && is_name_byte(text[at])) {
      // A credential's name: tried once at the start of each run of name
      // bytes (so each run is read once), after the kinds above, which may
      // start at the same byte.
      size_t name_end = 0;
      named.end = match_named_value(text, at, named.begin, name_end);
      if (named.end != 0) {
        named.kind = kNamedValueSecret;
        at = named.begin;
        continue;
      }
    }
    if (m.end == 0) {
      ++at;
      continue;
    }
    found.push_back({m.begin, m.end, m.kind});
    at = m.end;
  }
  return found;
}

namespace {

// The words of a name, split at anything but letters and digits and at
// lower-to-upper case changes ("clientSecret", "X-Api-Key", "db_password").
struct NameWords {
  bool secret_word = false;  // any word is "password", "passwd" or "secret"
  std::string_view last;
  std::string_view before_last;
};

// Called for every member of every recorded message, so the words are views
// into the key rather than strings of their own.
NameWords split_name(std::string_view key) {
  NameWords words;
  size_t start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (start == std::string_view::npos) return;
    const std::string_view word = key.substr(start, end - start);
    if (same_word(word, "password") || same_word(word, "passwd") || same_word(word, "secret")) {
      words.secret_word = true;
    }
    words.before_last = words.last;
    words.last = word;
    start = std::string_view::npos;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!is_alnum(c)) {
      flush(i);
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char before = key[i - 1];
      const bool next_lower = i + 1 < key.size() && is_lower(key[i + 1]);
      // "clientSecret" splits before S; "APIKey" splits before K.
      if (is_lower(before) || is_digit(before) || (is_upper(before) && next_lower)) flush(i);
    }
    if (start == std::string_view::npos) start = i;
  }
  flush(key.size());
  return words;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (same_word(word, s)) return true;
  }
  return false;
}

}  // namespace

bool is_secret_key_name(std::string_view key) {
  // Every name it accepts holds a word may_hold_secret looks for; most keys
  // hold none, and are passed without being split into words.
  if (!may_hold_secret(key)) return false;
  const NameWords words = split_name(key);
  if (words.secret_word) return true;
  if (is_one_of(words.last, {"token", "apikey", "authorization", "auth", "credential",
                             "credentials"})) {
    return true;
  }
  return same_word(words.last, "key") && is_one_of(words.before_last, {"api", "private"});
}

bool is_credential_name(std::string_view name) {
  if (!may_hold_secret(name)) return false;  // as in is_secret_key_name
  const NameWords words = split_name(name);
  if (is_one_of(words.last, {"password", "passwd", "secret", "token", "apikey", "authorization",
                             "auth", "credential", "credentials"})) {
    return true;
  }
  return same_word(words.last, "key") &&
         is_one_of(words.before_last, {"api", "private", "secret", "access"});
}

namespace {

// Whether `text` at `at` starts with `word`, which is lower case, in any
// letter case.
bool starts_with_folded(std::string_view text, size_t at, std::string_view word) {
  if (word.size() > text.size() - at) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The words may_hold_secret looks for: the kinds' prefixes in their letter
// case, and "bearer" and the words of a credential's name in any case
// (every word that ends_in_credential_word, is_secret_key_name and
// is_credential_name look for holds one of these).
constexpr const auto& kCasedWords = kSecretCasedWords;
constexpr const auto& kFoldedWords = kSecretFoldedWords;

// A byte with its 0x20 bit set: small letters for capitals, and every
// other byte either as it is or as a byte no word above holds.
constexpr unsigned char folded(char c) { return static_cast<unsigned char>(c) | 0x20; }

// The pairs of folded bytes at offsets 0 and 1, and 1 and 2, of every word.
// Every word is at least three bytes long, so each occurrence holds one of
// its two pairs at an even offset of the text: may_hold_secret looks up only
// the pairs there, and compares words only where one is found. Nearly every
// pair of ordinary text is none of these.
struct WordPairs {
  unsigned char bits[65536 / 8] = {};
  static constexpr unsigned pair_at(char first, char second) {
    return folded(first) | static_cast<unsigned>(folded(second)) << 8;
  }
  constexpr void add(char first, char second) {
    const unsigned pair = pair_at(first, second);
    bits[pair >> 3] = static_cast<unsigned char>(bits[pair >> 3] | (1u << (pair & 7)));
  }
  constexpr void add(std::string_view word) {
    // A shorter word would stop the build here rather than go unseen.
    if (word.size() < 3) throw "a word needs three bytes";
    add(word[0], word[1]);
    add(word[1], word[2]);
  }
  constexpr WordPairs() {
    for (std::string_view word : kCasedWords) add(word);
    for (std::string_view word : kFoldedWords) add(word);
  }
  bool has(char first, char second) const { return has_pair(pair_at(first, second)); }
  bool has_pair(unsigned pair) const { return (bits[pair >> 3] >> (pair & 7)) & 1; }
};
constexpr WordPairs kWordPairs;

// The first three folded bytes of every word, as a set of hashes: a pair
// found above is looked at word by word only where the three bytes from
// one of its two possible starts are in it.
struct WordHeads {
  static constexpr unsigned kBits = 4096;
  unsigned char bits[kBits / 8] = {};
  static constexpr unsigned hash(char a, char b, char c) {
    const uint32_t head = folded(a) | static_cast<uint32_t>(folded(b)) << 8 |
                          static_cast<uint32_t>(folded(c)) << 16;
    return (head * 2654435761u) >> 20;  // 12 bits
  }
  constexpr void add(std::string_view word) {
    const unsigned h = hash(word[0], word[1], word[2]);
    bits[h >> 3] = static_cast<unsigned char>(bits[h >> 3] | (1u << (h & 7)));
  }
  constexpr WordHeads() {
    for (std::string_view word : kCasedWords) add(word);
    for (std::string_view word : kFoldedWords) add(word);
  }
  // Whether a word may start at `at`.
  bool may_start(std::string_view text, size_t at) const {
    if (text.size() - at < 3) return false;
    const unsigned h = hash(text[at], text[at + 1], text[at + 2]);
    return (bits[h >> 3] >> (h & 7)) & 1;
  }
};
constexpr WordHeads kWordHeads;

// Whether one of the words starts at `at`.
bool word_at(std::string_view text, size_t at) {
  if (!kWordHeads.may_start(text, at)) return false;
  for (std::string_view word : kCasedWords) {
    if (starts_with(text, at, word)) return true;
  }
  for (std::string_view word : kFoldedWords) {
    if (starts_with_folded(text, at, word)) return true;
  }
  return false;
}

// The start, from `from` on, of a word whose first or second pair is the
// one at `pair`, or npos.
size_t word_with_pair(std::string_view text, size_t pair, size_t from) {
  if (!kWordPairs.has(text[pair], text[pair + 1])) return std::string_view::npos;
  if (pair > 0 && pair - 1 >= from && word_at(text, pair - 1)) return pair - 1;
  if (pair >= from && word_at(text, pair)) return pair;
  return std::string_view::npos;
}

size_t next_word(std::string_view text, size_t from) {
  // Each word holds one of its first two pairs at an even offset.
  size_t at = from & ~size_t{1};
  if constexpr (std::endian::native == std::endian::little) {
    // Four pairs at a time, folded together, looked at one by one only
    // when one of them is a word's: nearly every stretch of text is passed
    // at the cost of four look-ups.
    constexpr uint64_t kFold = 0x2020202020202020ULL;
    for (; at + 8 <= text.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      word |= kFold;
      const bool any = kWordPairs.has_pair(word & 0xffff) | kWordPairs.has_pair((word >> 16) & 0xffff) |
                       kWordPairs.has_pair((word >> 32) & 0xffff) | kWordPairs.has_pair(word >> 48);
      if (!any) continue;
      for (size_t pair = at; pair < at + 8; pair += 2) {
        if (const size_t start = word_with_pair(text, pair, from); start != std::string_view::npos) {
          return start;
        }
      }
    }
  }
  for (; at + 1 < text.size(); at += 2) {
    if (const size_t start = word_with_pair(text, at, from); start != std::string_view::npos) return start;
  }
  return std::string_view::npos;
}

}  // namespace

bool may_hold_secret(std::string_view text) { return next_word(text, 0) != std::string_view::npos; }

}  // namespace kmi
