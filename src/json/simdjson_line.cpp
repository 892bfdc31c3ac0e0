#include "json/simdjson_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace kmi {
namespace {

// A raw NUL is never valid JSON (not white space, and not allowed unescaped
// inside a string); it is refused up front so that no reader, whatever it
// takes for the end of its input, can see "{}\0junk" as "{}".
//
// A line is text between line feeds, where a leading UTF-8 byte order mark is
// just a character that no JSON value may start with, so it fails as well.
bool has_bytes_json_never_allows(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return true;
  return line.size() >= 3 && line[0] == '\xEF' && line[1] == '\xBB' && line[2] == '\xBF';
}

// simdjson's DOM parser validates the whole text (grammar, UTF-8, nesting)
// and builds a flat tape that is cheap to walk; dynamic values are built from
// it only where a caller keeps them.
//
// Each thread reads with its own parser, reused from line to line so that its
// buffers are allocated once. A parser grows to the longest line it has read;
// after a line longer than kKeptParserCapacity it is replaced, so one huge
// line does not pin its size for the rest of the run.
constexpr size_t kKeptParserCapacity = 1 << 20;
constexpr size_t kInitialParserCapacity = 1 << 16;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  return parser;
}

// The text of `line` with every integer that fits in no 64-bit type written
// as the nearest double ("123456789012345678901234567890" as
// "1.2345678901234568e+29"), or nothing when the line holds no such integer.
// JSON sets no range on integers, and a value read here keeps such a number
// as a float; simdjson refuses it instead, so the line is read again in this
// form. A token that does not look like a plain integer is left for the
// parser to judge.
std::optional<std::string> widen_big_integers(std::string_view line) {
  std::string out;
  bool widened = false;
  size_t copied = 0;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {  // skip the string, escapes included
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && (line[i] == '-' || line[i] == '+' || line[i] == '.' ||
                               line[i] == 'e' || line[i] == 'E' || (line[i] >= '0' && line[i] <= '9'))) {
      ++i;
    }
    const std::string_view token = line.substr(start, i - start);
    const std::string_view digits = token.substr(token[0] == '-' ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // JSON allows no leading zero: "0123" is not an integer, however long.
    if (digits.size() > 1 && digits[0] == '0') continue;
    int64_t as_signed;
    uint64_t as_unsigned;
    const char* end = token.data() + token.size();
    if (std::from_chars(token.data(), end, as_signed).ec != std::errc::result_out_of_range ||
        (token[0] != '-' && std::from_chars(token.data(), end, as_unsigned).ec != std::errc::result_out_of_range)) {
      continue;
    }
    double nearest;
    if (std::from_chars(token.data(), end, nearest).ec != std::errc()) return std::nullopt;  // infinite
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, nearest, std::chars_format::scientific);
    out.append(line.data() + copied, start - copied);
    out.append(text, written.ptr);
    copied = i;
    widened = true;
  }
  if (!widened) return std::nullopt;
  out.append(line.data() + copied, line.size() - copied);
  return out;
}

// Whether simdjson refused the text for a number it cannot hold. Up to 3.0
// every such refusal is NUMBER_ERROR; later versions give BIGINT_ERROR for an
// integer with more digits than any 64-bit type, or below INT64_MIN, and
// NUMBER_ERROR for the rest. The check is made on the enumerator itself, so
// that either version builds.
template <typename Error>
bool is_number_refusal(Error error) {
  if constexpr (requires { Error::BIGINT_ERROR; }) {
    if (error == Error::BIGINT_ERROR) return true;
  }
  return error == Error::NUMBER_ERROR;
}

}  // namespace

ParsedLine::ParsedLine(std::string_view line) {
  if (has_bytes_json_never_allows(line)) return;
  simdjson::dom::parser& parser = thread_parser();
  if (parser.capacity() == 0 && parser.allocate(kInitialParserCapacity, kMaxJsonDepth) != simdjson::SUCCESS) {
    return;
  }
  simdjson::error_code error = parser.parse(line.data(), line.size()).get(root_);
  if (is_number_refusal(error)) {
    if (std::optional<std::string> widened = widen_big_integers(line)) {
      error = parser.parse(widened->data(), widened->size()).get(root_);
    }
  }
  ok_ = error == simdjson::SUCCESS;
}

ParsedLine::~ParsedLine() {
  simdjson::dom::parser& parser = thread_parser();
  if (parser.capacity() > kKeptParserCapacity) {
    parser = simdjson::dom::parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  }
}

// The dynamic value of `element`. A repeated key keeps its last value, and
// a non-negative integer is unsigned, as in values built in code.
// Sets `*repeated_key`, when given, if an object holds a key twice.
JsonValue to_value(Element element, bool* repeated_key) {
  switch (element.type()) {
    case ElementType::ARRAY: {
      JsonValue array = JsonValue::array();
      JsonValue::array_t& elements = array.get_ref<JsonValue::array_t&>();
      for (Element child : array_of(element)) elements.push_back(to_value(child, repeated_key));
      return array;
    }
    case ElementType::OBJECT: {
      JsonValue object = JsonValue::object();
      JsonValue::object_t& members = object.get_ref<JsonValue::object_t&>();
      for (const auto field : object_of(element)) {
        const bool added =
            members.insert_or_assign(std::string(field.key), to_value(field.value, repeated_key))
                .second;
        if (!added && repeated_key != nullptr) *repeated_key = true;
      }
      return object;
    }
    case ElementType::INT64: {
      const int64_t number = element.get_int64().value_unsafe();
      if (number >= 0) return JsonValue(static_cast<uint64_t>(number));
      return JsonValue(number);
    }
    case ElementType::UINT64:
      return JsonValue(element.get_uint64().value_unsafe());
    case ElementType::DOUBLE:
      return JsonValue(element.get_double().value_unsafe());
    case ElementType::STRING:
      return JsonValue(std::string(element.get_string().value_unsafe()));
    case ElementType::BOOL:
      return JsonValue(element.get_bool().value_unsafe());
    case ElementType::NULL_VALUE:
      return JsonValue();
  }
  return JsonValue();
}

// The last member named `key` of `object`, as a JsonValue's find sees it.
std::optional<Element> last_member(Element object, std::string_view key) {
  std::optional<Element> found;
  for (const auto member : object_of(object)) {
    if (member.key == key) found = member.value;
  }
  return found;
}

}  // namespace kmi
