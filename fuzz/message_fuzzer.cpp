// Line to message and to value. The property: read_message accepts a line
// exactly when it is one JSON value (under the program's extra rules, see
// plain_json.hpp) of the message form:
//   - an object holding a "jsonrpc" string, whose "method", when present, is
//     a string or null, and in which none of "jsonrpc", "id", "method",
//     "params", "result", "error" appears twice; or
//   - an array of exactly six elements whose first is a string and whose
//     third is a string or null.
// read_value accepts exactly the lines that are one JSON value, and both
// readers build what the plain reader builds. read_tool_call gives the same
// verdict, name and params text whether the line is in the one-pass reader's
// form (read without the parser, the params copied as sent) or not (a line
// with a backslash in it, which the parser reads and whose params are
// written anew). read_message_outline, redacting or not, accepts what
// read_message accepts and writes what the compact writer writes for the
// value read_value builds, redacted as redact_value redacts it, whichever
// of its two readers takes the line.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plain_json.hpp"
#include "json/protocol.hpp"
#include "detect/redact.hpp"

namespace {

using kmi::JsonValue;

bool method_allowed(const JsonValue& v) { return v.is_string() || v.is_null(); }

bool has_message_form(const kmi::fuzz::PlainRead& plain) {
  const JsonValue& v = *plain.value;
  if (v.is_array()) return v.size() == 6 && v[0].is_string() && method_allowed(v[2]);
  if (!v.is_object() || plain.duplicate_known_key) return false;
  const auto jsonrpc = v.find("jsonrpc");
  if (jsonrpc == v.end() || !jsonrpc->is_string()) return false;
  const auto method = v.find("method");
  return method == v.end() || method_allowed(*method);
}

// A member as the message keeps it: absent when missing or null.
std::optional<JsonValue> member(const JsonValue& v, const char* key, size_t position) {
  const JsonValue* found = nullptr;
  if (v.is_array()) {
    found = &v[position];
  } else if (v.contains(key)) {
    found = &v[key];
  }
  if (!found || found->is_null()) return std::nullopt;
  return *found;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const kmi::fuzz::PlainRead plain = kmi::fuzz::plain_read(line);

  const std::optional<JsonValue> value = kmi::read_value(line);
  check(value.has_value() == plain.value.has_value());
  if (value) check(*value == *plain.value);

  const std::optional<kmi::JsonRpcMessage> message = kmi::read_message(line);
  const bool expected = plain.value && has_message_form(plain);
  check(message.has_value() == expected);

  static const kmi::RedactingRewriter rewriter;
  for (const bool redact : {false, true}) {
    kmi::MessageOutline outline;
    std::string text;
    check(kmi::read_message_outline(line, redact ? &rewriter : nullptr, outline, text) == expected);
    if (!expected) continue;
    JsonValue wanted = *value;
    if (redact) kmi::redact_value(wanted);
    check(text == kmi::write_compact(wanted));
    check(outline.id == (message->id ? kmi::write_compact(*message->id) : ""));
    check(outline.method == message->method);
  }
  if (!message) return 0;
  const JsonValue& v = *plain.value;
  check(message->jsonrpc == member(v, "jsonrpc", 0)->get<std::string>());
  const std::optional<JsonValue> method = member(v, "method", 2);
  check(message->method.has_value() == method.has_value());
  if (method) check(*message->method == method->get<std::string>());
  check(message->id == member(v, "id", 1));
  check(message->params == member(v, "params", 3));
  check(message->result == member(v, "result", 4));
  check(message->error == member(v, "error", 5));

  // The same object with one more member whose key holds an escape.
  const size_t last = line.find_last_not_of(" \t\n\r");
  if (!v.is_object() || last == std::string_view::npos || line[last] != '}' || v.empty()) return 0;
  const std::string escaped =
      std::string(line.substr(0, last)) + R"(,"\u005f":0)" + std::string(line.substr(last));
  const std::optional<kmi::ToolCall> call = kmi::read_tool_call(line, 1 << 20);
  const std::optional<kmi::ToolCall> written = kmi::read_tool_call(escaped, 1 << 20);
  check(call.has_value() == written.has_value());
  if (call) check(call->name == written->name && call->params == written->params);
  return 0;
}
