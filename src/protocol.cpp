#include "protocol.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "utf8.hpp"

namespace kmi {
namespace {

// nlohmann's lexer takes a NUL byte for the end of its input, so "{}\0junk"
// would read as "{}". A raw NUL is never valid JSON (not white space, and not
// allowed unescaped inside a string), so such a line fails before reading.
//
// A leading UTF-8 byte order mark is skipped by nlohmann's lexer; a line is
// text between line feeds, where the mark is just a character that no JSON
// value may start with, so it fails as well.
bool has_bytes_json_never_allows(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return true;
  return line.size() >= 3 && line[0] == '\xEF' && line[1] == '\xBB' && line[2] == '\xBF';
}

// Builds one dynamic value from SAX events, enforcing the nesting limit.
// Duplicate keys in a dynamic object keep the last value, as objects hold
// unique keys.
class ValueBuilder {
 public:
  // Starts a new value; the builder must be idle (no container open).
  void reset() {
    root_ = JsonValue();
    stack_.clear();
    pending_ = nullptr;
  }

  // Containers currently open in this builder.
  size_t depth() const { return stack_.size(); }
  JsonValue take() { return std::move(root_); }

  void add_scalar(JsonValue&& value) { *slot() = std::move(value); }

  void open(JsonValue&& empty_container) {
    JsonValue* container = slot();
    *container = std::move(empty_container);
    stack_.push_back(container);
  }

  void close() { stack_.pop_back(); }

  void key(std::string& name) {
    // std::map keeps references to its elements valid as it grows.
    pending_ = &(*stack_.back())[std::move(name)];
  }

 private:
  // Where the next value goes: the root, the member named by the last key,
  // or a new array element. An array's elements are only appended while it is
  // the innermost open container, so pointers into it stay valid.
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<JsonValue::array_t&>().emplace_back();
      return &top.get_ref<JsonValue::array_t&>().back();
    }
    return pending_;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  JsonValue* pending_ = nullptr;
};

// Overflowing numbers (1e400) come out of the lexer as infinities, which
// JSON cannot express; they fail the read rather than turning into null.
bool finite(double value) { return std::isfinite(value); }

// SAX handler for read_value.
class ValueHandler {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  ValueHandler() { builder_.reset(); }
  JsonValue take() { return builder_.take(); }

  bool null() { return scalar(JsonValue()); }
  bool boolean(bool value) { return scalar(JsonValue(value)); }
  bool number_integer(number_integer_t value) { return scalar(JsonValue(value)); }
  bool number_unsigned(number_unsigned_t value) { return scalar(JsonValue(value)); }
  bool number_float(number_float_t value, const string_t&) {
    return finite(value) && scalar(JsonValue(value));
  }
  bool string(string_t& value) { return scalar(JsonValue(std::move(value))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool key(string_t& name) {
    builder_.key(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const JsonValue::exception&) { return false; }

 private:
  bool scalar(JsonValue&& value) {
    builder_.add_scalar(std::move(value));
    return true;
  }
  bool open(JsonValue&& container) {
    if (builder_.depth() >= static_cast<size_t>(kMaxJsonDepth)) return false;
    builder_.open(std::move(container));
    return true;
  }
  bool close() {
    builder_.close();
    return true;
  }

  ValueBuilder builder_;
};

// SAX handler for read_message. The outermost container (depth 1) is the
// message; each of its members or elements names one field. A field's value
// that is itself a container is captured into a dynamic value (or, for an
// unknown key, only counted) until its container closes again.
class MessageHandler {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  // Whether the whole line made a message; call after a successful parse.
  bool complete() const {
    if (top_is_array_) return elements_ == kFieldCount;
    return seen_[kJsonrpc];
  }
  JsonRpcMessage take() { return std::move(message_); }

  bool null() { return scalar(JsonValue()); }
  bool boolean(bool value) { return scalar(JsonValue(value)); }
  bool number_integer(number_integer_t value) { return scalar(JsonValue(value)); }
  bool number_unsigned(number_unsigned_t value) { return scalar(JsonValue(value)); }
  bool number_float(number_float_t value, const string_t&) {
    return finite(value) && scalar(JsonValue(value));
  }
  bool string(string_t& value) { return scalar(JsonValue(std::move(value))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JsonValue::object(), /*is_array=*/false); }
  bool start_array(std::size_t) { return open(JsonValue::array(), /*is_array=*/true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (depth_ > 1) {
      if (capturing_) builder_.key(name);
      return true;
    }
    field_ = field_named(name);
    if (field_ == kUnknown) return true;
    if (seen_[field_]) return false;  // a known key given twice
    seen_[field_] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const JsonValue::exception&) { return false; }

 private:
  enum Field { kJsonrpc, kId, kMethod, kParams, kResult, kError, kFieldCount, kUnknown };

  static Field field_named(std::string_view name) {
    static constexpr std::array<std::string_view, kFieldCount> kNames = {
        "jsonrpc", "id", "method", "params", "result", "error"};
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return static_cast<Field>(i);
    }
    return kUnknown;
  }

  // In the array form the field follows from the element's position.
  bool begin_element() {
    if (!top_is_array_) return true;
    if (elements_ == kFieldCount) return false;  // more than six elements
    field_ = static_cast<Field>(elements_++);
    return true;
  }

  bool scalar(JsonValue&& value) {
    if (depth_ == 0) return false;  // a message is an object or an array
    if (depth_ > 1) {
      if (capturing_) builder_.add_scalar(std::move(value));
      return true;
    }
    return begin_element() && store(std::move(value));
  }

  bool open(JsonValue&& container, bool is_array) {
    if (depth_ >= kMaxJsonDepth) return false;
    if (depth_ == 0) {
      top_is_array_ = is_array;
    } else if (depth_ == 1) {
      if (!begin_element()) return false;
      // jsonrpc must be a string and method a string or null.
      if (field_ == kJsonrpc || field_ == kMethod) return false;
      capturing_ = field_ != kUnknown;
      if (capturing_) {
        builder_.reset();
        builder_.open(std::move(container));
      }
    } else if (capturing_) {
      builder_.open(std::move(container));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ >= 1 && capturing_) {
      builder_.close();
      if (depth_ == 1) {
        capturing_ = false;
        return store(builder_.take());
      }
    }
    return true;
  }

  // Stores the complete value of the current field under the type rules.
  bool store(JsonValue&& value) {
    switch (field_) {
      case kJsonrpc:
        if (!value.is_string()) return false;
        message_.jsonrpc = std::move(value.get_ref<std::string&>());
        return true;
      case kMethod:
        if (value.is_null()) return true;
        if (!value.is_string()) return false;
        message_.method = std::move(value.get_ref<std::string&>());
        return true;
      case kId:
        return assign(message_.id, std::move(value));
      case kParams:
        return assign(message_.params, std::move(value));
      case kResult:
        return assign(message_.result, std::move(value));
      case kError:
        return assign(message_.error, std::move(value));
      case kFieldCount:
      case kUnknown:
        return true;
    }
    return true;
  }

  static bool assign(std::optional<JsonValue>& field, JsonValue&& value) {
    if (value.is_null()) {
      field.reset();
    } else {
      field = std::move(value);
    }
    return true;
  }

  JsonRpcMessage message_;
  std::array<bool, kFieldCount> seen_{};
  bool top_is_array_ = false;
  size_t elements_ = 0;
  int depth_ = 0;
  Field field_ = kUnknown;
  bool capturing_ = false;
  ValueBuilder builder_;
};

template <typename Handler>
bool parse_line(std::string_view line, Handler& handler) {
  if (has_bytes_json_never_allows(line)) return false;
  const char* begin = line.data();
  // strict: only white space may follow the value.
  return JsonValue::sax_parse(begin, begin + line.size(), &handler,
                              JsonValue::input_format_t::json, /*strict=*/true);
}

}  // namespace

std::optional<JsonRpcMessage> read_message(std::string_view line) {
  MessageHandler handler;
  if (!parse_line(line, handler) || !handler.complete()) return std::nullopt;
  return handler.take();
}

std::optional<JsonValue> read_value(std::string_view line) {
  ValueHandler handler;
  if (!parse_line(line, handler)) return std::nullopt;
  return handler.take();
}

std::string write_compact(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

namespace {

// True when none of the 8 bytes at `p` needs a second look from the writer:
// all are ASCII at or above U+0020 and none is '"' or '\\'. Checked a word at
// a time, as most of what the writer sees is plain text.
bool plain_word(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;  // a byte below 0x20
  return ((word & kHighs) | control | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) == 0;
}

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
