#include "mock_answer.hpp"

#include <iterator>
#include <string_view>

#include "utf8.hpp"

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

// `text` emptied for filling anew.
std::string& emptied(std::string& text) {
  if (text.capacity() > kKeptCapacity) {
    text = std::string();
  } else {
    text.clear();
  }
  return text;
}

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

// Makes `into` equal to `from`, keeping the storage of every string, array
// and object in `into` whose place and kind `from` shares. Objects with the
// same keys and arrays of the same length are updated member by member;
// anything else is replaced by a copy.
void assign_reusing(JsonValue& into, const JsonValue& from) {
  if (into.type() == from.type()) {
    switch (from.type()) {
      case JsonValue::value_t::string:
        emptied(into.get_ref<std::string&>()).append(from.get_ref<const std::string&>());
        return;
      case JsonValue::value_t::object: {
        // One pass: should a key differ part way, the copy below replaces
        // whatever the pass has already assigned.
        JsonValue::object_t& to = into.get_ref<JsonValue::object_t&>();
        const JsonValue::object_t& source = from.get_ref<const JsonValue::object_t&>();
        if (to.size() != source.size()) break;
        auto target = to.begin();
        bool same_keys = true;
        for (const auto& member : source) {
          if (target->first != member.first) {
            same_keys = false;
            break;
          }
          assign_reusing((target++)->second, member.second);
        }
        if (same_keys) return;
        break;
      }
      case JsonValue::value_t::array: {
        JsonValue::array_t& to = into.get_ref<JsonValue::array_t&>();
        const JsonValue::array_t& source = from.get_ref<const JsonValue::array_t&>();
        if (to.size() == source.size()) {
          for (size_t i = 0; i < source.size(); ++i) assign_reusing(to[i], source[i]);
          return;
        }
        break;
      }
      default:
        break;
    }
  }
  into = from;
}

JsonValue parse_fixed(const std::string& text) {
  std::optional<JsonValue> value = read_value(text);
  return value ? std::move(*value) : JsonValue();
}

}  // namespace

MockResponder::MockResponder() {
  const std::string null_id = "null";
  auto result_model = [&](std::string_view result, Model& model) {
    std::string text(kResultHead);
    text.append(null_id).append(kResultMiddle).append(result).push_back('}');
    model.tree = parse_fixed(text);
    model.id = &model.tree["id"];
  };
  result_model(kInitializeResult, initialize_);
  result_model(kToolsListResult, tools_list_);
  auto tool_model = [&](std::string_view tail, Model& model) {
    std::string result(kToolTextHead);
    result.append(R"("")").append(tail);
    result_model(result, model);
    model.text = &model.tree["result"]["content"][0]["text"];
  };
  tool_model(kToolTextTail, tool_text_);
  tool_model(kToolErrorTail, tool_error_);
  std::string text(kNotFoundHead);
  text.append(null_id).append(kNotFoundTail);
  not_found_.tree = parse_fixed(text);
  not_found_.id = &not_found_.tree["id"];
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
    emptied(frame.method).append("tools/call:").append(name);
    const size_t index = text_index(name);
    const bool known = index < std::size(kTexts);
    const std::string_view inserted = known ? std::string_view(request.argument) : name;
    Model& model = known ? tool_text_ : tool_error_;
    const CannedText& canned = canned_text(index);
    emptied(model.text->get_ref<std::string&>()).append(canned.head).append(inserted).append(canned.tail);
    assign_reusing(*model.id, request.id);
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
      append_compact(out, *model.text);
    }
    out.append(known ? kToolTextTail : kToolErrorTail).push_back('}');
    last_ = &model;
    return;
  }
  emptied(frame.method).append(method);
  if (method == "initialize" || method == "tools/list") {
    Model& model = method == "initialize" ? initialize_ : tools_list_;
    assign_reusing(*model.id, request.id);
    out.append(kResultHead);
    append_compact(out, request.id);
    out.append(kResultMiddle).append(method == "initialize" ? kInitializeResult : kToolsListResult).push_back('}');
    last_ = &model;
    return;
  }
  frame.is_error = true;
  assign_reusing(*not_found_.id, request.id);
  out.append(kNotFoundHead);
  append_compact(out, request.id);
  out.append(kNotFoundTail);
  last_ = &not_found_;
}

void MockResponder::copy_response(std::optional<JsonValue>& result) const {
  if (result) {
    assign_reusing(*result, last_->tree);
  } else {
    result.emplace(last_->tree);
  }
}

}  // namespace kmi
