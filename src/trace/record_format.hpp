#pragma once

// The small pieces a record line is made of (record.hpp gives the format),
// shared by the writer and its helpers, which write parts of the same lines.
// Free functions of their arguments only: callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trace/record.hpp"

namespace kmi {

// "to_server", "to_agent" or "stderr".
std::string_view direction_name(Direction direction);

// The members ,"dir":D,"kind":K of a message of `kind` ("request",
// "notification" or "response") travelling in `direction` (to the server
// or to the agent), as one text.
std::string_view message_dir_and_kind(Direction direction, std::string_view kind);

// Appends the decimal text of `value`.
void append_number(std::string& out, uint64_t value);

// Appends ,"key":"value" with the value escaped.
void append_string_member(std::string& out, std::string_view key, std::string_view value);

// Appends ,"key":value.
void append_number_member(std::string& out, std::string_view key, uint64_t value);

// Appends ["a","b",...] with each item escaped.
void append_string_array(std::string& out, const std::vector<std::string>& items);

}  // namespace kmi
