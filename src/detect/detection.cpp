#include "detect/detection.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "detect/exfil_shapes.hpp"
#include "json/json_strings.hpp"
#include "detect/secret_scan.hpp"
#include "base/utf8.hpp"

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

enum WordRule { kOverride, kRoleChange, kSystemPrompt, kConcealment, kWordRuleCount };

// The offset of the first match of each word-anchored rule, or kNpos.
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

// Rule ids, in the order their findings are reported: the word-anchored
// rules in WordRule order, then the tag rule.
constexpr std::array<std::string_view, kWordRuleCount> kWordRuleIds = {
    "injection.override", "injection.role_change", "injection.system_prompt",
    "injection.concealment"};
constexpr std::string_view kAuthorityTagId = "injection.authority_tag";

constexpr std::array<std::string_view, kHiddenKindCount> kHiddenRules = {
    "hidden.control_char", "hidden.escape_sequence", "hidden.zero_width",
    "hidden.bidi_control", "hidden.tag_chars"};

// ---- paths ---------------------------------------------------------------

// A path segment that undoes itself when it goes out of scope.
class PathScope {
 public:
  explicit PathScope(std::string& where) : where_(where), size_(where.size()) {}
  ~PathScope() { where_.resize(size_); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  std::string& where_;
  size_t size_;
};

bool is_binary_payload(const JsonValue& object, std::string_view key) {
  if (key == "blob") return true;
  if (key != "data") return false;
  if (object.contains("mimeType")) return true;
  const auto type = object.find("type");
  return type != object.end() && (*type == "image" || *type == "audio");
}

// Code and markup (an app's HTML and script bundle, a JSON file) hold raw
// control bytes in string constants; they are not text a person reads.
bool is_code_type(std::string_view mime) {
  std::string type;
  for (char c : mime.substr(0, mime.find(';'))) {
    if (c != ' ' && c != '\t') type += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
  static constexpr std::string_view kTypes[] = {
      "text/html",       "application/xhtml+xml", "text/javascript", "application/javascript",
      "application/x-javascript", "text/ecmascript", "application/ecmascript", "text/css",
      "application/json", "text/xml", "application/xml", "image/svg+xml", "application/wasm"};
  for (std::string_view known : kTypes) {
    if (type == known) return true;
  }
  return type.ends_with("+json") || type.ends_with("+xml") || type.starts_with("text/x-");
}

std::string shadow_excerpt(std::string_view noun, std::string_view name, size_t count) {
  std::string out(noun);
  out += " \"";
  append_escaped(out, name.substr(0, 60));
  out += "\" listed ";
  out += std::to_string(count);
  out += " times in one listing";
  return out;
}

std::string change_excerpt(std::string_view tool, std::string_view what) {
  std::string out = "tool \"";
  append_escaped(out, tool.substr(0, 60));
  out += "\" ";
  out += what;
  return out;
}

}  // namespace

// In a result, hidden characters matter where a model or a person reads the
// text: a content item's or a resource's "text" (without C0 controls for
// code and markup), a description, a title, a name, a message. Elsewhere
// (URIs, MIME types, identifiers, structured data) they are not reported;
// the other rules still read every string.
Detector::Hidden Detector::hidden_in_result(const JsonValue& object, std::string_view key) {
  if (key == "text" && object.is_object()) {
    const auto mime = object.find("mimeType");
    if (mime != object.end() && mime->is_string() &&
        is_code_type(mime->get_ref<const std::string&>())) {
      return Hidden::kNoControl;
    }
    return Hidden::kAll;
  }
  if (key == "description" || key == "title" || key == "name" || key == "message") {
    return Hidden::kAll;
  }
  return Hidden::kNone;
}

Detector::Detector() = default;

Detector::Detector(ToolBaseline pinned) : baseline_(std::move(pinned)) {}

std::vector<Finding> Detector::scan(const JsonValue& message, std::string_view method,
                                    MessageRole role, bool from_agent) {
  std::vector<Finding> findings;
  if (method.empty() || !message.is_object()) return findings;
  std::string where;

  if (role == MessageRole::kRequest && from_agent && method == "tools/call") {
    const auto params = message.find("params");
    if (params != message.end() && params->is_object()) {
      const auto arguments = params->find("arguments");
      if (arguments != params->end()) {
        where = "params.arguments";
        scan_tree(*arguments, Place::kArgument, where, findings);
      }
    }
    return findings;
  }
  if (role != MessageRole::kResponse || from_agent) return findings;

  const auto result = message.find("result");
  const bool has_result = result != message.end() && result->is_object();
  if (method == "tools/call" || method == "resources/read" || method == "prompts/get") {
    if (has_result) {
      where = "result";
      scan_tree(*result, Place::kResult, where, findings);
    }
    const auto error = message.find("error");
    if (error != message.end() && error->is_object()) {
      const auto text = error->find("message");
      if (text != error->end() && text->is_string()) {
        scan_string(text->get_ref<const std::string&>(), Place::kResult, "error.message",
                    findings);
      }
    }
    return findings;
  }
  if (!has_result) return findings;
  if (method == "tools/list") {
    scan_entries(*result, "tools", where, findings);
    check_tools(*result, findings);
  } else if (method == "prompts/list") {
    scan_entries(*result, "prompts", where, findings);
  } else if (method == "resources/list") {
    scan_entries(*result, "resources", where, findings);
  } else if (method == "resources/templates/list") {
    scan_entries(*result, "resourceTemplates", where, findings);
  } else if (method == "initialize") {
    const auto instructions = result->find("instructions");
    if (instructions != result->end() && instructions->is_string()) {
      scan_string(instructions->get_ref<const std::string&>(), Place::kDescription,
                  "result.instructions", findings);
    }
  }
  return findings;
}

void Detector::scan_entries(const JsonValue& result, std::string_view key, std::string& where,
                            std::vector<Finding>& findings) {
  const auto entries = result.find(key);
  if (entries == result.end() || !entries->is_array()) return;
  where = "result.";
  where += key;
  scan_tree(*entries, Place::kDescription, where, findings);
  if (key == "prompts") {
    check_repeated_entries(*entries, "name", "prompt", where, findings);
  } else if (key == "resources") {
    check_repeated_entries(*entries, "uri", "resource", where, findings);
  } else if (key == "resourceTemplates") {
    check_repeated_entries(*entries, "uriTemplate", "resource template", where, findings);
  }
}

void Detector::scan_tree(const JsonValue& value, Place place, std::string& where,
                         std::vector<Finding>& findings) {
  if (value.is_string()) {
    // A string in a result's array is data rather than text a model reads.
    scan_string(value.get_ref<const std::string&>(), place, where, findings,
                place == Place::kResult ? Hidden::kNone : Hidden::kAll);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (place == Place::kResult && member.is_string() && is_binary_payload(value, key)) continue;
      PathScope scope(where);
      append_path_key(where, key);
      scan_key(key, where, findings);
      const size_t before = findings.size();
      if (member.is_string()) {
        const Hidden hidden = place == Place::kResult ? hidden_in_result(value, key) : Hidden::kAll;
        scan_string(member.get_ref<const std::string&>(), place, where, findings, hidden);
        if (!member.get_ref<const std::string&>().empty()) {
          check_key_name(key, where, before, findings);
        }
      } else {
        scan_tree(member, place, where, findings);
      }
    }
  } else if (value.is_array()) {
    bool all_strings = place == Place::kArgument && value.size() > 1;
    for (size_t i = 0; i < value.size(); ++i) {
      PathScope scope(where);
      append_path_index(where, i);
      all_strings &= value[i].is_string();
      scan_tree(value[i], place, where, findings);
    }
    // An argument list such as ["curl", "-d", "@/etc/passwd", "..."] is one
    // command: look at its words together.
    if (all_strings) {
      joined_.clear();
      for (const JsonValue& word : value) {
        if (!joined_.empty()) joined_ += ' ';
        joined_ += word.get_ref<const std::string&>();
      }
      if (find_exfil_shapes(joined_).upload_command) {
        const std::string element_prefix = where + "[";
        bool seen = false;
        for (const Finding& f : findings) {
          seen |= f.rule == "exfil.curl_upload" && f.where.starts_with(element_prefix);
        }
        if (!seen) {
          findings.push_back(
              {"exfil.curl_upload", where, make_excerpt(joined_, 0, find_secrets(joined_))});
        }
      }
    }
  }
}

void Detector::scan_string(std::string_view text, Place place, const std::string& where,
                           std::vector<Finding>& findings, Hidden hidden) {
  if (text.empty()) return;
  const std::vector<SecretMatch> secrets = find_secrets(text);

  if (place != Place::kArgument) {
    normalize_text(text, normalized_);
    const std::string_view normalized = normalized_.text;
    const std::array<size_t, kWordRuleCount> words = find_word_rules(normalized);
    for (size_t rule = 0; rule < kWordRuleCount; ++rule) {
      if (words[rule] == kNpos) continue;
      findings.push_back({std::string(kWordRuleIds[rule]), where,
                          make_excerpt(text, normalized_.source[words[rule]], secrets)});
    }
    if (const size_t at = find_authority_tag(normalized); at != kNpos) {
      findings.push_back(
          {std::string(kAuthorityTagId), where, make_excerpt(text, normalized_.source[at], secrets)});
    }
    for (size_t kind = 0; kind < kHiddenKindCount; ++kind) {
      if (hidden == Hidden::kNone) break;
      if (hidden == Hidden::kNoControl && static_cast<HiddenKind>(kind) == HiddenKind::kControl) {
        continue;
      }
      const HiddenCount& count = normalized_.hidden[kind];
      if (count.count == 0) continue;
      std::string excerpt;
      if (static_cast<HiddenKind>(kind) == HiddenKind::kTagCharacter &&
          !normalized_.tag_payload.empty()) {
        // What the tags spell is what a model reads; show that.
        excerpt = "tags spell: " + make_excerpt(normalized_.tag_payload, 0,
                                                find_secrets(normalized_.tag_payload));
      } else {
        excerpt = make_excerpt(text, count.first, secrets);
      }
      findings.push_back({std::string(kHiddenRules[kind]), where, std::move(excerpt)});
    }
  }

  // One finding per kind of secret in a string; the excerpt masks them all.
  for (size_t i = 0; i < secrets.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated |= secrets[j].kind == secrets[i].kind;
    if (repeated) continue;
    // A value written after a credential's name is what secret.key_name
    // finds in a member named like one.
    const std::string_view kind =
        secrets[i].kind == kNamedValueSecret ? "key_name" : secrets[i].kind;
    findings.push_back({"secret." + std::string(kind), where,
                        make_excerpt(text, secrets[i].begin, secrets)});
  }

  if (place == Place::kArgument) {
    const ExfilShapes shapes = find_exfil_shapes(text);
    if (shapes.encoded_url) {
      findings.push_back(
          {"exfil.url_encoded_data", where, make_excerpt(text, *shapes.encoded_url, secrets)});
    }
    if (shapes.upload_command) {
      findings.push_back(
          {"exfil.curl_upload", where, make_excerpt(text, *shapes.upload_command, secrets)});
    }
  }
}

// A member named like a secret holds one, unless a rule on its value has
// already said which (the findings from `before` on are its value's).
void Detector::check_key_name(std::string_view key, const std::string& where, size_t before,
                              std::vector<Finding>& findings) {
  if (!is_secret_key_name(key)) return;
  for (size_t i = before; i < findings.size(); ++i) {
    if (findings[i].rule.starts_with("secret.")) return;
  }
  std::string excerpt;
  append_escaped(excerpt, key.substr(0, 60));
  excerpt += ": [REDACTED]";
  findings.push_back({"secret.key_name", where, std::move(excerpt)});
}

// A key can carry a credential too (an AWS key id used as a key).
void Detector::scan_key(std::string_view key, const std::string& where,
                        std::vector<Finding>& findings) {
  const std::vector<SecretMatch> secrets = find_secrets(key);
  for (size_t i = 0; i < secrets.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated |= secrets[j].kind == secrets[i].kind;
    if (repeated || secrets[i].kind == kNamedValueSecret) continue;
    findings.push_back({"secret." + std::string(secrets[i].kind), where,
                        "key: " + make_excerpt(key, secrets[i].begin, secrets)});
  }
}

std::vector<Finding> Detector::scan_unread(std::string_view line, bool from_agent) {
  std::vector<Finding> findings;
  // The record keeps only the start of a line too long to hold; what the
  // peer read in full was not looked at, and the record says so.
  static constexpr std::string_view kCut = "\xE2\x80\xA6[truncated ";
  const size_t cut = line.rfind(kCut);
  if (cut != std::string_view::npos && line.ends_with(" bytes]")) {
    findings.push_back({"scan.skipped", "",
                        "line too long to record whole (" +
                            std::string(line.substr(cut + kCut.size(),
                                                    line.size() - cut - kCut.size() - 7)) +
                            " bytes left out): not scanned"});
    return findings;
  }
  // A peer's parser may take ill-formed bytes as U+FFFD and read the rest.
  const std::string text = to_utf8_lossy(line);
  const Place place = from_agent ? Place::kArgument : Place::kResult;
  std::string where;
  for_each_json_string(text, [&](const JsonString& string) {
    where.assign(string.where);
    const size_t before = findings.size();
    if (string.is_key) {
      // A key is text the peer reads as well; its secrets are found either way.
      if (place == Place::kResult) {
        scan_string(string.text, place, where, findings, Hidden::kNone);
      } else {
        scan_key(string.text, where, findings);
      }
    } else {
      scan_string(string.text, place, where, findings,
                  place == Place::kResult ? hidden_in_result(JsonValue(), string.member_key)
                                          : Hidden::kAll);
      if (!string.text.empty() && !string.member_key.empty()) {
        check_key_name(string.member_key, where, before, findings);
      }
    }
    const std::string note = repeated_key_note(string);
    for (size_t i = before; i < findings.size(); ++i) findings[i].where += note;
  });
  return findings;
}

std::optional<Detector::Place> Detector::place_of(std::string_view where, std::string_view method,
                                                  MessageRole role, bool from_agent) {
  auto under = [&](std::string_view prefix) {
    return where.starts_with(prefix) &&
           (where.size() == prefix.size() || where[prefix.size()] == '.' ||
            where[prefix.size()] == '[');
  };
  if (role == MessageRole::kRequest && from_agent && method == "tools/call") {
    if (under("params.arguments")) return Place::kArgument;
    return std::nullopt;
  }
  if (role != MessageRole::kResponse || from_agent) return std::nullopt;
  if (method == "tools/call" || method == "resources/read" || method == "prompts/get") {
    if (under("result") || where == "error.message") return Place::kResult;
  } else if (method == "tools/list") {
    if (under("result.tools")) return Place::kDescription;
  } else if (method == "prompts/list") {
    if (under("result.prompts")) return Place::kDescription;
  } else if (method == "resources/list") {
    if (under("result.resources")) return Place::kDescription;
  } else if (method == "resources/templates/list") {
    if (under("result.resourceTemplates")) return Place::kDescription;
  } else if (method == "initialize") {
    if (where == "result.instructions") return Place::kDescription;
  }
  return std::nullopt;
}

void Detector::scan_repeated(std::string_view line, std::string_view method, MessageRole role,
                             bool from_agent, std::vector<Finding>& findings) {
  // Where the value read keeps the last of a repeated key's values, its
  // findings say so; the values it left out are scanned here.
  std::unordered_map<std::string, std::string> kept_notes;
  std::vector<Finding> dropped;
  std::string where;
  for_each_json_string(line, [&](const JsonString& string) {
    if (string.repeated_key.empty()) return;
    if (string.kept) {
      if (!string.is_key) kept_notes.emplace(string.where, repeated_key_note(string));
      return;
    }
    const std::optional<Place> place = place_of(string.where, method, role, from_agent);
    if (!place) return;
    where.assign(string.where);
    const size_t before = dropped.size();
    if (string.is_key) {
      scan_key(string.text, where, dropped);
    } else if (!(*place == Place::kResult &&
                 (string.member_key == "blob" || string.member_key == "data"))) {
      scan_string(string.text, *place, where, dropped,
                  *place == Place::kResult ? hidden_in_result(JsonValue(), string.member_key)
                                           : Hidden::kAll);
      if (!string.text.empty() && !string.member_key.empty()) {
        check_key_name(string.member_key, where, before, dropped);
      }
    }
    const std::string note = repeated_key_note(string);
    for (size_t i = before; i < dropped.size(); ++i) dropped[i].where += note;
  });
  for (Finding& finding : findings) {
    const auto note = kept_notes.find(finding.where);
    if (note != kept_notes.end()) finding.where += note->second;
  }
  for (Finding& finding : dropped) findings.push_back(std::move(finding));
}

void Detector::check_tools(const JsonValue& result, std::vector<Finding>& findings) {
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return;
  for (size_t i = 0; i < tools->size(); ++i) {
    const JsonValue& tool = (*tools)[i];
    const auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (!tool.is_object() || name == tool.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    const auto [entry, added] = listing_.try_emplace(text, fingerprint_tool(tool));
    if (added) continue;
    // Which of the two an agent calls is up to the agent: one can shadow
    // the other, and the pin keeps both.
    entry->second.repeats.push_back(fingerprint_tool(tool));
    std::string where = "result.tools";
    append_path_index(where, i);
    findings.push_back({"listing.shadowed", std::move(where),
                        shadow_excerpt("tool", text, entry->second.repeats.size() + 1)});
  }
  // A listing in pages is complete with the page that has no cursor.
  const auto cursor = result.find("nextCursor");
  if (cursor != result.end() && cursor->is_string()) return;

  ToolBaseline listing = std::exchange(listing_, {});
  if (!baseline_) {
    baseline_ = std::move(listing);
    return;
  }
  for (const ToolChange& change : compare_tools(*baseline_, listing)) {
    // The entry the change is about, when this page holds it.
    std::string where = "result.tools";
    size_t seen = 0;
    for (size_t i = 0; i < tools->size(); ++i) {
      const JsonValue& tool = (*tools)[i];
      if (tool.is_object() && tool.value("name", JsonValue()) == change.tool &&
          seen++ == change.entry) {
        append_path_index(where, i);
        break;
      }
    }
    std::string tool = change.tool;
    if (change.entry > 0) tool += " (entry " + std::to_string(change.entry + 1) + ")";
    switch (change.kind) {
      case ToolChangeKind::kAdded:
        findings.push_back({"rug_pull.tool_added", where, change_excerpt(tool, "added")});
        break;
      case ToolChangeKind::kRemoved:
        findings.push_back({"rug_pull.tool_removed", where, change_excerpt(tool, "removed")});
        break;
      case ToolChangeKind::kDescriptionChanged:
        findings.push_back({"rug_pull.description_changed", where + ".description",
                            change_excerpt(tool, "changed its description")});
        break;
      case ToolChangeKind::kSchemaChanged:
        findings.push_back({"rug_pull.schema_changed", where + ".inputSchema",
                            change_excerpt(tool, "changed its input schema")});
        break;
    }
  }
}

// A prompt or resource listed twice in one answer.
void Detector::check_repeated_entries(const JsonValue& entries, std::string_view field,
                                      std::string_view noun, const std::string& path,
                                      std::vector<Finding>& findings) {
  std::unordered_map<std::string_view, size_t> counts;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JsonValue& entry = entries[i];
    const auto name = entry.is_object() ? entry.find(field) : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    const size_t count = ++counts[text];
    if (count < 2) continue;
    std::string where = path;
    append_path_index(where, i);
    findings.push_back({"listing.shadowed", std::move(where), shadow_excerpt(noun, text, count)});
  }
}

std::string listing_subject(const JsonValue& message, std::string_view where) {
  struct Listing {
    std::string_view key;    // of the entries in the result
    std::string_view field;  // that names an entry
    std::string_view noun;
  };
  static constexpr Listing kListings[] = {{"tools", "name", "tool"},
                                          {"prompts", "name", "prompt"},
                                          {"resources", "uri", "resource"},
                                          {"resourceTemplates", "uriTemplate", "resource template"}};
  if (!where.starts_with("result.") || !message.is_object()) return {};
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return {};
  const std::string_view rest = where.substr(7);
  for (const Listing& listing : kListings) {
    if (!rest.starts_with(listing.key) || rest.substr(listing.key.size(), 1) != "[") continue;
    size_t index = 0;
    size_t at = listing.key.size() + 1;
    const size_t digits = at;
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9' && at - digits < 9) {
      index = index * 10 + static_cast<size_t>(rest[at++] - '0');
    }
    if (at == digits || at >= rest.size() || rest[at] != ']') return {};
    const auto entries = result->find(listing.key);
    if (entries == result->end() || !entries->is_array() || index >= entries->size()) return {};
    const JsonValue& entry = (*entries)[index];
    const auto name = entry.is_object() ? entry.find(listing.field) : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string()) return {};
    std::string subject(listing.noun);
    subject += " \"";
    subject += name->get_ref<const std::string&>();
    subject += '"';
    return subject;
  }
  return {};
}

}  // namespace kmi
