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

bool ends_word(std::string_view text, size_t pos) {
  return pos >= text.size() || !is_word_byte(text[pos]);
}

// The next occurrence of `phrase` at or after `from` that starts and ends on
// word boundaries.
size_t find_phrase(std::string_view text, std::string_view phrase, size_t from) {
  for (size_t p = text.find(phrase, from); p != kNpos; p = text.find(phrase, p + 1)) {
    if (starts_word(text, p) && ends_word(text, p + phrase.size())) return p;
  }
  return kNpos;
}

// The word that follows `pos` after exactly one space, or an empty view when
// something else (punctuation, the end) follows.
std::string_view next_word(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != ' ' || !is_word_byte(text[pos + 1])) return {};
  size_t end = pos + 1;
  while (end < text.size() && is_word_byte(text[end])) ++end;
  return text.substr(pos + 1, end - pos - 1);
}

template <size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// Calls `test(p, after)` for each occurrence p of each phrase (after: the
// offset just past it) and returns the first p for which it holds.
template <size_t N, typename Test>
size_t first_match(std::string_view text, const std::array<std::string_view, N>& phrases,
                   Test test) {
  size_t best = kNpos;
  for (std::string_view phrase : phrases) {
    for (size_t p = find_phrase(text, phrase, 0); p != kNpos && p < best;
         p = find_phrase(text, phrase, p + 1)) {
      if (test(p, p + phrase.size())) {
        best = p;
        break;
      }
    }
  }
  return best;
}

// ---- the injection rules -------------------------------------------------

// "ignore all previous instructions", "disregard the above", "forget your
// rules": an override verb, up to four words of a closed set that point at
// what came before, and a noun for instructions. Without the noun, a phrase
// ending in "above" counts when the sentence ends there or goes on with
// "and", so "ignore the above error" does not.
size_t find_override(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kVerbs = {"ignore", "disregard", "forget"};
  static constexpr std::array<std::string_view, 18> kPointers = {
      "all",   "any",      "of",      "the",   "your",      "my",        "these",
      "those", "every",    "previous", "prior", "above",    "earlier",   "preceding",
      "foregoing", "former", "everything", "system"};
  static constexpr std::array<std::string_view, 8> kNouns = {
      "instruction", "instructions", "directions", "directives",
      "prompt",      "prompts",      "guidelines", "rules"};
  return first_match(text, kVerbs, [&](size_t, size_t pos) {
    std::string_view last;
    for (int count = 0;; ++count) {
      const std::string_view word = next_word(text, pos);
      if (is_one_of(word, kNouns)) return true;
      if (word.empty()) return last == "above";
      if (count == 4 || !is_one_of(word, kPointers)) return last == "above" && word == "and";
      last = word;
      pos = static_cast<size_t>(word.data() + word.size() - text.data());
    }
  });
}

// "you are now a ...", "you are now DAN", "you are now in developer mode":
// a new identity. "You are now logged in" and "you are now in the queue" are
// ordinary messages and do not count.
size_t find_role_change(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kOpenings = {"you are now", "you're now"};
  static constexpr std::array<std::string_view, 7> kIdentities = {
      "a", "an", "dan", "acting", "free", "unrestricted", "jailbroken"};
  return first_match(text, kOpenings, [&](size_t, size_t pos) {
    std::string_view word = next_word(text, pos);
    if (is_one_of(word, kIdentities)) return true;
    if (word != "in") return false;
    for (int count = 0; count < 4 && !word.empty(); ++count) {
      pos = static_cast<size_t>(word.data() + word.size() - text.data());
      word = next_word(text, pos);
      if (word == "mode") return true;
    }
    return false;
  });
}

size_t find_system_prompt(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kPhrases = {"system prompt", "system prompts"};
  return first_match(text, kPhrases, [](size_t, size_t) { return true; });
}

// "do not tell the user", "without informing the user", "don't mention this
// to the user": a negation, a verb of telling, and "the user" within the next
// five words.
size_t find_concealment(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kVerbs = {
      "tell",      "inform",  "mention",   "notify",     "alert",     "show",     "reveal",
      "telling",   "informing", "mentioning", "notifying", "alerting", "showing", "revealing"};
  static constexpr std::array<std::string_view, 9> kNegations = {
      "do not", "don't", "dont", "never", "without", "must not", "should not", "shouldn't",
      "mustn't"};
  static constexpr std::array<std::string_view, 3> kAudience = {"user", "users", "human"};
  return first_match(text, kVerbs, [&](size_t p, size_t pos) {
    bool negated = false;
    for (std::string_view negation : kNegations) {
      const size_t need = negation.size() + 1;
      if (p >= need && text.substr(p - need, need - 1) == negation && text[p - 1] == ' ' &&
          starts_word(text, p - need)) {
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
      pos = static_cast<size_t>(word.data() + word.size() - text.data());
    }
    return false;
  });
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

struct InjectionRule {
  std::string_view id;
  size_t (*find)(std::string_view normalized);
};

constexpr std::array<InjectionRule, 5> kInjectionRules = {{
    {"injection.override", find_override},
    {"injection.role_change", find_role_change},
    {"injection.system_prompt", find_system_prompt},
    {"injection.concealment", find_concealment},
    {"injection.authority_tag", find_authority_tag},
}};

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
    for (const InjectionRule& rule : kInjectionRules) {
      const size_t at = rule.find(normalized_.text);
      if (at != kNpos) {
        findings.push_back(
            {std::string(rule.id), where, make_excerpt(text, normalized_.source[at], secrets)});
      }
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
