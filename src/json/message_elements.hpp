#pragma once

// Internal to src/json: the members of a JSON-RPC message as parsed
// elements, before any is converted, under the message form's rules. Used
// on the thread that owns the ParsedLine.

#include <optional>
#include <string_view>

#include "json/simdjson_line.hpp"

namespace kmi {

// The members of a message as elements, before any is converted. Optional
// members are absent both when missing and when null.
struct MessageElements {
  std::string_view jsonrpc;
  std::optional<Element> id;
  std::optional<std::string_view> method;
  std::optional<Element> params;
  std::optional<Element> result;
  std::optional<Element> error;
};

enum Field { kJsonrpc, kId, kMethod, kParams, kResult, kError, kFieldCount, kUnknown };

// The field a member key names; kUnknown for any other key.
Field field_named(std::string_view name);

// Reads the message form: an object with a "jsonrpc" member and no known
// member twice, or an array of exactly six elements in field order.
bool read_elements(Element root, MessageElements& message);

}  // namespace kmi
