#include "protocol.hpp"

namespace kmi {

std::optional<JsonRpcMessage> read_message(std::string_view) { return std::nullopt; }

std::optional<JsonValue> read_value(std::string_view) { return std::nullopt; }

std::string write_compact(const JsonValue& value) { return value.dump(); }

void append_compact(std::string& out, const JsonValue& value) { out += value.dump(); }

void append_json_escaped(std::string& out, std::string_view text) {
  const std::string quoted = JsonValue(std::string(text)).dump();
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace kmi
