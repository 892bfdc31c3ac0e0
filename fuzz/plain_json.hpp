#pragma once

// A second, deliberately plain JSON reader for the fuzz targets, built on
// nlohmann's SAX parser rather than the program's simdjson reader, so that
// any drift of the fast reader from the rules it promises shows up as a
// disagreement. It applies the program's extra rules on top of the JSON
// grammar: no raw NUL anywhere, no leading byte order mark, nesting at most
// kMaxJsonDepth deep, a float beyond the double range refused (nlohmann
// refuses it as well), an integer beyond 64 bits read as the nearest double
// (nlohmann's own fallback), a repeated key keeping its last value.
//
// It also notes what the message form needs and a built value forgets: a
// known member given twice at the top level, and whether every object's keys
// came in strictly ascending byte order (the compact writer's promise).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/protocol.hpp"

namespace kmi::fuzz {

struct PlainRead {
  std::optional<JsonValue> value;      // nothing when the text is refused
  bool duplicate_known_key = false;    // at the top level of an object root
  bool keys_ascending = true;          // in every object, as the text has them
};

class PlainSax : public nlohmann::json_sax<JsonValue> {
 public:
  explicit PlainSax(PlainRead& out) : out_(out) {}

  bool null() override { return add(JsonValue(nullptr)); }
  bool boolean(bool v) override { return add(JsonValue(v)); }
  bool number_integer(number_integer_t v) override { return add(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(JsonValue(v)); }
  bool string(string_t& v) override { return add(JsonValue(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& k) override {
    Level& level = stack_.back();
    if (level.has_key && !(level.last_key < k)) out_.keys_ascending = false;
    if (stack_.size() == 1) {
      static const char* const kKnown[] = {"jsonrpc", "id", "method", "params", "result", "error"};
      for (const char* known : kKnown) {
        if (k == known && level.value->contains(k)) out_.duplicate_known_key = true;
      }
    }
    level.last_key = k;
    level.has_key = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  JsonValue root;

 private:
  struct Level {
    JsonValue* value;
    std::string last_key;
    bool has_key = false;
  };

  // Places `v` where the parser stands: the root, the next array element,
  // or the value of the key just read.
  JsonValue* place(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Level& level = stack_.back();
    if (level.value->is_array()) {
      level.value->push_back(std::move(v));
      return &level.value->back();
    }
    JsonValue& slot = (*level.value)[level.last_key];
    slot = std::move(v);  // a repeated key keeps its last value
    return &slot;
  }
  bool add(JsonValue v) {
    place(std::move(v));
    return true;
  }
  bool open(JsonValue container) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) return false;
    stack_.push_back({place(std::move(container))});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  PlainRead& out_;
  std::vector<Level> stack_;
};

inline PlainRead plain_read(std::string_view text) {
  PlainRead out;
  if (text.find('\0') != std::string_view::npos) return out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return out;
  PlainSax sax(out);
  // strict: nothing but white space after the one value.
  if (!JsonValue::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true)) {
    return out;
  }
  out.value = std::move(sax.root);
  return out;
}

// The UTF-8 sequence that starts at text[i]: the length its first byte
// announces (0 for a byte no sequence starts with) and how many of its bytes
// are well-formed (no overlong forms, surrogates or values past U+10FFFF),
// checked byte by byte. Whole when the two are equal and not 0.
struct Utf8Step {
  size_t length = 0;
  size_t good = 0;
  bool whole() const { return length != 0 && good == length; }
};

inline Utf8Step utf8_step(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  Utf8Step step;
  unsigned char low = 0x80, high = 0xBF;
  if (b < 0x80) step.length = 1;
  else if (b >= 0xC2 && b <= 0xDF) step.length = 2;
  else if (b == 0xE0) step.length = 3, low = 0xA0;
  else if (b == 0xED) step.length = 3, high = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) step.length = 3;
  else if (b == 0xF0) step.length = 4, low = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) step.length = 4;
  else if (b == 0xF4) step.length = 4, high = 0x8F;
  else return step;
  step.good = 1;
  while (step.good < step.length && i + step.good < text.size()) {
    const auto c = static_cast<unsigned char>(text[i + step.good]);
    if (c < (step.good == 1 ? low : 0x80) || c > (step.good == 1 ? high : 0xBF)) break;
    ++step.good;
  }
  return step;
}

inline bool plain_utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (!step.whole()) return false;
    i += step.length;
  }
  return true;
}

// Every string in `value`, keys included, depth first.
inline void collect_strings(const JsonValue& value, std::vector<const std::string*>& out) {
  if (value.is_string()) {
    out.push_back(&value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    // Keys are text of the record too.
    for (auto member = value.begin(); member != value.end(); ++member) {
      out.push_back(&member.key());
      collect_strings(*member, out);
    }
  } else if (value.is_array()) {
    for (const JsonValue& child : value) collect_strings(child, out);
  }
}

}  // namespace kmi::fuzz
