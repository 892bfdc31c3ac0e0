#include "json/message_elements.hpp"

#include <array>
#include <cstddef>

namespace kmi {

Field field_named(std::string_view name) {
  // By length first: every message's members come through here.
  switch (name.size()) {
    case 2:
      return name == "id" ? kId : kUnknown;
    case 5:
      return name == "error" ? kError : kUnknown;
    case 6:
      if (name == "method") return kMethod;
      if (name == "params") return kParams;
      if (name == "result") return kResult;
      return kUnknown;
    case 7:
      return name == "jsonrpc" ? kJsonrpc : kUnknown;
    default:
      return kUnknown;
  }
}

namespace {

// Stores `value` as `field` under the type rules: jsonrpc a string, method a
// string or null.
bool store(MessageElements& message, Field field, Element value) {
  const bool null = value.is_null();
  auto assign = [&](std::optional<Element>& slot) {
    if (null) {
      slot.reset();
    } else {
      slot = value;
    }
    return true;
  };
  switch (field) {
    case kJsonrpc:
      return value.get_string().get(message.jsonrpc) == simdjson::SUCCESS;
    case kMethod:
      if (null) return true;
      if (!value.is_string()) return false;
      message.method = value.get_string().value_unsafe();
      return true;
    case kId:
      return assign(message.id);
    case kParams:
      return assign(message.params);
    case kResult:
      return assign(message.result);
    case kError:
      return assign(message.error);
    case kFieldCount:
    case kUnknown:
      return true;
  }
  return true;
}

}  // namespace

// Reads the message form: an object with a "jsonrpc" member and no known
// member twice, or an array of exactly six elements in field order.
bool read_elements(Element root, MessageElements& message) {
  if (root.is_array()) {
    size_t position = 0;
    for (Element element : array_of(root)) {
      if (position == kFieldCount) return false;
      if (!store(message, static_cast<Field>(position++), element)) return false;
    }
    return position == kFieldCount;
  }
  if (!root.is_object()) return false;
  std::array<bool, kFieldCount> seen{};
  for (const auto member : object_of(root)) {
    const Field field = field_named(member.key);
    if (field == kUnknown) continue;
    if (seen[field]) return false;  // a known key given twice
    seen[field] = true;
    if (!store(message, field, member.value)) return false;
  }
  return seen[kJsonrpc];
}

bool tape_message_fields(const std::vector<CompactNode>& tape, std::array<uint32_t, kFieldCount>& fields) {
  fields.fill(0);
  for (uint32_t child = tape[0].first; child != 0; child = tape[child].next) {
    const Field field = field_named(tape[child].key);
    if (field == kUnknown) continue;
    if (fields[field] != 0) return false;
    fields[field] = child;
  }
  std::string_view jsonrpc;
  if (fields[kJsonrpc] == 0 || !CompactReader::string_contents(tape[fields[kJsonrpc]].text, jsonrpc)) return false;
  for (uint32_t& field : fields) {
    if (field != 0 && tape[field].text == "null") field = 0;
  }
  return true;
}

}  // namespace kmi
