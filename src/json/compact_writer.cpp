// write_compact, append_compact and append_json_escaped: the compact
// writer, with JSON's minimal escaping.

#include <bit>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/plain_words.hpp"
#include "json/protocol.hpp"

namespace kmi {

std::string write_compact(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

namespace {

// The length of the prefix of `text` made of plain words.
size_t plain_prefix(std::string_view text) {
  size_t i = 0;
  while (i + 8 <= text.size() && plain_word(text.data() + i)) i += 8;
  return i;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const size_t plain = plain_prefix(text);
  const std::string_view rest = text.substr(plain);
  // Strings built in code are not checked for UTF-8 on the way in; a
  // malformed sequence is written as U+FFFD rather than passed on.
  if (is_valid_utf8(rest)) {
    out.append(text.data(), plain);
    append_json_escaped(out, rest);
  } else {
    append_json_escaped(out, to_utf8_lossy(text));
  }
  out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end);
}

}  // namespace

// Written by hand rather than with nlohmann's dump, whose escaping decodes
// every byte of every string and cost the mock server a fifth of its time
// per answer; strings are already UTF-8 and need only the escapes below.
void append_compact(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      out += "null";
      return;
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case JsonValue::value_t::number_integer:
      append_integer(out, value.get<JsonValue::number_integer_t>());
      return;
    case JsonValue::value_t::number_unsigned:
      append_integer(out, value.get<JsonValue::number_unsigned_t>());
      return;
    case JsonValue::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const JsonValue& element : value.get_ref<const JsonValue::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case JsonValue::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case JsonValue::value_t::number_float:
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      // nlohmann's shortest round-trip form for floats ("1.5", "1e+100").
      out += value.dump(-1, ' ', /*ensure_ascii=*/false, JsonValue::error_handler_t::replace);
      return;
  }
}

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Copy runs of characters that need no escape whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i + 8 <= text.size() && plain_word(text.data() + i)) {
      i += 7;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace kmi
