// read_message, read_value and read_value_at: a line through the thread's
// simdjson parser into typed members or dynamic values.

#include "json/message_elements.hpp"
#include "json/protocol.hpp"
#include "json/simdjson_line.hpp"

namespace kmi {
namespace {

// An absent element stays absent; read_elements leaves null members absent too, so a message does
// not tell the two apart.
std::optional<JsonValue> value_of(const std::optional<Element>& element) {
  if (!element) return std::nullopt;
  return to_value(*element);
}

}  // namespace

std::optional<JsonRpcMessage> read_message(std::string_view line) {
  const ParsedLine parsed(line);
  MessageElements elements;
  // The order matters: the root is taken only once the parse is known to have succeeded.
  if (!parsed.ok() || !read_elements(parsed.root(), elements)) return std::nullopt;
  JsonRpcMessage message;
  // Copied, because the view belongs to the parsed line, which ends with this call.
  message.jsonrpc = std::string(elements.jsonrpc);
  if (elements.method) message.method = std::string(*elements.method);
  message.id = value_of(elements.id);
  message.params = value_of(elements.params);
  message.result = value_of(elements.result);
  message.error = value_of(elements.error);
  return message;
}

std::optional<JsonValue> read_value(std::string_view line) {
  const ParsedLine parsed(line);
  if (!parsed.ok()) return std::nullopt;
  return to_value(parsed.root());
}

// `repeated_key` is handed to the conversion and stays untouched when the line does not parse.
std::optional<JsonValue> read_value(std::string_view line, bool& repeated_key) {
  const ParsedLine parsed(line);
  if (!parsed.ok()) return std::nullopt;
  return to_value(parsed.root(), &repeated_key);
}

// For callers with no interest in repeated keys: the flag is dropped.
std::optional<JsonValue> read_value_at(std::string_view line,
                                       std::initializer_list<std::string_view> path) {
  bool repeated_key = false;
  return read_value_at(line, path, repeated_key);
}

std::optional<JsonValue> read_value_at(std::string_view line,
                                       std::initializer_list<std::string_view> path,
                                       bool& repeated_key) {
  const ParsedLine parsed(line);
  if (!parsed.ok()) return std::nullopt;
  Element at = parsed.root();
  // Each key needs an object to look in, so a path through an array or a missing member gives
  // nullopt. An empty path yields the whole value.
  for (const std::string_view key : path) {
    if (!at.is_object()) return std::nullopt;
    const std::optional<Element> member = last_member(at, key);
    if (!member) return std::nullopt;
    at = *member;
  }
  // Only the value reached is converted, and the flag goes with that conversion alone.
  return to_value(at, &repeated_key);
}

}  // namespace kmi
