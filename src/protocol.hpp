#pragma once

// JSON-RPC 2.0 lines: reading one line into a typed message or a dynamic
// value, and writing dynamic values compactly.
//
// JsonValue keeps object keys unique and in ascending byte order, integers as
// exact unsigned or signed 64-bit values, and writes strings with JSON's
// minimal escaping (non-ASCII text stays UTF-8). Every function here is pure
// and may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kmi {

using JsonValue = nlohmann::json;

// Arrays and objects nest at most this deep, the outermost counting as one.
inline constexpr int kMaxJsonDepth = 127;

// One JSON-RPC message as read from a line. Optional members are absent both
// when the key is missing and when its value is null.
struct JsonRpcMessage {
  std::string jsonrpc;  // required; any string is accepted
  std::optional<JsonValue> id;
  std::optional<std::string> method;
  std::optional<JsonValue> params;
  std::optional<JsonValue> result;
  std::optional<JsonValue> error;
};

// Reads `line` (without its line terminator) as exactly one message: an
// object, or a six-element array in the order jsonrpc, id, method, params,
// result, error. White space may surround it; anything else fails. Fails on a
// duplicate known key, a missing or non-string "jsonrpc", a "method" that is
// neither string nor null, and nesting deeper than kMaxJsonDepth.
std::optional<JsonRpcMessage> read_message(std::string_view line);

// Reads `line` as exactly one JSON value of any kind, under the same
// white-space, trailing-text and nesting rules. A repeated key keeps its last
// value.
//
// Both readers parse the line once. Beyond the JSON grammar they also fail a
// line holding a raw NUL byte anywhere, one starting with a byte order mark,
// and a number too large for a 64-bit float (1e400), which JSON values here
// cannot hold.
std::optional<JsonValue> read_value(std::string_view line);

// The compact text of `value`: no white space between tokens, keys in order,
// strings escaped as append_json_escaped does. A malformed UTF-8 sequence in
// a string built in code is written as U+FFFD.
std::string write_compact(const JsonValue& value);

// Appends the compact text of `value` to `out`.
void append_compact(std::string& out, const JsonValue& value);

// Appends `text` escaped as the contents of a JSON string (no quotes added),
// with exactly the writer's escaping: `"` and `\` get a backslash; backspace,
// tab, line feed, form feed and carriage return become \b \t \n \f \r; other
// bytes below 0x20 become \u00 and two lower-case hex digits; everything else
// is copied unchanged.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace kmi
