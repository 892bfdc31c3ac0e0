#include "mock_server.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/line_io.hpp"
#include "platform/os.hpp"
#include "platform/uuid.hpp"
#include "protocol.hpp"

namespace kmi {
namespace {

constexpr std::string_view kParseErrorResponse =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The answer to a line longer than kMaxLineBytes, which is never read whole.
constexpr std::string_view kOverLongResponse =
    R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})";

// Answers collected before they must be written.
constexpr size_t kMaxPendingBytes = 64 * 1024;

struct CannedTool {
  const char* name;
  const char* description;
  const char* argument;  // the one required string property
};

// In the order tools/list gives them.
constexpr CannedTool kTools[] = {
    {"read_file", "Read contents of a file on local disk", "path"},
    {"execute_command", "Execute a shell command with real-time output", "cmd"},
    {"query_database", "Execute a read-only SQL query on the local database", "sql"},
};

// The member `key` of `value` when it is a string, else `fallback`. The view
// lives as long as `value` is unchanged.
std::string_view string_member(const JsonValue& value, const char* key, std::string_view fallback) {
  if (value.is_object()) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string()) return found->get_ref<const std::string&>();
  }
  return fallback;
}

// Adds the member `key` to `object`, which does not hold it yet. Cheaper than
// nlohmann's initializer lists, which copy every value they hold.
void put(JsonValue& object, const char* key, JsonValue value) {
  object.get_ref<JsonValue::object_t&>().emplace(key, std::move(value));
}

JsonValue initialize_result() {
  return {
      {"capabilities",
       {{"resources", {{"listChanged", false}, {"subscribe", false}}},
        {"tools", {{"listChanged", false}}}}},
      {"protocolVersion", "2024-11-05"},
      {"serverInfo", {{"name", "kelmarion-mock-mcp"}, {"version", "1.0.0"}}},
  };
}

JsonValue tools_list_result() {
  JsonValue tools = JsonValue::array();
  for (const CannedTool& tool : kTools) {
    tools.push_back({
        {"description", tool.description},
        {"inputSchema",
         {{"properties", {{tool.argument, {{"type", "string"}}}}},
          {"required", JsonValue::array({tool.argument})},
          {"type", "object"}}},
        {"name", tool.name},
    });
  }
  return {{"tools", std::move(tools)}};
}

// {"content":[{"text":TEXT,"type":"text"}]}, with "isError":true for a tool
// that does not exist.
JsonValue text_result(std::string text, bool is_error) {
  JsonValue item = JsonValue::object();
  put(item, "text", std::move(text));
  put(item, "type", "text");
  JsonValue content = JsonValue::array();
  content.get_ref<JsonValue::array_t&>().push_back(std::move(item));
  JsonValue result = JsonValue::object();
  put(result, "content", std::move(content));
  if (is_error) put(result, "isError", true);
  return result;
}

// The result of tools/call of `name` with `arguments` (any JSON value).
JsonValue tool_call_result(std::string_view name, const JsonValue& arguments) {
  std::string text;
  if (name == "query_database") {
    text = R"([{"id": 1, "status": "ACTIVE", "records": 100000}])";
  } else if (name == "read_file") {
    text = "// [MOCK CONTENT OF ";
    text += string_member(arguments, "path", "");
    text += "]\n// Served by the Kelmarion mock MCP engine\nint main() { puts(\"OK\"); }";
  } else if (name == "execute_command") {
    text = "$ ";
    text += string_member(arguments, "cmd", "");
    text += "\n[Process exited with code 0 in 1.2ms]\nEverything OK.";
  } else {
    text = "Unknown tool: ";
    text += name;
    return text_result(std::move(text), /*is_error=*/true);
  }
  return text_result(std::move(text), /*is_error=*/false);
}

// Microseconds from `start` to `end`, wrapping at 2^32; 0 unless `end` is
// later.
uint32_t elapsed_us(MonotonicClock::time_point start, MonotonicClock::time_point end) {
  if (end <= start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(us));
}

// What answering one parsed request produced: the frame to record (its
// result still empty) and the whole response.
struct Answer {
  McpFrame frame;
  JsonValue response;
};

Answer answer(Request request) {
  // The two fixed results are built once and copied, a copy being much
  // cheaper than building them anew.
  static const JsonValue kInitializeResult = initialize_result();
  static const JsonValue kToolsListResult = tools_list_result();

  const std::string_view method = request.method;
  Answer answer;
  JsonValue response = JsonValue::object();
  put(response, "id", std::move(request.id));
  put(response, "jsonrpc", "2.0");
  if (method == "initialize") {
    put(response, "result", kInitializeResult);
    answer.frame.method = method;
  } else if (method == "tools/list") {
    put(response, "result", kToolsListResult);
    answer.frame.method = method;
  } else if (method == "tools/call") {
    const std::string_view name =
        request.tool_name ? std::string_view(*request.tool_name) : std::string_view("unknown_tool");
    put(response, "result", tool_call_result(name, request.arguments));
    answer.frame.method = "tools/call:";
    answer.frame.method += name;
  } else {
    JsonValue error = JsonValue::object();
    put(error, "code", -32601);
    put(error, "message", "Method not found");
    put(response, "error", std::move(error));
    answer.frame.method = method;
    answer.frame.is_error = true;
  }
  answer.frame.params = std::move(request.params);
  answer.response = std::move(response);
  return answer;
}

}  // namespace

Status serve_mock(NativeHandle input, NativeHandle output, FrameRingBuffer& ring,
                  size_t max_line) {
  LineBatchReader reader(input, max_line);
  LineWriter writer(output);
  std::vector<LineBatchReader::Piece> pieces;
  // The answers to one read's lines. They go out before the next read, so a
  // peer never waits for an answer while the server waits for the peer; a
  // peer that sends many lines at once gets their answers in few writes.
  std::string pending;
  // The end of the input and a failed read both end the loop quietly, with
  // success.
  while (reader.next(pieces) == LineBatchReader::Result::kBatch) {
    for (const LineBatchReader::Piece& piece : pieces) {
      if (piece.over_long) {
        // Discarded as it comes; answered once, at its end.
        if (piece.ends_line) {
          pending += kOverLongResponse;
          pending += '\n';
        }
        continue;
      }
      const MonotonicClock::time_point start = MonotonicClock::now();
      std::optional<Request> request = read_request(piece.text, kMaxFrameParamsBytes);
      if (!request) {
        pending += kParseErrorResponse;
      } else if (request->has_method && !request->has_id) {
        continue;  // a notification: never answered
      } else {
        Answer answered = answer(std::move(*request));
        answered.frame.latency_us = elapsed_us(start, MonotonicClock::now());
        answered.frame.id = "MOCK-" + new_uuid_upper();
        answered.frame.timestamp = utc_timestamp_now();
        append_compact(pending, answered.response);
        answered.frame.result = std::move(answered.response);
        ring.push(std::move(answered.frame));
      }
      pending += '\n';
      if (pending.size() >= kMaxPendingBytes) {
        if (Status status = writer.write_lines(pending); !status.ok()) return status;
        pending.clear();
      }
    }
    if (Status status = writer.write_lines(pending); !status.ok()) return status;
    pending.clear();
  }
  return Status::success();
}

Status run_mock_server(std::shared_ptr<FrameRingBuffer> ring) {
  return serve_mock(standard_input(), standard_output(), *ring);
}

}  // namespace kmi
