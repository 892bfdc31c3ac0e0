/*
 * Replaces secrets with [REDACTED:kind] markers in plain text, in a JSON tree edited in place, and
 * in string contents being appended as JSON. Each form cuts what find_secrets reports; the JSON
 * forms also judge a member by its key.
 */
#include "redact.hpp"

#include <vector>

#include "secret_scan.hpp"

namespace kmi {

std::string redact_text(std::string_view text) {
  const std::vector<SecretMatch> found = find_secrets(text);
  if (found.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;
  for (const SecretMatch& match : found) {
    // Matches must be ascending and disjoint, or this unsigned subtraction wraps. With a match at
    // 3 to 6 of 7 bytes, bytes 0-2 are copied, then the marker, and byte 6 follows after the loop.
    out.append(text.substr(kept, match.begin - kept));
    out += "[REDACTED:";
    out += match.kind;
    out += ']';
    kept = match.end;
  }
  out.append(text.substr(kept));
  return out;
}

bool redact_value(JsonValue& value) {
  bool changed = false;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!find_secrets(text).empty()) {
      value = redact_text(text);
      changed = true;
    }
  } else if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (is_secret_key_name(member.key()) && !member->is_null()) {
        *member = std::string(kRedactedByKey);
        changed = true;
      } else {
        // The recursion stands left of || so that an earlier change cannot short-circuit it and
        // leave later members unredacted.
        changed = redact_value(*member) || changed;
      }
    }
  } else if (value.is_array()) {
    for (JsonValue& element : value) changed = redact_value(element) || changed;
  }
  return changed;
}

std::string_view RedactingRewriter::member_replacement(std::string_view key) const {
  return is_secret_key_name(key) ? kRedactedByKey : std::string_view();
}

void RedactingRewriter::append_string(std::string& out, std::string_view text) const {
  const std::vector<SecretMatch> found = find_secrets(text);
  if (found.empty()) {
    append_json_escaped(out, text);
    return;
  }
  size_t kept = 0;
  for (const SecretMatch& match : found) {
    // Escaping follows matching because the offsets count unescaped bytes.
    append_json_escaped(out, text.substr(kept, match.begin - kept));
    out += "[REDACTED:";
    out += match.kind;
    out += ']';
    kept = match.end;
  }
  append_json_escaped(out, text.substr(kept));
}

}  // namespace kmi
