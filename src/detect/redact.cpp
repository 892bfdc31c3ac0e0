#include "detect/redact.hpp"

#include <utility>
#include <vector>

#include "detect/secret_scan.hpp"

namespace kmi {
namespace {

constexpr std::string_view kKeyTail = "PRIVATE KEY-----";
constexpr std::string_view kKeyEnd = "-----END ";

void append_redacted(std::string& out, std::string_view text,
                     const std::vector<SecretMatch>& found) {
  size_t kept = 0;
  for (const SecretMatch& match : found) {
    out.append(text.substr(kept, match.begin - kept));
    out += "[REDACTED:";
    out += match.kind;
    out += ']';
    kept = match.end;
  }
  out.append(text.substr(kept));
}

// The offset just past the END marker of a private key block in `line`, or
// npos when the line holds none.
size_t end_of_key_block(std::string_view line) {
  const size_t marker = line.find(kKeyEnd);
  if (marker == std::string_view::npos) return std::string_view::npos;
  const size_t tail = line.find(kKeyTail, marker);
  return tail == std::string_view::npos ? tail : tail + kKeyTail.size();
}

}  // namespace

std::string redact_text(std::string_view text) {
  const std::vector<SecretMatch> found = find_secrets(text);
  if (found.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  append_redacted(out, text, found);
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
    std::vector<std::string> secret_keys;
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (is_secret_key_name(member.key()) && !member->is_null()) {
        *member = std::string(kRedactedByKey);
        changed = true;
      } else {
        changed = redact_value(*member) || changed;
      }
      if (!find_secrets(member.key()).empty()) secret_keys.push_back(member.key());
    }
    for (const std::string& key : secret_keys) {
      JsonValue member = std::move(value[key]);
      value.erase(key);
      value[redact_text(key)] = std::move(member);
      changed = true;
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
    append_json_escaped(out, text.substr(kept, match.begin - kept));
    out += "[REDACTED:";
    out += match.kind;
    out += ']';
    kept = match.end;
  }
  append_json_escaped(out, text.substr(kept));
}

bool RedactingRewriter::may_change(std::string_view json) const {
  // Every credential and every secret key name holds a word that
  // may_hold_secret looks for, and in a text without escapes each of them
  // stands as it is.
  return may_hold_secret(json);
}

bool may_need_redaction(std::string_view line) {
  return line.find('\\') != std::string_view::npos || may_hold_secret(line);
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool value_next = false;
  for (const std::string& argument : argv) {
    if (std::exchange(value_next, false)) {
      out.emplace_back(kRedactedByKey);
      continue;
    }
    const size_t equals = argument.find('=');
    const std::string_view name = std::string_view(argument).substr(0, equals);
    if (!name.empty() && is_credential_name(name)) {
      if (equals != std::string::npos) {
        out.push_back(argument.substr(0, equals + 1) + std::string(kRedactedByKey));
        continue;
      }
      // An option that names a credential takes the next argument as its value.
      value_next = name.front() == '-';
    }
    out.push_back(redact_text(argument));
  }
  return out;
}

std::string LineStreamRedactor::redact(std::string_view line) {
  std::string out;
  if (in_key_block_) {
    const size_t end = end_of_key_block(line);
    out = "[REDACTED:";
    out += kPrivateKeySecret;
    out += ']';
    if (end == std::string_view::npos) return out;
    in_key_block_ = false;
    out += redact(line.substr(end));
    return out;
  }
  const std::vector<SecretMatch> found = find_secrets(line);
  if (found.empty()) return std::string(line);
  out.reserve(line.size());
  append_redacted(out, line, found);
  // A key block that runs to the end of the line without its END marker
  // goes on in the lines that follow.
  const SecretMatch& last = found.back();
  in_key_block_ = last.kind == kPrivateKeySecret && last.end == line.size() &&
                  end_of_key_block(line.substr(last.begin)) != line.size() - last.begin;
  return out;
}

}  // namespace kmi
