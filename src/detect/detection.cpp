/*
 * Turns MCP messages into lists of findings: suspicious wording, hidden characters, secrets,
 * data-sending shapes and the results of listing checks. scan takes a parsed message, picks the
 * parts to read by method, role and direction, and walks them with scan_tree, which hands strings
 * to scan_string and member names to scan_key and check_key_name. scan_unread works on a line's
 * raw text instead. scan_repeated adds what parsing dropped for repeated keys, so it needs the
 * findings already made for the same line. The detector keeps its listing, baseline and scratch
 * buffers between calls, so calls on one object share state.
 */
#include "detect/detection.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include "detect/exfil_shapes.hpp"
#include "detect/injection_rules.hpp"
#include "detect/listing_rules.hpp"
#include "json/json_strings.hpp"
#include "detect/secret_scan.hpp"
#include "base/utf8.hpp"

namespace kmi {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// Indexed by HiddenKind, like normalized_.hidden, so the order here must follow that enum; a
// swapped pair would report one kind under the other's rule name.
constexpr std::array<std::string_view, kHiddenKindCount> kHiddenRules = {
    "hidden.control_char", "hidden.escape_sequence", "hidden.zero_width",
    "hidden.bidi_control", "hidden.tag_chars"};

// ---- paths ---------------------------------------------------------------

// A path segment that undoes itself when it goes out of scope.
class PathScope {
 public:
  // Remembers only the length, and the destructor cuts the string back to it, so code inside the
  // scope may append to the path but must not shorten or replace it.
  explicit PathScope(std::string& where) : where_(where), size_(where.size()) {}
  ~PathScope() { where_.resize(size_); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  std::string& where_;
  size_t size_;
};

bool is_binary_payload(const JsonValue& object, std::string_view key) {
  // A member named blob counts whatever stands beside it; data counts only next to a mimeType or a
  // type of image or audio, so an ordinary data member is still scanned.
  if (key == "blob") return true;
  if (key != "data") return false;
  if (object.contains("mimeType")) return true;
  const auto type = object.find("type");
  return type != object.end() && (*type == "image" || *type == "audio");
}

// Code and markup (an app's HTML and script bundle, a JSON file) hold raw
// control bytes in string constants; they are not text a person reads.
bool is_code_type(std::string_view mime) {
  // Parameters after the semicolon, blanks and letter case are dropped before comparing, so
  // "Text/HTML; charset=utf-8" is looked up as text/html.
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
  // Covers families the table does not list, such as application/ld+json or text/x-python.
  return type.ends_with("+json") || type.ends_with("+xml") || type.starts_with("text/x-");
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
      // The other hidden kinds, such as zero-width and bidi characters, are still reported for
      // code.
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
  // Without a method there is no telling which parts to read, so nothing is scanned.
  if (method.empty() || !message.is_object()) return findings;
  std::string where;

  // From the agent, only the arguments of tools/call are read; its other messages end here or at
  // the response test below with no findings, as do requests coming from the server.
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
    // Tested in addition to the result, not as an alternative, so a reply that holds both has both
    // scanned.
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
    // After the text scan, the listing is checked as a whole with listing_ and baseline_. Both are
    // members that outlive this call, so the order in which tools/list replies are scanned can
    // matter.
    check_tool_listing(*result, listing_, baseline_, findings);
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
  // A missing list, or one that is not an array, yields no findings and leaves the path untouched.
  if (entries == result.end() || !entries->is_array()) return;
  where = "result.";
  where += key;
  scan_tree(*entries, Place::kDescription, where, findings);
  // scan_tree hands the path back as it found it, so it reads result.prompts again, for example,
  // when the repeated entries are checked. Tools have no branch here because scan passes them to
  // check_tool_listing.
  if (key == "prompts") {
    check_repeated_entries(*entries, "name", "prompt", where, findings);
  } else if (key == "resources") {
    check_repeated_entries(*entries, "uri", "resource", where, findings);
  } else if (key == "resourceTemplates") {
    check_repeated_entries(*entries, "uriTemplate", "resource template", where, findings);
  }
}

// Walks the value depth first, growing the path by each key and index and cutting it back
// afterwards. Numbers, booleans and null give no findings themselves, though the names of members
// holding them are still scanned.
void Detector::scan_tree(const JsonValue& value, Place place, std::string& where,
                         std::vector<Finding>& findings) {
  if (value.is_string()) {
    // A string in a result's array is data rather than text a model reads.
    scan_string(value.get_ref<const std::string&>(), place, where, findings,
                place == Place::kResult ? Hidden::kNone : Hidden::kAll);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Skipped before the key is scanned, so a binary member gives no findings at all, for its
      // name or its encoded bytes. Arguments and descriptions get no such exemption.
      if (place == Place::kResult && member.is_string() && is_binary_payload(value, key)) continue;
      PathScope scope(where);
      append_path_key(where, key);
      scan_key(key, where, findings);
      // Taken after scan_key, so a secret found in the name itself does not count as the value's
      // and cannot silence check_key_name.
      const size_t before = findings.size();
      if (member.is_string()) {
        const Hidden hidden = place == Place::kResult ? hidden_in_result(value, key) : Hidden::kAll;
        scan_string(member.get_ref<const std::string&>(), place, where, findings, hidden);
        // An empty value holds no secret, whatever the member's name suggests.
        if (!member.get_ref<const std::string&>().empty()) {
          check_key_name(key, where, before, findings);
        }
      } else {
        scan_tree(member, place, where, findings);
      }
    }
  } else if (value.is_array()) {
    // An array of one is left out because joining it would give back the string already scanned; a
    // single element that is not a string also rules the join out.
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
        // An element that is a whole upload command by itself was reported when it was scanned.
        // For the array params.arguments.args, a finding at params.arguments.args[1] starts with
        // this prefix and suppresses the joined one.
        const std::string element_prefix = where + "[";
        bool seen = false;
        for (const Finding& f : findings) {
          seen |= f.rule == "exfil.curl_upload" && f.where.starts_with(element_prefix);
        }
        if (!seen) {
          // Filed under the array's own path. Secrets are searched for again in the joined text,
          // because offsets found in the single words would not fit it.
          findings.push_back(
              {"exfil.curl_upload", where, make_excerpt(joined_, 0, find_secrets(joined_))});
        }
      }
    }
  }
}

// Applies the rules for one string: wording and hidden characters unless it is an argument,
// secrets in either case, and data-sending shapes only for arguments. The parameter hidden narrows
// the hidden-character rules alone; kNone leaves the wording and secret rules at work.
void Detector::scan_string(std::string_view text, Place place, const std::string& where,
                           std::vector<Finding>& findings, Hidden hidden) {
  if (text.empty()) return;
  // Found before the rules run, since the excerpts taken from text are given these matches to
  // mask, whichever rule they report.
  const std::vector<SecretMatch> secrets = find_secrets(text);

  if (place != Place::kArgument) {
    // The wording rules match on normalized text while excerpts show the original, so a match
    // offset goes through normalized_.source to find its place in text. normalized_ is a reused
    // member: the next string scanned outside arguments overwrites it.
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
        // count.first is used directly as an offset into the original text, so it needs no
        // mapping, unlike the wording matches above.
        excerpt = make_excerpt(text, count.first, secrets);
      }
      findings.push_back({std::string(kHiddenRules[kind]), where, std::move(excerpt)});
    }
  }

  // One finding per kind of secret in a string; the excerpt masks them all.
  for (size_t i = 0; i < secrets.size(); ++i) {
    // Kinds are compared with those of earlier matches: secrets of kinds A, B, A give two
    // findings, each excerpted at the first match of its kind.
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated |= secrets[j].kind == secrets[i].kind;
    if (repeated) continue;
    // A value written after a credential's name is what secret.key_name
    // finds in a member named like one.
    const std::string_view kind =
        secrets[i].kind == kNamedValueSecret ? "key_name" : secrets[i].kind;
    // check_key_name looks for this "secret." prefix among the value's findings; with another
    // prefix, a member could be reported for its value and again for its name.
    findings.push_back({"secret." + std::string(kind), where,
                        make_excerpt(text, secrets[i].begin, secrets)});
  }

  // Each shape is reported at most once per string, at the offset its optional holds.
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
  // With three findings and before at 2, only the third is looked at, so a secret found elsewhere
  // in the message does not hide this one.
  for (size_t i = before; i < findings.size(); ++i) {
    if (findings[i].rule.starts_with("secret.")) return;
  }
  std::string excerpt;
  // The name is cut to its first 60 bytes, and the value is replaced by a fixed mark, so it does
  // not reach the excerpt.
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
    // A named-value match is passed over in a key, whereas scan_string reports it as
    // secret.key_name.
    if (repeated || secrets[i].kind == kNamedValueSecret) continue;
    findings.push_back({"secret." + std::string(secrets[i].kind), where,
                        "key: " + make_excerpt(key, secrets[i].begin, secrets)});
  }
}

// Visits the strings of raw text one by one, with the paths the string reader gives them. No
// method is at hand, so direction alone decides the place: whatever the server sent is read by the
// rules for results.
std::vector<Finding> Detector::scan_unread(std::string_view line, bool from_agent) {
  std::vector<Finding> findings;
  // The record keeps only the start of a line too long to hold; what the
  // peer read in full was not looked at, and the record says so.
  static constexpr std::string_view kCut = "\xE2\x80\xA6[truncated ";
  // The last marker counts, since the cut is noted at the line's end and the same words may occur
  // earlier in its text.
  const size_t cut = line.rfind(kCut);
  if (cut != std::string_view::npos && line.ends_with(" bytes]")) {
    // The 7 is the length of " bytes]". When a line ends in the marker followed by "512 bytes]",
    // the part between the marker and that ending is 512, which goes into the excerpt. The path is
    // empty because the finding concerns the line as a whole.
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
    // Marks where this string's findings begin, both for check_key_name and for the loop that adds
    // the note to their paths.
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

// Gives the place scan would use for a string at this path, or nothing where scan would not look.
// The two must change together: a method added only to scan would have its dropped repeated values
// passed over.
std::optional<Detector::Place> Detector::place_of(std::string_view where, std::string_view method,
                                                  MessageRole role, bool from_agent) {
  // Matches whole path segments: result.tools covers result.tools[0].name but not result.toolset.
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

// Expects findings to hold what was already found in the parsed form of this line; it adds notes
// to some of those entries and appends new ones after them.
void Detector::scan_repeated(std::string_view line, std::string_view method, MessageRole role,
                             bool from_agent, std::vector<Finding>& findings) {
  // Where the value read keeps the last of a repeated key's values, its
  // findings say so; the values it left out are scanned here.
  std::unordered_map<std::string, std::string> kept_notes;
  // Kept apart until the end, because the loop over findings adds the kept value's note by path,
  // while these already carry notes of their own.
  std::vector<Finding> dropped;
  std::string where;
  for_each_json_string(line, [&](const JsonString& string) {
    // A string that no repeated key affects is left to the scan of the parsed value.
    if (string.repeated_key.empty()) return;
    if (string.kept) {
      if (!string.is_key) kept_notes.emplace(string.where, repeated_key_note(string));
      return;
    }
    const std::optional<Place> place = place_of(string.where, method, role, from_agent);
    if (!place) return;
    where.assign(string.where);
    const size_t before = dropped.size();
    // In results, data is passed over like blob whatever its siblings are, because a string met
    // here comes without the neighbouring members that is_binary_payload would consult.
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
    // The path must equal the kept string's exactly, so a finding filed under an enclosing array
    // gets no note.
    const auto note = kept_notes.find(finding.where);
    if (note != kept_notes.end()) finding.where += note->second;
  }
  for (Finding& finding : dropped) findings.push_back(std::move(finding));
}

}  // namespace kmi
