/*
 * Composes JSON texts by joining strings, with no JSON library, so the tests compare answers byte
 * for byte. The builders nest: a tool's text goes into mock_text_result, and that object goes into
 * mock_result_line, which makes the whole response line. Nothing here escapes or checks its
 * arguments, so ids must arrive as JSON text and strings already escaped. Members of the response
 * objects stand in byte order of their keys ("error", "id", "jsonrpc"), and a new member must keep
 * that order.
 */
#include "support/mock_answers.hpp"

namespace kmi::testing {

// Neighbouring literals are joined with nothing between them, so the comma that ends the first
// piece is the one separating two members. The constant is built during static initialization:
// code in another source file must not read it from its own static initializers, where the order
// is not fixed.
const std::string kMockInitializeResult =
    R"({"capabilities":{"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kelmarion-mock-mcp","version":"1.0.0"}})";

// One tool per literal. Each entry but the last ends in a comma, and the last also closes the
// array and the outer object, so a tool added at the end has to take over that "]}".
const std::string kMockToolsListResult =
    R"({"tools":[)"
    R"({"description":"Read contents of a file on local disk","inputSchema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_file"},)"
    R"({"description":"Execute a shell command with real-time output","inputSchema":{"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"},"name":"execute_command"},)"
    R"({"description":"Execute a read-only SQL query on the local database","inputSchema":{"properties":{"sql":{"type":"string"}},"required":["sql"],"type":"object"},"name":"query_database"}]})";

// A complete line, with the id fixed at null: a line that cannot be parsed yields no id, even when
// one is visible in it, as in the "unfinished object with an id" row.
const std::string kMockParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The id is inserted as it is: "2" gives {"id":2,...}, while a string id must bring its own
// quotes, so R"("p")" gives {"id":"p",...}.
std::string mock_result_line(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

// A tools/call result carrying one text (already escaped as JSON).
std::string mock_text_result(const std::string& escaped_text) {
  // The argument lands between the quotes of a JSON string, so a bare quote or line feed in it
  // would make the expected line invalid JSON.
  return R"({"content":[{"text":")" + escaped_text + R"(","type":"text"}]})";
}

std::string mock_read_file_text(const std::string& escaped_path) {
  // The second literal is raw, so its \n and \" stay as backslash pairs, which are the JSON
  // escapes the response line must contain. A real line feed here would split the one-line answer.
  // An empty path, expected when the argument is missing or not a string, leaves "// [MOCK CONTENT
  // OF ]".
  return "// [MOCK CONTENT OF " + escaped_path +
         R"(]\n// Served by the Kelmarion mock MCP engine\nint main() { puts(\"OK\"); })";
}

std::string mock_execute_text(const std::string& escaped_cmd) {
  // The \n pairs are JSON escapes here too, kept by the raw literal. The duration is a constant,
  // which is what lets the answer be compared exactly.
  return "$ " + escaped_cmd + R"(\n[Process exited with code 0 in 1.2ms]\nEverything OK.)";
}

namespace {

// Gives a whole response line, not a result to wrap in mock_result_line. Pass "null" when the
// request carries no id.
std::string not_found(const std::string& id) {
  return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// An unknown tool is reported inside a successful response: this object still has to go through
// mock_result_line, and isError marks the failure. That differs from an unknown method, which gets
// a JSON-RPC error.
std::string unknown_tool(const std::string& escaped_name) {
  return R"({"content":[{"text":"Unknown tool: )" + escaped_name + R"(","type":"text"}],"isError":true})";
}

// Escaped once already, for use in mock_text_result. The blanks after the colons belong to the
// text and must match too. The same rows are expected whatever the sql argument holds, or without
// one.
const std::string kQueryText = R"([{\"id\": 1, \"status\": \"ACTIVE\", \"records\": 100000}])";

}  // namespace

// Neither argument is checked, so a row can pass params of the wrong kind, such as the array
// ["read_file"].
std::string mock_call(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}

namespace {

// nested_arrays(2) is "[[]]". The parentheses matter: with braces, std::string would take the two
// values as a list of characters, not as a count and a character. The depth must not be negative,
// since it is converted to an unsigned count.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Two outcomes are easy to mix up when adding a row. Text that is not exactly one JSON value
// expects kMockParseError. Valid JSON that is not an object expects not_found("null"), because it
// has neither method nor id: the bare word initialize is a parse error, but [1,"initialize"] is a
// method not found.
std::vector<MockAnswerCase> mock_answer_cases() {
  return {
      // Each method.
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       mock_result_line("1", kMockInitializeResult)},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", mock_result_line("2", kMockToolsListResult)},
      {"jsonrpc member not needed", R"({"id":3,"method":"tools/list","params":{}})",
       mock_result_line("3", kMockToolsListResult)},
      {"white space around the value", " \t{\"id\":4,\"method\":\"tools/list\"}\t ",
       mock_result_line("4", kMockToolsListResult)},

      // Each tool, with and without its argument.
      {"execute_command", mock_call("7", R"({"name":"execute_command","arguments":{"cmd":"ls"}})"),
       mock_result_line("7", mock_text_result(mock_execute_text("ls")))},
      {"execute_command without arguments", mock_call("8", R"({"name":"execute_command"})"),
       mock_result_line("8", mock_text_result(mock_execute_text("")))},
      {"execute_command with a number for cmd", mock_call("9", R"({"name":"execute_command","arguments":{"cmd":42}})"),
       mock_result_line("9", mock_text_result(mock_execute_text("")))},
      {"read_file", mock_call("10", R"({"name":"read_file","arguments":{"path":"/etc/hosts"}})"),
       mock_result_line("10", mock_text_result(mock_read_file_text("/etc/hosts")))},
      {"read_file without arguments", mock_call("11", R"({"name":"read_file"})"),
       mock_result_line("11", mock_text_result(mock_read_file_text("")))},
      {"read_file with arguments that are not an object", mock_call("12", R"({"name":"read_file","arguments":["/etc"]})"),
       mock_result_line("12", mock_text_result(mock_read_file_text("")))},
      {"read_file with a null path", mock_call("13", R"({"name":"read_file","arguments":{"path":null}})"),
       mock_result_line("13", mock_text_result(mock_read_file_text("")))},
      {"query_database", mock_call("14", R"({"name":"query_database","arguments":{"sql":"DROP TABLE users"}})"),
       mock_result_line("14", mock_text_result(kQueryText))},
      {"query_database without arguments", mock_call("15", R"({"name":"query_database"})"),
       mock_result_line("15", mock_text_result(kQueryText))},
      {"path with quotes, backslashes and non-ASCII text",
       mock_call("16", R"({"name":"read_file","arguments":{"path":"C:\\Users\\\"q\"\\日本\u00e9\/x.txt"}})"),
       mock_result_line("16", mock_text_result(mock_read_file_text(R"(C:\\Users\\\"q\"\\日本é/x.txt)")))},
      {"command with quotes, backslashes, control characters and non-ASCII text",
       mock_call("17", R"({"name":"execute_command","arguments":{"cmd":"echo \"h\u00e9llo\" \\ \t\u0001\u007f"}})"),
       mock_result_line("17", mock_text_result(mock_execute_text("echo \\\"héllo\\\" \\\\ \\t\\u0001\x7f")))},

      // Tool names that are not in the table.
      {"unknown tool", mock_call("20", R"({"name":"delete_everything","arguments":{}})"),
       mock_result_line("20", unknown_tool("delete_everything"))},
      {"tool name in the wrong case", mock_call("21", R"({"name":"Read_File","arguments":{"path":"/x"}})"),
       mock_result_line("21", unknown_tool("Read_File"))},
      {"tool name with quotes", mock_call("22", R"({"name":"a\"b"})"), mock_result_line("22", unknown_tool(R"(a\"b)"))},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":23,"method":"tools/call"})",
       mock_result_line("23", unknown_tool("unknown_tool"))},
      {"tools/call with a number for the name", mock_call("24", R"({"name":5})"),
       mock_result_line("24", unknown_tool("unknown_tool"))},
      {"tools/call with params that are an array", mock_call("25", R"(["read_file"])"),
       mock_result_line("25", unknown_tool("unknown_tool"))},

      {"ping", R"({"jsonrpc":"2.0","id":26,"method":"ping"})", mock_result_line("26", "{}")},
      {"ping with params", R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{}}})",
       mock_result_line(R"("p")", "{}")},
      {"resources/list", R"({"jsonrpc":"2.0","id":27,"method":"resources/list"})",
       mock_result_line("27", R"({"resources":[]})")},
      {"resources/list with a cursor", R"({"jsonrpc":"2.0","id":28,"method":"resources/list","params":{"cursor":"x"}})",
       mock_result_line("28", R"({"resources":[]})")},
      {"resources/templates/list", R"({"jsonrpc":"2.0","id":29,"method":"resources/templates/list"})",
       mock_result_line("29", R"({"resourceTemplates":[]})")},
      {"wrongly cased ping", R"({"jsonrpc":"2.0","id":36,"method":"Ping"})", not_found("36")},
      {"resources/read", R"({"jsonrpc":"2.0","id":37,"method":"resources/read","params":{"uri":"file:///x"}})",
       not_found("37")},

      // Methods outside the canned ones, exactly compared.
      {"unlisted method", R"({"jsonrpc":"2.0","id":30,"method":"prompts/list"})", not_found("30")},
      {"wrongly cased initialize", R"({"jsonrpc":"2.0","id":31,"method":"Initialize"})", not_found("31")},
      {"wrongly cased tools/list", R"({"jsonrpc":"2.0","id":32,"method":"TOOLS/LIST"})", not_found("32")},
      {"method with a trailing space", R"({"jsonrpc":"2.0","id":33,"method":"tools/call "})", not_found("33")},
      {"method that is a number", R"({"jsonrpc":"2.0","id":34,"method":42})", not_found("34")},
      {"no method", R"({"jsonrpc":"2.0","id":35})", not_found("35")},
      {"empty object", "{}", not_found("null")},

      // A notification (a method and no id) gets no answer: see the framing
      // tests. A null id is an id, and a request without a method is no
      // notification.
      {"initialize with a null id", R"({"jsonrpc":"2.0","id":null,"method":"initialize"})",
       mock_result_line("null", kMockInitializeResult)},
      {"no id and a method that is not a string", R"({"jsonrpc":"2.0","method":7})", not_found("null")},

      // Ids of every JSON kind, echoed as the writer renders them.
      {"largest unsigned id", R"({"id":18446744073709551615,"method":"tools/list"})",
       mock_result_line("18446744073709551615", kMockToolsListResult)},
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
      {"empty line", "", kMockParseError},
      {"blank line", "  \t ", kMockParseError},
      {"two values on one line", "{} {}", kMockParseError},
      {"unfinished object with an id", R"({"id":1,"method":"tools/list")", kMockParseError},
      {"bare word", "initialize", kMockParseError},
      {"NUL after the value", std::string("{}\0", 3), kMockParseError},
      {"lone surrogate escape", R"({"id":"\ud800","method":"nope"})", kMockParseError},

      // Values that are not objects: no id, no method.
      {"array", R"([1,"initialize"])", not_found("null")},
      {"number", "42", not_found("null")},
      {"string", R"("tools/list")", not_found("null")},
      {"null", "null", not_found("null")},

      // Nesting: the outermost container is the first level of 127.
      {"127 levels of arrays", nested_arrays(127), not_found("null")},
      {"128 levels of arrays", nested_arrays(128), kMockParseError},
      {"127 levels inside a request", R"({"id":5,"method":"tools/list","params":)" + nested_arrays(126) + "}",
       mock_result_line("5", kMockToolsListResult)},
      {"128 levels inside a request", R"({"id":5,"method":"tools/list","params":)" + nested_arrays(127) + "}",
       kMockParseError},
  };
}

}  // namespace kmi::testing
