#include "mock_server.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/line_io.hpp"
#include "platform/uuid.hpp"
#include "protocol.hpp"

namespace kmi {
namespace {

// Standard input and output are descriptors 0 and 1 on every system we serve.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;

constexpr std::string_view kParseErrorResponse =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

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

// The member `key` of `value` when it is a string, else `fallback`.
std::string string_member(const JsonValue& value, const char* key, std::string_view fallback) {
  if (value.is_object()) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string()) return found->get_ref<const std::string&>();
  }
  return std::string(fallback);
}

// The member `key` of `value`, moved out; null when absent or not an object.
JsonValue take_member(JsonValue& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  if (found == value.end()) return nullptr;
  return std::move(*found);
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

JsonValue text_content(std::string text) {
  return JsonValue::array({{{"text", std::move(text)}, {"type", "text"}}});
}

// The result of tools/call of `name` with `arguments` (any JSON value).
JsonValue tool_call_result(const std::string& name, const JsonValue& arguments) {
  if (name == "query_database") {
    return {{"content", text_content(R"([{"id": 1, "status": "ACTIVE", "records": 100000}])")}};
  }
  if (name == "read_file") {
    std::string text = "// [MOCK CONTENT OF ";
    text += string_member(arguments, "path", "");
    text += "]\n// Served by the Kelmarion mock MCP engine\nint main() { puts(\"OK\"); }";
    return {{"content", text_content(std::move(text))}};
  }
  if (name == "execute_command") {
    std::string text = "$ ";
    text += string_member(arguments, "cmd", "");
    text += "\n[Process exited with code 0 in 1.2ms]\nEverything OK.";
    return {{"content", text_content(std::move(text))}};
  }
  return {{"content", text_content("Unknown tool: " + name)}, {"isError", true}};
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

Answer answer(JsonValue request) {
  JsonValue id = take_member(request, "id");
  const std::string method = string_member(request, "method", "");
  JsonValue params = take_member(request, "params");

  Answer answer;
  JsonValue response = {{"id", std::move(id)}, {"jsonrpc", "2.0"}};
  if (method == "initialize") {
    response["result"] = initialize_result();
    answer.frame.method = method;
  } else if (method == "tools/list") {
    response["result"] = tools_list_result();
    answer.frame.method = method;
  } else if (method == "tools/call") {
    const std::string name = string_member(params, "name", "unknown_tool");
    const JsonValue no_arguments;
    const JsonValue* arguments = &no_arguments;
    if (params.is_object()) {
      const auto found = params.find("arguments");
      if (found != params.end()) arguments = &*found;
    }
    response["result"] = tool_call_result(name, *arguments);
    answer.frame.method = "tools/call:" + name;
  } else {
    response["error"] = {{"code", -32601}, {"message", "Method not found"}};
    answer.frame.method = method;
    answer.frame.is_error = true;
  }
  answer.frame.params = std::move(params);
  answer.response = std::move(response);
  return answer;
}

}  // namespace

Status serve_mock(int input_fd, int output_fd, FrameRingBuffer& ring) {
  LineReader reader(input_fd);
  LineWriter writer(output_fd);
  std::string line;
  std::string text;
  // The end of the input, a failed read and a line that is not UTF-8 all end
  // the loop the same way: quietly, with success.
  while (reader.next(line) == LineReader::Result::kLine) {
    const MonotonicClock::time_point start = MonotonicClock::now();
    std::optional<JsonValue> request = read_value(line);
    if (!request) {
      if (Status status = writer.write_line(kParseErrorResponse); !status.ok()) return status;
      continue;
    }
    Answer answered = answer(std::move(*request));
    answered.frame.latency_us = elapsed_us(start, MonotonicClock::now());

    answered.frame.id = "MOCK-" + new_uuid_upper();
    answered.frame.timestamp = utc_timestamp_now();
    text = write_compact(answered.response);
    answered.frame.result = std::move(answered.response);
    ring.push(std::move(answered.frame));

    if (Status status = writer.write_line(text); !status.ok()) return status;
  }
  return Status::success();
}

Status run_mock_server(std::shared_ptr<FrameRingBuffer> ring) {
  return serve_mock(kStandardInput, kStandardOutput, *ring);
}

}  // namespace kmi
