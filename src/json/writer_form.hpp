#pragma once

// Texts already in the compact writer's form: a JSON object that the
// program wrote itself (a recorded message, written with its members sorted)
// can be used as it stands, without being read into a value and written
// again. Pure functions; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kmi {

// One member of an object in the writer's form: its key (the text between
// its quotes, which holds no escape), its value's text, and which member's
// object it is in (0 for the outermost object, else 1 + that member's index).
struct FormMember {
  std::string_view key;
  std::string_view value;
  uint32_t parent = 0;
};

// Whether `text` is one JSON object exactly as append_compact writes the
// value that read_value reads from it, judged in one pass without building
// the value. Certain means: no white space outside strings; every object's
// keys free of escapes and in strictly ascending byte order (so none
// repeats); strings of well-formed UTF-8 whose only escapes are the
// writer's own (\" \\ \b \t \n \f \r, and \u00xx in lower case for the
// other bytes below 0x20); numbers only integers of at most 18 digits
// without a leading zero (never "-0"); nesting within kMaxJsonDepth. False
// says only that it is not certain (the text may still be valid JSON).
// When true, `members` holds the object's own members in order, each
// followed by the members of its value when that is an object (two levels).
bool read_writer_form(std::string_view text, std::vector<FormMember>& members);

// The member `key` of the object that `parent` names among `members` (as
// FormMember::parent does: 0 for the outermost); nullptr when it has none.
const FormMember* form_member(const std::vector<FormMember>& members, uint32_t parent,
                              std::string_view key);

// The end of the compact JSON value that starts at `at` in `text` (the
// compact writer's output: no white space, strings escaped): one past its
// last byte, or for a number or a literal the separator or bracket that
// ends it. npos when it does not end within the text.
size_t compact_value_end(std::string_view text, size_t at);

}  // namespace kmi
