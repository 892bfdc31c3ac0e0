#pragma once

// A cursor over one line of JSON that reads the values a caller asks for and
// steps over the rest without building them: how the program reads its own
// records, a million of them at the speed of the disk rather than of a JSON
// tree. Every step checks the end, so a line cut short anywhere fails
// instead of reading past it. Structure (brackets, strings, separators) and
// the literal words are checked; the details of number syntax in values
// that are stepped over are not.
//
// Pure functions over caller-owned text; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmi {

// A cursor over one line. Every step checks the end, so a line cut short
// anywhere fails instead of reading past it.
struct Cursor {
  std::string_view text;
  size_t at = 0;

  bool done() const { return at >= text.size(); }
  char peek() const { return at < text.size() ? text[at] : '\0'; }
  // Records are written without white space: one look, almost always.
  void skip_space() {
    if (at < text.size() && static_cast<unsigned char>(text[at]) > ' ') return;
    skip_space_run();
  }
  void skip_space_run() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
      ++at;
    }
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
};

// Reads a string at the cursor (which is on its opening quote). Decodes it
// into `out` when given (a lone surrogate escape reads U+FFFD), otherwise
// only steps over it.
bool read_string(Cursor& cur, std::string* out);

// Reads a member name at the cursor: a view into the line when it has no
// escapes, as record keys never do, or else decoded into `scratch`.
bool read_key(Cursor& cur, std::string& scratch, std::string_view& key);

// Steps over one value that lies `depth` levels deep; past 200 levels it
// fails.
bool skip_value(Cursor& cur, int depth);

// Steps over an object or array in one pass that only pairs its brackets and
// ends its strings (a record's "message", the bulk of most records, which is
// never looked into); any other value as skip_value.
bool skip_message(Cursor& cur);

// A member's value wanted as a string, an unsigned count (at most 19
// digits, no fraction or exponent), a boolean, or an array of strings. A
// value of another type is stepped over and leaves the output as it was
// (empty, absent, false; array items of another type are skipped).
bool read_string_member(Cursor& cur, std::string& out);
bool read_uint_member(Cursor& cur, std::optional<uint64_t>& out);
bool read_bool_member(Cursor& cur, bool& out);
bool read_string_array_member(Cursor& cur, std::vector<std::string>& out);

}  // namespace kmi
