// read_tool_call: the one-pass reader's fast path for a tools/call request,
// and the simdjson path for every other line.

#include <optional>
#include <string>
#include <string_view>

#include "json/canonical_params.hpp"
#include "json/capped_text.hpp"
#include "json/compact_reader.hpp"
#include "json/message_elements.hpp"
#include "json/protocol.hpp"
#include "json/simdjson_line.hpp"

namespace kmi {

namespace {
// What the one-pass reader makes of a line as a tool call (defined with the
// reader, below).
enum class CompactVerdict { kDeclined, kCall, kNotCall };
CompactVerdict read_compact_tool_call(std::string_view line, size_t params_limit, std::string& name,
                                      std::string& params);
}  // namespace

bool read_tool_call(std::string_view line, size_t params_limit, ToolCall& call) {
  return read_tool_call(line, params_limit, call.name, call.params);
}

bool read_tool_call(std::string_view line, size_t params_limit, std::string& call_name,
                    std::string& call_params) {
  // Nearly every call comes in the one-pass reader's form, which it reads in
  // a fraction of the parser's time; the parser judges the rest.
  switch (read_compact_tool_call(line, params_limit, call_name, call_params)) {
    case CompactVerdict::kCall: return true;
    case CompactVerdict::kNotCall: return false;
    case CompactVerdict::kDeclined: break;
  }
  const ParsedLine parsed(line);
  MessageElements message;
  if (!parsed.ok() || !read_elements(parsed.root(), message)) return false;
  if (message.method != "tools/call" || !message.params || !message.params->is_object()) {
    return false;
  }
  std::optional<Element> name;
  for (const auto member : object_of(*message.params)) {
    if (member.key == "name") name = member.value;  // a repeated key keeps its last value
  }
  if (!name || !name->is_string()) return false;
  call_name.assign(name->get_string().value_unsafe());
  // Most agents send compact text already: then it is copied as it stands.
  if (const std::optional<std::string_view> text = canonical_params_text(line);
      text && text->size() <= params_limit) {
    call_params.assign(*text);
    return true;
  }
  CappedText params(params_limit, call_params);
  write_element(params, *message.params);
  params.finish();
  return true;
}

std::optional<ToolCall> read_tool_call(std::string_view line, size_t params_limit) {
  ToolCall call;
  if (!read_tool_call(line, params_limit, call)) return std::nullopt;
  return call;
}

namespace {

// read_tool_call on a line that CompactReader takes whole, under
// read_elements' rules: an object with a string "jsonrpc", no known key
// twice, a "method" that is a string or null. kDeclined when the reader
// does not take the line, or its params are too long to copy whole (the
// parser then judges, and cuts them).
CompactVerdict read_compact_tool_call(std::string_view line, size_t params_limit,
                                      std::string& call_name, std::string& call_params) {
  CompactReader reader(line);
  std::array<bool, kFieldCount> seen{};
  bool repeated = false;
  std::optional<std::string_view> jsonrpc;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  std::optional<std::string_view> name;
  auto params_member = [&](std::string_view key) {
    if (key == "name") return reader.value(3, name.emplace());  // the last one counts
    return reader.value(3);
  };
  const bool whole = reader.object(1, [&](std::string_view key) {
    const Field field = field_named(key);
    if (field != kUnknown) {
      repeated = repeated || seen[field];
      seen[field] = true;
    }
    switch (field) {
      case kJsonrpc:
        return reader.value(2, jsonrpc.emplace());
      case kMethod:
        return reader.value(2, method.emplace());
      case kParams: {
        name.reset();
        if (!reader.next_is('{')) return reader.value(2, params.emplace());
        return reader.object(2, params_member, params.emplace());
      }
      default:
        return reader.value(2);
    }
  });
  if (!whole || !reader.at_end()) return CompactVerdict::kDeclined;
  std::string_view text;
  if (repeated || !jsonrpc || !CompactReader::string_contents(*jsonrpc, text)) return CompactVerdict::kNotCall;
  // A method that is neither a string nor null makes the line no message;
  // null is no method. Either way it is no tool call.
  if (!method || !CompactReader::string_contents(*method, text) || text != "tools/call") {
    return CompactVerdict::kNotCall;
  }
  if (!params || (*params)[0] != '{' || !name || !CompactReader::string_contents(*name, text)) {
    return CompactVerdict::kNotCall;
  }
  if (params->size() > params_limit) return CompactVerdict::kDeclined;
  // The reader's form is the compact writer's: the params are copied as sent.
  call_name.assign(text);
  call_params.assign(*params);
  return CompactVerdict::kCall;
}

}  // namespace

}  // namespace kmi
