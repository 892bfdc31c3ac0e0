#pragma once

// Internal to src/json: the members of a JSON-RPC message as parsed
// elements, before any is converted, under the message form's rules. Used
// on the thread that owns the ParsedLine.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/compact_reader.hpp"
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

// The members of the message at the root of a CompactReader tape, by field,
// as the index of their node (0: absent or null). False when a known member
// repeats (the parser decides which one counts) or "jsonrpc" is no string.
bool tape_message_fields(const std::vector<CompactNode>& tape, std::array<uint32_t, kFieldCount>& fields);

// Reads the message form: an object with a "jsonrpc" member and no known
// member twice, or an array of exactly six elements in field order.
bool read_elements(Element root, MessageElements& message);

}  // namespace kmi
