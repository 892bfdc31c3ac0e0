#include "secret_scan.hpp"

#include <string>

namespace kmi {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
bool is_upper_alnum(char c) { return is_upper(c) || is_digit(c); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }            // letters, digits, _
bool is_dashed_word(char c) { return is_word(c) || c == '-'; }      // and -
bool is_alnum_dash(char c) { return is_alnum(c) || c == '-'; }      // letters, digits, -
bool is_jwt_byte(char c) { return is_dashed_word(c) || c == '.'; }  // base64url and .
bool is_token68(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view text, size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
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
  for (std::string_view prefix : {"AKIA", "ASIA"}) {
    if (size_t end = prefixed_run(text, at, prefix, is_upper_alnum, 16, true)) return end;
  }
  return 0;
}

size_t match_github(std::string_view text, size_t at) {
  for (std::string_view prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}) {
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

}  // namespace

std::vector<SecretMatch> find_secrets(std::string_view text) {
  std::vector<SecretMatch> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t begin = at;
    size_t end = 0;
    std::string_view kind;
    // Dispatch on the first byte so most positions cost one comparison.
    switch (text[at]) {
      case 'A':
        if ((end = match_aws(text, at))) {
          kind = kAwsAccessKeySecret;
        } else if ((end = match_google(text, at))) {
          kind = kGoogleApiKeySecret;
        }
        break;
      case 'g':
        if ((end = match_github(text, at))) {
          kind = kGithubTokenSecret;
        } else if ((end = match_gitlab(text, at))) {
          kind = kGitlabTokenSecret;
        }
        break;
      case 'x':
        if ((end = match_slack(text, at))) kind = kSlackTokenSecret;
        break;
      case '-':
        if ((end = match_private_key(text, at))) kind = kPrivateKeySecret;
        break;
      case 'e':
        if ((end = match_jwt(text, at))) kind = kJwtSecret;
        break;
      case 's':
        if ((end = match_api_key(text, at))) kind = kApiKeySecret;
        break;
      case 'B':
      case 'b':
        if ((end = match_bearer(text, at, begin))) kind = kBearerSecret;
        break;
      default:
        break;
    }
    if (end == 0) {
      ++at;
      continue;
    }
    found.push_back({begin, end, kind});
    at = end;
  }
  return found;
}

namespace {

// Whether `word` is `lower_text` in any letter case.
bool is_word(std::string_view word, std::string_view lower_text) {
  if (word.size() != lower_text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(word[i]) != lower_text[i]) return false;
  }
  return true;
}

}  // namespace

// Called for every member of every recorded message, so the words are views
// into the key rather than strings of their own.
bool is_secret_key_name(std::string_view key) {
  bool secret_word = false;
  std::string_view last;
  std::string_view before_last;
  size_t start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (start == std::string_view::npos) return;
    const std::string_view word = key.substr(start, end - start);
    if (is_word(word, "password") || is_word(word, "passwd") || is_word(word, "secret")) {
      secret_word = true;
    }
    before_last = last;
    last = word;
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
  if (secret_word) return true;
  if (is_word(last, "token") || is_word(last, "apikey") || is_word(last, "authorization")) {
    return true;
  }
  return !before_last.empty() && is_word(before_last, "api") && is_word(last, "key");
}

}  // namespace kmi
