// The built program's `mock` subcommand over real pipes: request lines in,
// exact response lines out, nothing on standard error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::run_program;
using testing::RunOptions;
using testing::RunResult;

const std::string kInitializeResult =
    R"({"capabilities":{"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kelmarion-mock-mcp","version":"1.0.0"}})";

const std::string kToolsListResult =
    R"({"tools":[)"
    R"({"description":"Read contents of a file on local disk","inputSchema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_file"},)"
    R"({"description":"Execute a shell command with real-time output","inputSchema":{"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"},"name":"execute_command"},)"
    R"({"description":"Execute a read-only SQL query on the local database","inputSchema":{"properties":{"sql":{"type":"string"}},"required":["sql"],"type":"object"},"name":"query_database"}]})";

const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

std::string result_line(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

std::string not_found(const std::string& id) {
  return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// A tools/call result carrying one text (already escaped as JSON).
std::string text_result(const std::string& escaped_text) {
  return R"({"content":[{"text":")" + escaped_text + R"(","type":"text"}]})";
}

std::string unknown_tool(const std::string& escaped_name) {
  return R"({"content":[{"text":"Unknown tool: )" + escaped_name + R"(","type":"text"}],"isError":true})";
}

std::string read_file_text(const std::string& escaped_path) {
  return "// [MOCK CONTENT OF " + escaped_path +
         R"(]\n// Served by the Kelmarion mock MCP engine\nint main() { puts(\"OK\"); })";
}

std::string execute_text(const std::string& escaped_cmd) {
  return "$ " + escaped_cmd + R"(\n[Process exited with code 0 in 1.2ms]\nEverything OK.)";
}

const std::string kQueryText = R"([{\"id\": 1, \"status\": \"ACTIVE\", \"records\": 100000}])";

std::string call(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct LineCase {
  const char* name;
  std::string input;     // one request line, without its line feed
  std::string expected;  // the one response line, without its line feed
};

std::vector<LineCase> line_cases() {
  return {
      // Each method.
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       result_line("1", kInitializeResult)},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", result_line("2", kToolsListResult)},
      {"jsonrpc member not needed", R"({"id":3,"method":"tools/list","params":{}})",
       result_line("3", kToolsListResult)},
      {"white space around the value", " \t{\"id\":4,\"method\":\"tools/list\"}\t ",
       result_line("4", kToolsListResult)},

      // Each tool, with and without its argument.
      {"execute_command", call("7", R"({"name":"execute_command","arguments":{"cmd":"ls"}})"),
       result_line("7", text_result(execute_text("ls")))},
      {"execute_command without arguments", call("8", R"({"name":"execute_command"})"),
       result_line("8", text_result(execute_text("")))},
      {"execute_command with a number for cmd", call("9", R"({"name":"execute_command","arguments":{"cmd":42}})"),
       result_line("9", text_result(execute_text("")))},
      {"read_file", call("10", R"({"name":"read_file","arguments":{"path":"/etc/hosts"}})"),
       result_line("10", text_result(read_file_text("/etc/hosts")))},
      {"read_file without arguments", call("11", R"({"name":"read_file"})"),
       result_line("11", text_result(read_file_text("")))},
      {"read_file with arguments that are not an object", call("12", R"({"name":"read_file","arguments":["/etc"]})"),
       result_line("12", text_result(read_file_text("")))},
      {"read_file with a null path", call("13", R"({"name":"read_file","arguments":{"path":null}})"),
       result_line("13", text_result(read_file_text("")))},
      {"query_database", call("14", R"({"name":"query_database","arguments":{"sql":"DROP TABLE users"}})"),
       result_line("14", text_result(kQueryText))},
      {"query_database without arguments", call("15", R"({"name":"query_database"})"),
       result_line("15", text_result(kQueryText))},
      {"path with quotes, backslashes and non-ASCII text",
       call("16", R"({"name":"read_file","arguments":{"path":"C:\\Users\\\"q\"\\日本\u00e9\/x.txt"}})"),
       result_line("16", text_result(read_file_text(R"(C:\\Users\\\"q\"\\日本é/x.txt)")))},
      {"command with quotes, backslashes, control characters and non-ASCII text",
       call("17", R"({"name":"execute_command","arguments":{"cmd":"echo \"h\u00e9llo\" \\ \t\u0001\u007f"}})"),
       result_line("17", text_result(execute_text("echo \\\"héllo\\\" \\\\ \\t\\u0001\x7f")))},

      // Tool names that are not in the table.
      {"unknown tool", call("20", R"({"name":"delete_everything","arguments":{}})"),
       result_line("20", unknown_tool("delete_everything"))},
      {"tool name in the wrong case", call("21", R"({"name":"Read_File","arguments":{"path":"/x"}})"),
       result_line("21", unknown_tool("Read_File"))},
      {"tool name with quotes", call("22", R"({"name":"a\"b"})"), result_line("22", unknown_tool(R"(a\"b)"))},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":23,"method":"tools/call"})",
       result_line("23", unknown_tool("unknown_tool"))},
      {"tools/call with a number for the name", call("24", R"({"name":5})"),
       result_line("24", unknown_tool("unknown_tool"))},
      {"tools/call with params that are an array", call("25", R"(["read_file"])"),
       result_line("25", unknown_tool("unknown_tool"))},

      // Methods outside the three, exactly compared.
      {"unlisted method", R"({"jsonrpc":"2.0","id":30,"method":"resources/list"})", not_found("30")},
      {"wrongly cased initialize", R"({"jsonrpc":"2.0","id":31,"method":"Initialize"})", not_found("31")},
      {"wrongly cased tools/list", R"({"jsonrpc":"2.0","id":32,"method":"TOOLS/LIST"})", not_found("32")},
      {"method with a trailing space", R"({"jsonrpc":"2.0","id":33,"method":"tools/call "})", not_found("33")},
      {"method that is a number", R"({"jsonrpc":"2.0","id":34,"method":42})", not_found("34")},
      {"no method", R"({"jsonrpc":"2.0","id":35})", not_found("35")},
      {"empty object", "{}", not_found("null")},

      // Notifications are answered too, with id null.
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", not_found("null")},
      {"initialize without id", R"({"jsonrpc":"2.0","method":"initialize"})", result_line("null", kInitializeResult)},

      // Ids of every JSON kind, echoed as the writer renders them.
      {"largest unsigned id", R"({"id":18446744073709551615,"method":"tools/list"})",
       result_line("18446744073709551615", kToolsListResult)},
      {"negative id", R"({"id":-9223372036854775808,"method":"nope"})", not_found("-9223372036854775808")},
      {"zero id", R"({"id":0,"method":"nope"})", not_found("0")},
      {"fractional id", R"({"id":1.5,"method":"nope"})", not_found("1.5")},
      {"string id with quotes and control characters",
       R"({"id":"a\"b\\c\/\u0001\u001f\b\f\n\r\t\u00e9€","method":"nope"})",
       not_found(R"("a\"b\\c/\u0001\u001f\b\f\n\r\té€")")},
      {"true id", R"({"id":true,"method":"nope"})", not_found("true")},
      {"false id", R"({"id":false,"method":"nope"})", not_found("false")},
      {"null id", R"({"id":null,"method":"nope"})", not_found("null")},
      {"array id", R"({"id":[3,"x",null],"method":"nope"})", not_found(R"([3,"x",null])")},
      {"object id with unsorted keys", R"({"id":{"z":1,"a":{"d":[],"c":{}},"B":2},"method":"nope"})",
       not_found(R"({"B":2,"a":{"c":{},"d":[]},"z":1})")},

      // Lines that are not one JSON value.
      {"empty line", "", kParseError},
      {"blank line", "  \t ", kParseError},
      {"two values on one line", "{} {}", kParseError},
      {"unfinished object with an id", R"({"id":1,"method":"tools/list")", kParseError},
      {"bare word", "initialize", kParseError},
      {"NUL after the value", std::string("{}\0", 3), kParseError},
      {"lone surrogate escape", R"({"id":"\ud800","method":"nope"})", kParseError},

      // Values that are not objects: no id, no method.
      {"array", R"([1,"initialize"])", not_found("null")},
      {"number", "42", not_found("null")},
      {"string", R"("tools/list")", not_found("null")},
      {"null", "null", not_found("null")},

      // Nesting: the outermost container is the first level of 127.
      {"127 levels of arrays", nested_arrays(127), not_found("null")},
      {"128 levels of arrays", nested_arrays(128), kParseError},
      {"127 levels inside a request", R"({"id":5,"method":"tools/list","params":)" + nested_arrays(126) + "}",
       result_line("5", kToolsListResult)},
      {"128 levels inside a request", R"({"id":5,"method":"tools/list","params":)" + nested_arrays(127) + "}",
       kParseError},
  };
}

RunResult run_mock(std::string input, bool stdout_reader_gone = false) {
  RunOptions options;
  options.stdin_bytes = std::move(input);
  options.stdout_reader_gone = stdout_reader_gone;
  return run_program({"mock"}, options);
}

void expect_clean_exit(const RunResult& result) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
}

TEST(MockE2eTest, AnswersEachLine) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    const RunResult result = run_mock(c.input + "\n");
    EXPECT_EQ(result.out, c.expected + "\n");
    expect_clean_exit(result);
  }
}

TEST(MockE2eTest, AnswersEveryLineInOrderInOneRun) {
  std::string input, expected;
  for (const LineCase& c : line_cases()) {
    input += c.input + "\n";
    expected += c.expected + "\n";
  }
  const RunResult result = run_mock(input);
  EXPECT_EQ(result.out, expected);
  expect_clean_exit(result);
}

struct StreamCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(MockE2eTest, LineFraming) {
  const std::string list = R"({"id":1,"method":"tools/list"})";
  const std::string init = R"({"id":2,"method":"initialize"})";
  const std::string list_answer = result_line("1", kToolsListResult) + "\n";
  const std::string init_answer = result_line("2", kInitializeResult) + "\n";
  const std::vector<StreamCase> cases = {
      {"empty input", "", ""},
      {"CR LF", list + "\r\n" + init + "\r\n", list_answer + init_answer},
      {"last line without a line feed", list + "\n" + init, list_answer + init_answer},
      {"last line of CR alone", list + "\n\r", list_answer + kParseError + "\n"},
      {"empty lines between requests", "\n" + list + "\n\n", kParseError + "\n" + list_answer + kParseError + "\n"},
      {"invalid UTF-8 ends the input", list + "\n{\"id\":9,\"method\":\"\xFF\"}\n" + init + "\n", list_answer},
      {"invalid UTF-8 outside any string", list + "\n\xC0\xAF\n" + init + "\n", list_answer},
      {"invalid UTF-8 at once", "\xFE\n" + init + "\n", ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run_mock(c.input);
    EXPECT_EQ(result.out, c.expected);
    expect_clean_exit(result);
  }
}

TEST(MockE2eTest, ManyRequestsLongerThanAnyBuffer) {
  std::string input, expected;
  for (int i = 0; i < 2000; ++i) {
    input += R"({"id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"execute_command","arguments":{"cmd":")" +
             std::string(i % 300, 'x') + "\"}}}\n";
    expected += result_line(std::to_string(i), text_result(execute_text(std::string(i % 300, 'x')))) + "\n";
  }
  const std::string long_path(200000, 'p');
  input += call("\"long\"", R"({"name":"read_file","arguments":{"path":")" + long_path + "\"}}") + "\n";
  expected += result_line("\"long\"", text_result(read_file_text(long_path))) + "\n";
  const RunResult result = run_mock(input);
  EXPECT_TRUE(result.out == expected);
  EXPECT_EQ(result.out.size(), expected.size());
  expect_clean_exit(result);
}

TEST(MockE2eTest, ClosedStandardOutputIsAnError) {
  for (const std::string& input : {std::string(R"({"id":1,"method":"tools/list"})"), std::string()}) {
    SCOPED_TRACE(input.empty() ? "parse error answer" : "tools/list answer");
    const RunResult result = run_mock(input + "\n", /*stdout_reader_gone=*/true);
    EXPECT_EQ(result.err, "Error: Broken pipe (os error 32)\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
  }
}

TEST(MockE2eTest, ClosedStandardOutputIsHarmlessWithNothingToAnswer) {
  const RunResult result = run_mock("", /*stdout_reader_gone=*/true);
  expect_clean_exit(result);
}

}  // namespace
}  // namespace kmi
