/*
 * Builds the pieces of a JSON record line by appending to the caller's string, which is never
 * cleared here. Members begin with a comma, so they must follow an earlier member or be placed
 * after one later. Only values are escaped; keys go in as given.
 */
#include "trace/record_format.hpp"

#include <fmt/format.h>

#include "json/protocol.hpp"

namespace kmi {

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::kToServer:
      return "to_server";
    case Direction::kToAgent:
      return "to_agent";
    case Direction::kStderr:
      // Shares the return after the switch, which also covers a value outside the enumerators.
      break;
  }
  return "stderr";
}

std::string_view message_dir_and_kind(Direction direction, std::string_view kind) {
  // Written with every message: one copy rather than four appends and two
  // escapes.
  static constexpr std::string_view kToServer[] = {R"(,"dir":"to_server","kind":"request")",
                                                   R"(,"dir":"to_server","kind":"notification")",
                                                   R"(,"dir":"to_server","kind":"response")"};
  static constexpr std::string_view kToAgent[] = {R"(,"dir":"to_agent","kind":"request")",
                                                  R"(,"dir":"to_agent","kind":"notification")",
                                                  R"(,"dir":"to_agent","kind":"response")"};
  // Any kind but the first two counts as a response, and any direction but kToServer as to_agent,
  // so stderr lines must be kept away by the caller.
  const size_t index = kind == "request" ? 0 : kind == "notification" ? 1 : 2;
  return direction == Direction::kToServer ? kToServer[index] : kToAgent[index];
}

void append_number(std::string& out, uint64_t value) {
  // Its length known without a search.
  const fmt::format_int text(value);
  // The digits live in `text`, so they are copied out before it goes.
  out.append(text.data(), text.size());
}

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  append_json_escaped(out, value);
  out += '"';
}

void append_number_member(std::string& out, std::string_view key, uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  append_number(out, value);
}

// Writes no key: prepare_line puts ,"alerts": in front first. An empty list gives [].
void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    append_json_escaped(out, items[i]);
    out += '"';
  }
  out += ']';
}

}  // namespace kmi
