#pragma once

// Every string of a JSON text, read the way the detection rules need when
// the message reader cannot give them a value: a line nested deeper than
// kMaxJsonDepth (which the reader refuses, though an agent's parser may
// read it), and a line in which an object holds a key more than once (a
// value keeps only the last, so the earlier values would go unread). No
// value is built and there is no nesting limit: the text is read twice,
// iteratively, and memory grows with the text only.
//
// Also the paths by which findings name a place in a message
// ("result.tools[2].description", ["a.b"] for a key that is not a plain
// name). Pure functions; callable from any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kmi {

// Appends ".key" (no dot at the start of the path), or ["key"] with JSON
// escaping for a key that is not a plain name, so that a dot or a bracket in
// a key cannot fake a path.
void append_path_key(std::string& where, std::string_view key);
// Appends "[index]".
void append_path_index(std::string& where, size_t index);

// One string of the text.
struct JsonString {
  std::string_view text;   // decoded; an escaped lone surrogate becomes U+FFFD
  std::string_view where;  // its path: a value's own, a key's that of its member
  bool is_key = false;
  // For a string value directly in an object, its member's key; else empty.
  std::string_view member_key;
  // The nearest member on the path whose key its object holds more than
  // once: that key, and which of its values this is (from 1) of how many.
  // Empty and 0 when there is none.
  std::string_view repeated_key;
  size_t occurrence = 0;
  size_t occurrences = 0;
  // Whether the string is in what a parser that keeps the last of a
  // repeated key's values (JavaScript's JSON.parse, Python's json) keeps:
  // every repeated member on its path is the last of its key.
  bool kept = true;
};

// Calls `visit` for every key and string value of `text`, in text order,
// when `text` (surrounded by white space at most) is exactly one JSON value
// of any depth; returns false, calling nothing, when it is not. `text` must
// be UTF-8 (the caller repairs ill-formed bytes first). Linear in the size
// of `text`.
bool for_each_json_string(std::string_view text,
                          const std::function<void(const JsonString&)>& visit);

// " (key \"K\" repeated: value i of n, ...)": what a finding's path gets
// when it passes through a repeated key, saying which value parsers keep.
std::string repeated_key_note(const JsonString& string);

}  // namespace kmi
