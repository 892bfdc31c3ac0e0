#include "detection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "exfil_shapes.hpp"
#include "secret_scan.hpp"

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

bool is_plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '$';
    if (!plain) return false;
  }
  return true;
}

// Appends ".key", or ["key"] with JSON escaping for a key that is not a
// plain name (so a dot or a bracket in a key cannot fake a path).
void append_key(std::string& where, std::string_view key) {
  if (is_plain_key(key)) {
    if (!where.empty()) where += '.';
    where += key;
    return;
  }
  where += "[\"";
  append_json_escaped(where, key);
  where += "\"]";
}

void append_index(std::string& where, size_t index) {
  where += '[';
  where += std::to_string(index);
  where += ']';
}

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

std::string change_excerpt(std::string_view tool, std::string_view what) {
  std::string out = "tool \"";
  append_escaped(out, tool.substr(0, 60));
  out += "\" ";
  out += what;
  return out;
}

}  // namespace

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
}

void Detector::scan_tree(const JsonValue& value, Place place, std::string& where,
                         std::vector<Finding>& findings) {
  if (value.is_string()) {
    scan_string(value.get_ref<const std::string&>(), place, where, findings);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (place == Place::kResult && member.is_string() && is_binary_payload(value, key)) continue;
      PathScope scope(where);
      append_key(where, key);
      const size_t before = findings.size();
      scan_tree(member, place, where, findings);
      if (member.is_string() && !member.get_ref<const std::string&>().empty() &&
          is_secret_key_name(key)) {
        bool named = false;
        for (size_t i = before; i < findings.size(); ++i) {
          named |= findings[i].rule.starts_with("secret.");
        }
        if (!named) {
          std::string excerpt;
          append_escaped(excerpt, std::string_view(key).substr(0, 60));
          excerpt += ": [REDACTED]";
          findings.push_back({"secret.key_name", where, std::move(excerpt)});
        }
      }
    }
  } else if (value.is_array()) {
    bool all_strings = place == Place::kArgument && value.size() > 1;
    for (size_t i = 0; i < value.size(); ++i) {
      PathScope scope(where);
      append_index(where, i);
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
                           std::vector<Finding>& findings) {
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
      const HiddenCount& hidden = normalized_.hidden[kind];
      if (hidden.count == 0) continue;
      std::string excerpt;
      if (static_cast<HiddenKind>(kind) == HiddenKind::kTagCharacter &&
          !normalized_.tag_payload.empty()) {
        // What the tags spell is what a model reads; show that.
        excerpt = "tags spell: " + make_excerpt(normalized_.tag_payload, 0,
                                                find_secrets(normalized_.tag_payload));
      } else {
        excerpt = make_excerpt(text, hidden.first, secrets);
      }
      findings.push_back({std::string(kHiddenRules[kind]), where, std::move(excerpt)});
    }
  }

  // One finding per kind of secret in a string; the excerpt masks them all.
  for (size_t i = 0; i < secrets.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated |= secrets[j].kind == secrets[i].kind;
    if (repeated) continue;
    findings.push_back({"secret." + std::string(secrets[i].kind), where,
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

void Detector::check_tools(const JsonValue& result, std::vector<Finding>& findings) {
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return;
  for (const JsonValue& tool : *tools) {
    const auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (!tool.is_object() || name == tool.end() || !name->is_string()) continue;
    listing_[name->get<std::string>()] = fingerprint_tool(tool);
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
    std::string where = "result.tools";
    for (size_t i = 0; i < tools->size(); ++i) {
      const JsonValue& tool = (*tools)[i];
      if (tool.is_object() && tool.value("name", JsonValue()) == change.tool) {
        append_index(where, i);
        break;
      }
    }
    switch (change.kind) {
      case ToolChangeKind::kAdded:
        findings.push_back({"rug_pull.tool_added", where, change_excerpt(change.tool, "added")});
        break;
      case ToolChangeKind::kRemoved:
        findings.push_back(
            {"rug_pull.tool_removed", where, change_excerpt(change.tool, "removed")});
        break;
      case ToolChangeKind::kDescriptionChanged:
        findings.push_back({"rug_pull.description_changed", where + ".description",
                            change_excerpt(change.tool, "changed its description")});
        break;
      case ToolChangeKind::kSchemaChanged:
        findings.push_back({"rug_pull.schema_changed", where + ".inputSchema",
                            change_excerpt(change.tool, "changed its input schema")});
        break;
    }
  }
}

}  // namespace kmi
