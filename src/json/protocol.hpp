#pragma once

// JSON-RPC 2.0 lines: reading one line into a typed message or a dynamic
// value, and writing dynamic values compactly.
//
// JsonValue keeps object keys unique and in ascending byte order, integers as
// exact unsigned or signed 64-bit values, and writes strings with JSON's
// minimal escaping (non-ASCII text stays UTF-8). Every function here is pure
// and may be called from any thread.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Every reader here parses the line once, validating all of it. Beyond the
// JSON grammar they also fail a line holding a raw NUL byte anywhere, one
// starting with a byte order mark, and a number too large for a 64-bit float
// (1e400), which JSON values here cannot hold. An integer beyond 64 bits is
// read as the nearest float. Each thread reuses its own parser, so the
// readers may run on many threads at once.
std::optional<JsonValue> read_value(std::string_view line);

// The same, and sets `repeated_key` (never clears it) when some object of
// the line holds a key more than once, so that the value read leaves out
// the earlier values.
std::optional<JsonValue> read_value(std::string_view line, bool& repeated_key);

// Of the value read_value would build, only the part at `path`: each step
// names a member of an object (the last one, where a key is repeated).
// Nothing when the line is not one JSON value or the path leads nowhere
// (a member missing, or a step into something that is not an object).
std::optional<JsonValue> read_value_at(std::string_view line,
                                       std::initializer_list<std::string_view> path);
// The same, and sets `repeated_key` (never clears it) when an object inside
// the part at `path` holds a key more than once.
std::optional<JsonValue> read_value_at(std::string_view line,
                                       std::initializer_list<std::string_view> path,
                                       bool& repeated_key);

// A tools/call request as a recorded frame keeps it.
struct ToolCall {
  std::string name;    // params.name
  std::string params;  // compact text, cut as by `params_limit` below
};

// Reads `line` as read_message does and returns the call when it is a
// tools/call request whose params is an object with a string "name" (a
// repeated "name" keeps its last value). Only the name and the compact
// text of params are built. That text keeps the members in the order sent;
// when it is longer than `params_limit` bytes it is cut at a UTF-8 boundary
// at or before the limit and "…[truncated N bytes]" is appended, N being the
// bytes cut.
std::optional<ToolCall> read_tool_call(std::string_view line, size_t params_limit);

// The same into `call`, whose strings keep their storage from one call to
// the next; returns whether `line` is such a call (when not, `call` holds
// nothing of use).
bool read_tool_call(std::string_view line, size_t params_limit, ToolCall& call);

// The same into `name` and `params`, for a caller that keeps them elsewhere
// (a recorded frame's own strings) and must not move them in and out.
bool read_tool_call(std::string_view line, size_t params_limit, std::string& name,
                    std::string& params);

// A line read as a request to answer: any JSON value, of which only what an
// answer and its frame need is built. A repeated key keeps its last value;
// members of a value that is not an object are absent.
struct Request {
  JsonValue id;                          // null when absent
  std::string method;                    // empty when absent or not a string
  std::string params;                    // compact text as read_tool_call cuts it; empty when absent
  std::optional<std::string> tool_name;  // params.name when params is an object and it a string
  std::string argument;                  // the one argument kept (see read_request); else empty
  bool has_id = false;                   // the object has an "id" member
  bool has_method = false;               // ... and a "method" member that is a string
};

// Names the member of params.arguments that a request to the tool
// `tool_name` ("" when the request names none) is answered from; "" for none.
using ArgumentKey = std::string_view (*)(std::string_view tool_name);

// Reads `line` under read_value's rules into `request`, reusing the storage
// that it already holds. Of params.arguments only the member that
// `argument_key` names is kept, as `argument`, and only when it is a string.
// Returns false when the line is not one JSON value; `request` is then left
// as it was.
bool read_request(std::string_view line, size_t params_limit, ArgumentKey argument_key,
                  Request& request);

// A value of a line that the one-pass reader read (json/compact_reader.hpp).
struct CompactNode;

// Changes what read_message_outline writes: the traffic record's redaction.
// Called on the reading thread only.
class CompactRewriter {
 public:
  virtual ~CompactRewriter() = default;
  // The string that stands for the whole value of a member named `key`
  // whose value is not null, or an empty view to write the value itself.
  virtual std::string_view member_replacement(std::string_view key) const = 0;
  // Appends the contents of a string value or of an object's key (valid
  // UTF-8), rewritten as it sees fit and escaped as append_json_escaped
  // does, without quotes.
  virtual void append_string(std::string& out, std::string_view text) const = 0;
  // Whether this rewriter may change anything of `json`: a value, or an
  // object's member (key, colon and value), in compact form with no escape
  // in it. False lets the writer copy it as it stands.
  virtual bool may_change(std::string_view json) const {
    (void)json;
    return true;
  }
};

// What the traffic record needs to know of a message.
struct MessageOutline {
  std::string id;                     // the id's compact text; empty when absent
  std::optional<std::string> method;  // as in JsonRpcMessage
  bool has_result = false;
  bool has_error = false;
  bool is_error_result = false;  // result is an object whose "isError" is true
  std::string tool;              // params.name of a tools/call request; empty when none
};

// Reads `line` as read_message does. When it is a message, fills `outline`
// and appends to `out` the compact text of the line's value, exactly what
// append_compact(out, *read_value(line)) writes, with every member value and
// string passed through `rewriter` when one is given (as redact_value would
// change the value first). Returns false, leaving `out` as it was, when
// read_message would fail. The line is parsed once and no value is built, so
// that recording a busy session costs little; a repeated key keeps its last
// value wherever read_value's would.
bool read_message_outline(std::string_view line, const CompactRewriter* rewriter,
                          MessageOutline& outline, std::string& out);

// The parts of a request that replay's match key is made of, read in one
// pass without building a value. A CompactRequestReader belongs to one
// thread; what it read stays valid until it reads again, or the line goes.
class CompactRequestReader {
 public:
  CompactRequestReader();
  ~CompactRequestReader();
  CompactRequestReader(const CompactRequestReader&) = delete;
  CompactRequestReader& operator=(const CompactRequestReader&) = delete;

  // Reads `line` when it is a request in the one-pass reader's form (a
  // string jsonrpc, a string method, an id that is neither null nor an
  // object or array, no result or error) in which no key anywhere is
  // "_meta". False when it is no such request or the reader declines it
  // (the parser then reads it).
  bool read(std::string_view line);

  std::string_view method() const { return method_; }  // within the line
  // params.name of a tools/call request, within the line; empty when none.
  std::string_view tool() const { return tool_; }
  // The id's compact text and params' text, as they stand in the line
  // (params empty when absent or null).
  std::string_view id() const { return id_; }
  std::string_view params() const { return params_; }
  // Whether a member's key sorts after "params".
  bool member_after_params() const { return member_after_params_; }

  // Appends params' compact text as read_message_outline writes that part
  // of the message (members sorted; strings and members passed through
  // `rewriter` when one is given). False, leaving `out` as it was, when an
  // object in it holds a key twice (the parser then decides which counts).
  bool write_params(const CompactRewriter* rewriter, std::string& out) const;

 private:
  std::vector<CompactNode> tape_;
  uint32_t params_node_ = 0;
  std::string_view method_;
  std::string_view tool_;
  std::string_view id_;
  std::string_view params_;
  bool member_after_params_ = false;
};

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
