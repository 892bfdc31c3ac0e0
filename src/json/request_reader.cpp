// read_request: the one-pass reader's fast path for a request to answer,
// and the simdjson path for every other line.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/capped_text.hpp"
#include "json/compact_reader.hpp"
#include "json/protocol.hpp"
#include "json/simdjson_line.hpp"

namespace kmi {
namespace {

// The value of an id read by CompactReader, for the kinds kept without
// parsing: null, an integer (unsigned when not negative, as the parser
// keeps it) and a string. False for any other.
bool compact_id(std::string_view text, JsonValue& id) {
  // The id is judged by its text alone; one that cannot be kept this way leaves `id` as it was,
  // which lets the caller still decline the line.
  std::string_view contents;
  if (CompactReader::string_contents(text, contents)) {
    if (id.is_string()) {
      // Assigning into the string already held lets a reused Request keep its buffer; get_ref
      // needs the is_string check above, since it throws on another type.
      id.get_ref<std::string&>().assign(contents);
    } else {
      id = std::string(contents);
    }
    return true;
  }
  if (text == "null") {
    id = nullptr;
    return true;
  }
  if (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) {
    int64_t number = 0;
    // The result needs no overflow check: 18 digits reach at most 999999999999999999, well inside
    // int64_t. "7" is then stored as unsigned 7 and "-7" as signed -7, the same types to_value
    // gives on the parser path.
    std::from_chars(text.data(), text.data() + text.size(), number);  // at most 18 digits
    if (number >= 0) {
      id = static_cast<uint64_t>(number);
    } else {
      id = number;
    }
    return true;
  }
  // true, false, arrays and objects end here, and the parser path builds their value instead.
  return false;
}

// Fills `request` from a line that CompactReader takes whole, whose params
// text fits `params_limit`; false, leaving `request` untouched, otherwise.
bool read_compact_request(std::string_view line, size_t params_limit, ArgumentKey argument_key,
                          Request& request) {
  CompactReader reader(line);
  std::optional<std::string_view> id;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
  bool params_object = false;
  // The members of params, when it is an object, are noted as it is read.
  auto params_member = [&](std::string_view key) {
    // emplace() makes a fresh view for the reader to fill, so a repeated key drops the earlier
    // text and the optional also records that the key was seen.
    if (key == "name") return reader.value(3, name.emplace());
    if (key == "arguments") return reader.value(3, arguments.emplace());
    return reader.value(3);
  };
  // A repeated key keeps its last value.
  const bool whole = reader.object(1, [&](std::string_view key) {
    if (key == "id") return reader.value(2, id.emplace());
    if (key == "method") return reader.value(2, method.emplace());
    if (key != "params") return reader.value(2);
    // A repeated params starts afresh.
    name.reset();
    arguments.reset();
    params_object = reader.next_is('{');
    // Params of another kind, such as an array, still have their text kept, but yield no tool name
    // or argument.
    if (!params_object) return reader.value(2, params.emplace());
    return reader.object(2, params_member, params.emplace());
  });
  if (!whole || !reader.at_end()) return false;
  std::string_view tool_name;
  const bool has_tool_name = name && CompactReader::string_contents(*name, tool_name);
  // Without a string name the lookup gets an empty view; an empty result means that no argument is
  // wanted.
  const std::string_view argument_name = argument_key(tool_name);
  std::optional<std::string_view> argument;
  if (!argument_name.empty() && arguments && (*arguments)[0] == '{') {
    // This text already passed the first read, so the result of the second is not checked. Depth 3
    // matches its place in the line: message 1, params 2, arguments 3.
    CompactReader arguments_reader(*arguments);
    arguments_reader.object(3, [&](std::string_view key) {
      if (key == argument_name) return arguments_reader.value(4, argument.emplace());
      return arguments_reader.value(4);
    });
  }
  // The size check and compact_id both come before any other field is written, because a refusal
  // must leave `request` unchanged for the parser path.
  if (params && params->size() > params_limit) return false;
  JsonValue& id_value = request.id;
  if (id) {
    if (!compact_id(*id, id_value)) return false;
  } else {
    id_value = nullptr;
  }
  // Tells a missing id from "id":null, as both leave a null value in `request.id`.
  request.has_id = id.has_value();
  std::string_view method_name;
  request.has_method = method && CompactReader::string_contents(*method, method_name);
  request.method.assign(method_name);
  if (params) {
    // The views point into `line`, so the request takes copies that outlive it.
    request.params.assign(*params);
  } else {
    request.params.clear();
  }
  if (has_tool_name) {
    request.tool_name.emplace(tool_name);
  } else {
    request.tool_name.reset();
  }
  std::string_view argument_text;
  if (params_object && argument && CompactReader::string_contents(*argument, argument_text)) {
    request.argument.assign(argument_text);
  } else {
    request.argument.clear();
  }
  return true;
}

void clear_request(Request& request) {
  request.id = nullptr;
  request.method.clear();
  request.params.clear();
  request.tool_name.reset();
  request.argument.clear();
  request.has_id = false;
  request.has_method = false;
}

}  // namespace

bool read_request(std::string_view line, size_t params_limit, ArgumentKey argument_key,
                  Request& request) {
  if (read_compact_request(line, params_limit, argument_key, request)) return true;
  const ParsedLine parsed(line);
  if (!parsed.ok()) return false;
  // The code below sets only what it finds, so values left from an earlier line must go first.
  // This waits until the parse succeeds, so a failed line changes nothing.
  clear_request(request);
  // Valid JSON that is no object, such as [1], still counts as read: the caller gets true with
  // has_id and has_method false.
  if (!parsed.root().is_object()) return true;
  // A repeated key keeps its last value.
  std::optional<Element> id;
  std::optional<Element> method;
  std::optional<Element> params;
  for (const auto member : object_of(parsed.root())) {
    if (member.key == "id") {
      id = member.value;
    } else if (member.key == "method") {
      method = member.value;
    } else if (member.key == "params") {
      params = member.value;
    }
  }
  request.has_id = id.has_value();
  request.has_method = method && method->is_string();
  if (id) request.id = to_value(*id);
  if (request.has_method) request.method.assign(method->get_string().value_unsafe());
  if (params) {
    // Params over the limit arrive here from the fast path too. The name and argument below come
    // from the parsed elements, not from this capped text, so the cap does not shorten them.
    CappedText text(params_limit, request.params);
    write_element(text, *params);
    text.finish();
    if (params->is_object()) {
      std::optional<Element> name;
      std::optional<Element> arguments;
      for (const auto member : object_of(*params)) {
        if (member.key == "name") {
          name = member.value;
        } else if (member.key == "arguments") {
          arguments = member.value;
        }
      }
      if (name && name->is_string()) request.tool_name.emplace(name->get_string().value_unsafe());
      const std::string_view key =
          argument_key(request.tool_name ? std::string_view(*request.tool_name) : std::string_view());
      if (!key.empty() && arguments && arguments->is_object()) {
        std::optional<Element> argument;
        for (const auto member : object_of(*arguments)) {
          if (member.key == key) argument = member.value;
        }
        // An argument that is absent or not a string leaves the empty text set by clear_request.
        if (argument && argument->is_string()) request.argument.assign(argument->get_string().value_unsafe());
      }
    }
  }
  return true;
}

}  // namespace kmi
