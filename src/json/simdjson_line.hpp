#pragma once

// Internal to src/json: one line read with simdjson's DOM parser, and the
// pieces that walk what it read (the dynamic value of an element, a member
// looked up as a JsonValue would find it). Only src/json/*.cpp include this
// header, so that simdjson stays out of every header other folders see.
//
// Each thread reads with its own parser: a ParsedLine may be made on any
// thread, one at a time per thread, and its elements used on that thread
// while it lives.

#include <optional>
#include <string_view>

#include <simdjson.h>

#include "json/protocol.hpp"

namespace kmi {

// One line parsed into the thread's parser. The root, and every element
// reached from it, is valid until this object is destroyed; only one may
// exist per thread at a time.
class ParsedLine {
 public:
  explicit ParsedLine(std::string_view line);
  ~ParsedLine();

  ParsedLine(const ParsedLine&) = delete;
  ParsedLine& operator=(const ParsedLine&) = delete;

  bool ok() const { return ok_; }
  simdjson::dom::element root() const { return root_; }

 private:
  simdjson::dom::element root_;
  bool ok_ = false;
};

using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;

// The container `element` is, by value: a loop over get_array().value_unsafe()
// would iterate a member of a temporary that is already gone.
inline simdjson::dom::array array_of(Element element) { return element.get_array().value_unsafe(); }
inline simdjson::dom::object object_of(Element element) { return element.get_object().value_unsafe(); }

// The dynamic value of `element`. A repeated key keeps its last value, and
// a non-negative integer is unsigned, as in values built in code.
// Sets `*repeated_key`, when given, if an object holds a key twice.
JsonValue to_value(Element element, bool* repeated_key = nullptr);

// The last member named `key` of `object`, as a JsonValue's find sees it.
std::optional<Element> last_member(Element object, std::string_view key);

}  // namespace kmi
