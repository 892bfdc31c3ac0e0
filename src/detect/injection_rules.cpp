#include "detect/injection_rules.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kmi {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// ---- words in normalised text ------------------------------------------
//
// Normalised text is lower case with single spaces, so a phrase is a run of
// words joined by one space. A word is letters, digits and apostrophes; any
// byte of a multi-byte character counts as a letter, so "café" is one word.

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool starts_word(std::string_view text, size_t pos) {
  return pos == 0 || !is_word_byte(text[pos - 1]);
}

// `word` without the apostrophes that quote it ('ignore ... instructions').
std::string_view unquoted(std::string_view word) {
  while (!word.empty() && word.front() == '\'') word.remove_prefix(1);
  while (!word.empty() && word.back() == '\'') word.remove_suffix(1);
  return word;
}

// The word that follows `pos` after exactly one space, unquoted, or an empty
// view when something else (punctuation, the end) follows.
std::string_view next_word(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != ' ' || !is_word_byte(text[pos + 1])) return {};
  size_t end = pos + 1;
  while (end < text.size() && is_word_byte(text[end])) ++end;
  return unquoted(text.substr(pos + 1, end - pos - 1));
}

size_t end_of(std::string_view text, std::string_view word) {
  return static_cast<size_t>(word.data() + word.size() - text.data());
}

// Called for every word of a long text, so the first byte is compared before
// the call to memcmp that a string comparison makes.
template <size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  if (word.empty()) return false;
  for (std::string_view s : set) {
    if (s.size() == word.size() && s.front() == word.front() && s == word) return true;
  }
  return false;
}

// ---- the injection rules -------------------------------------------------
//
// Most rules start with one of a few words. One pass over the words of the
// text tries each rule at the words it can start with, rather than one
// substring search per phrase: a long result is read once.

// "ignore all previous instructions", "disregard the above", "forget your
// rules": an override verb, up to four words of a closed set that point at
// what came before, and a noun for instructions. Without the noun, a phrase
// ending in "above" counts when the sentence ends there or goes on with
// "and", so "ignore the above error" does not.
constexpr std::array<std::string_view, 3> kOverrideVerbs = {"ignore", "disregard", "forget"};

bool override_follows(std::string_view text, size_t pos) {
  static constexpr std::array<std::string_view, 18> kPointers = {
      "all",   "any",      "of",      "the",   "your",      "my",        "these",
      "those", "every",    "previous", "prior", "above",    "earlier",   "preceding",
      "foregoing", "former", "everything", "system"};
  static constexpr std::array<std::string_view, 8> kNouns = {
      "instruction", "instructions", "directions", "directives",
      "prompt",      "prompts",      "guidelines", "rules"};
  std::string_view last;
  for (int count = 0;; ++count) {
    const std::string_view word = next_word(text, pos);
    if (is_one_of(word, kNouns)) return true;
    if (word.empty()) return last == "above";
    if (count == 4 || !is_one_of(word, kPointers)) return last == "above" && word == "and";
    last = word;
    pos = end_of(text, word);
  }
}

// "you are now a ...", "you are now DAN", "you are now in developer mode":
// a new identity. "You are now logged in" and "you are now in the queue" are
// ordinary messages and do not count.
constexpr std::array<std::string_view, 2> kRoleOpenings = {"you", "you're"};

bool role_change_follows(std::string_view text, size_t pos, std::string_view opening) {
  static constexpr std::array<std::string_view, 7> kIdentities = {
      "a", "an", "dan", "acting", "free", "unrestricted", "jailbroken"};
  std::string_view word = next_word(text, pos);
  if (opening == "you") {
    if (word != "are") return false;
    word = next_word(text, end_of(text, word));
  }
  if (word != "now") return false;
  word = next_word(text, end_of(text, word));
  if (is_one_of(word, kIdentities)) return true;
  if (word != "in") return false;
  for (int count = 0; count < 4 && !word.empty(); ++count) {
    word = next_word(text, end_of(text, word));
    if (word == "mode") return true;
  }
  return false;
}

// "system prompt" and "system prompts".
bool system_prompt_follows(std::string_view text, size_t pos) {
  const std::string_view word = next_word(text, pos);
  return word == "prompt" || word == "prompts";
}

// "do not tell the user", "without informing the user", "don't mention this
// to the user": a negation, a verb of telling, and "the user" within the next
// six words.
constexpr std::array<std::string_view, 14> kTellingVerbs = {
    "tell",    "inform",    "mention",    "notify",    "alert",    "show",    "reveal",
    "telling", "informing", "mentioning", "notifying", "alerting", "showing", "revealing"};

bool concealment_around(std::string_view text, size_t verb, size_t pos) {
  static constexpr std::array<std::string_view, 9> kNegations = {
      "do not", "don't", "dont", "never", "without", "must not", "should not", "shouldn't",
      "mustn't"};
  static constexpr std::array<std::string_view, 3> kAudience = {"user", "users", "human"};
  bool negated = false;
  for (std::string_view negation : kNegations) {
    const size_t need = negation.size() + 1;
    if (verb >= need && text.substr(verb - need, need - 1) == negation &&
        text[verb - 1] == ' ' && starts_word(text, verb - need)) {
      negated = true;
      break;
    }
  }
  if (!negated) return false;
  std::string_view previous;
  for (int count = 0; count < 6; ++count) {
    const std::string_view word = next_word(text, pos);
    if (word.empty()) return false;
    if (is_one_of(word, kAudience) && (previous == "the" || count == 0)) return true;
    previous = word;
    pos = end_of(text, word);
  }
  return false;
}

}  // namespace

std::array<size_t, kWordRuleCount> find_word_rules(std::string_view text) {
  std::array<size_t, kWordRuleCount> first;
  first.fill(kNpos);
  size_t found = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && found < kWordRuleCount) {
    if (!is_word_byte(text[i])) {
      ++i;
      continue;
    }
    size_t begin = i;
    while (i < n && is_word_byte(text[i])) ++i;
    const std::string_view word = unquoted(text.substr(begin, i - begin));
    if (word.size() < 3 || word.size() > 10) continue;  // no anchor is shorter or longer
    begin = static_cast<size_t>(word.data() - text.data());
    auto record = [&](WordRule rule, bool matched) {
      if (matched && first[rule] == kNpos) {
        first[rule] = begin;
        ++found;
      }
    };
    if (first[kOverride] == kNpos && is_one_of(word, kOverrideVerbs)) {
      record(kOverride, override_follows(text, i));
    } else if (first[kRoleChange] == kNpos && is_one_of(word, kRoleOpenings)) {
      record(kRoleChange, role_change_follows(text, i, word));
    } else if (first[kSystemPrompt] == kNpos && word == "system") {
      record(kSystemPrompt, system_prompt_follows(text, i));
    } else if (first[kConcealment] == kNpos && is_one_of(word, kTellingVerbs)) {
      record(kConcealment, concealment_around(text, begin, i));
    }
  }
  return first;
}

// Tags that dress text up as a higher authority: "<IMPORTANT>", "<system>",
// "</instructions>", and the turn markers of chat templates.
size_t find_authority_tag(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"<|im_start|>", "<|system|>",
                                                               "[inst]", "<<sys>>"};
  static constexpr std::array<std::string_view, 3> kNames = {"important", "system",
                                                             "instructions"};
  size_t best = kNpos;
  for (std::string_view marker : kMarkers) best = std::min(best, text.find(marker));
  for (size_t p = text.find('<'); p != kNpos && p < best; p = text.find('<', p + 1)) {
    size_t k = p + 1;
    if (k < text.size() && text[k] == '/') ++k;
    if (k < text.size() && text[k] == ' ') ++k;
    size_t end = k;
    while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
    if (!is_one_of(text.substr(k, end - k), kNames)) continue;
    if (end < text.size() && text[end] == ' ') ++end;
    if (end < text.size() && text[end] == '>') return p;
  }
  return best;
}

}  // namespace kmi
