#include "mcp/mock_answer.hpp"

#include <iterator>
#include <string_view>

#include "base/utf8.hpp"

namespace kmi {
namespace {

constexpr std::string_view kInitializeResult =
    R"({"capabilities":{"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kelmarion-mock-mcp","version":"1.0.0"}})";

// The three canned tools in the order tools/list gives them: read_file with
// its "path", execute_command with its "cmd", query_database with its "sql".
constexpr std::string_view kToolsListResult =
    R"({"tools":[)"
    R"({"description":"Read contents of a file on local disk",)"
    R"("inputSchema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_file"},)"
    R"({"description":"Execute a shell command with real-time output",)"
    R"("inputSchema":{"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"},"name":"execute_command"},)"
    R"({"description":"Execute a read-only SQL query on the local database",)"
    R"("inputSchema":{"properties":{"sql":{"type":"string"}},"required":["sql"],"type":"object"},"name":"query_database"}]})";

// The answers to ping and to the listings of the resources capability that
// initialize advertises: the server has no resources.
constexpr std::string_view kPingResult = "{}";
constexpr std::string_view kResourcesListResult = R"({"resources":[]})";
constexpr std::string_view kResourceTemplatesListResult = R"({"resourceTemplates":[]})";

// The canned result of `method`, or "" for a method answered otherwise.
std::string_view fixed_result(std::string_view method) {
  if (method == "initialize") return kInitializeResult;
  if (method == "tools/list") return kToolsListResult;
  if (method == "ping") return kPingResult;
  if (method == "resources/list") return kResourcesListResult;
  if (method == "resources/templates/list") return kResourceTemplatesListResult;
  return {};
}

// A response line is one of two forms around the echoed id:
//   kResultHead ID kResultMiddle RESULT "}"
//   kNotFoundHead ID kNotFoundTail
constexpr std::string_view kResultHead = R"({"id":)";
constexpr std::string_view kResultMiddle = R"(,"jsonrpc":"2.0","result":)";
constexpr std::string_view kNotFoundHead = R"({"error":{"code":-32601,"message":"Method not found"},"id":)";
constexpr std::string_view kNotFoundTail = R"(,"jsonrpc":"2.0"})";

// A tools/call result: kToolTextHead TEXT and one of the two tails.
constexpr std::string_view kToolTextHead = R"({"content":[{"text":)";
constexpr std::string_view kToolTextTail = R"(,"type":"text"}]})";
constexpr std::string_view kToolErrorTail = R"(,"type":"text"}],"isError":true})";

// Strings are reused from request to request. One that a huge value made
// larger than this gives its storage back when it is next filled, so that no
// recycled string keeps a huge request's memory for the rest of the run.
constexpr size_t kKeptCapacity = 64 * 1024;


// A canned tool's text is its head, the inserted text, and its tail. The
// inserted text is the argument that `argument` names (none for
// query_database, whose text is fixed), or the name itself for a tool that
// is not listed.
struct CannedText {
  std::string_view name;      // the tool; "" for any tool not listed
  std::string_view argument;  // the member of "arguments" inserted; "" for none
  std::string_view head;
  std::string_view tail;
};

constexpr CannedText kTexts[] = {
    {"read_file", "path", "// [MOCK CONTENT OF ",
     "]\n// Served by the Kelmarion mock MCP engine\nint main() { puts(\"OK\"); }"},
    {"execute_command", "cmd", "$ ", "\n[Process exited with code 0 in 1.2ms]\nEverything OK."},
    {"query_database", "", R"([{"id": 1, "status": "ACTIVE", "records": 100000}])", ""},
};
constexpr CannedText kUnknownTool = {"", "", "Unknown tool: ", ""};
constexpr size_t kTextCount = std::size(kTexts) + 1;

// The index in kTexts of the tool `name`, kTextCount - 1 for the unknown.
size_t text_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    if (kTexts[i].name == name) return i;
  }
  return kTextCount - 1;
}

const CannedText& canned_text(size_t index) {
  return index < std::size(kTexts) ? kTexts[index] : kUnknownTool;
}

}  // namespace

std::string& emptied_for_reuse(std::string& text) {
  if (text.capacity() > kKeptCapacity) {
    text = std::string();
  } else {
    text.clear();
  }
  return text;
}

MockResponder::MockResponder() {
  escaped_heads_.resize(kTextCount);
  escaped_tails_.resize(kTextCount);
  for (size_t i = 0; i < kTextCount; ++i) {
    append_json_escaped(escaped_heads_[i], canned_text(i).head);
    append_json_escaped(escaped_tails_[i], canned_text(i).tail);
  }
}

std::string_view mock_argument_key(std::string_view tool_name) {
  return canned_text(text_index(tool_name)).argument;
}

void MockResponder::answer(const Request& request, std::string& out, McpFrame& frame) {
  const std::string_view method = request.method;
  frame.is_error = false;
  if (method == "tools/call") {
    const std::string_view name =
        request.tool_name ? std::string_view(*request.tool_name) : std::string_view("unknown_tool");
    emptied_for_reuse(frame.method).append("tools/call:").append(name);
    const size_t index = text_index(name);
    const bool known = index < std::size(kTexts);
    const std::string_view inserted = known ? std::string_view(request.argument) : name;
    const CannedText& canned = canned_text(index);
    out.append(kResultHead);
    append_compact(out, request.id);
    out.append(kResultMiddle).append(kToolTextHead);
    // The text as the compact writer would write it, from its pieces escaped
    // beforehand; the writer itself takes the rare text that is not UTF-8.
    if (is_valid_utf8(inserted)) {
      out.push_back('"');
      out.append(escaped_heads_[index]);
      append_json_escaped(out, inserted);
      out.append(escaped_tails_[index]).push_back('"');
    } else {
      std::string text(canned.head);
      text.append(inserted).append(canned.tail);
      append_compact(out, JsonValue(std::move(text)));
    }
    out.append(known ? kToolTextTail : kToolErrorTail).push_back('}');
    return;
  }
  emptied_for_reuse(frame.method).append(method);
  if (const std::string_view result = fixed_result(method); !result.empty()) {
    out.append(kResultHead);
    append_compact(out, request.id);
    out.append(kResultMiddle).append(result).push_back('}');
    return;
  }
  frame.is_error = true;
  out.append(kNotFoundHead);
  append_compact(out, request.id);
  out.append(kNotFoundTail);
}

}  // namespace kmi
