#include "json/protocol.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/utf8.hpp"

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

// One line parsed into the thread's parser. The root, and every element
// reached from it, is valid until this object is destroyed; only one may
// exist per thread at a time.
class ParsedLine {
 public:
  explicit ParsedLine(std::string_view line) {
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

  ~ParsedLine() {
    simdjson::dom::parser& parser = thread_parser();
    if (parser.capacity() > kKeptParserCapacity) {
      parser = simdjson::dom::parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
    }
  }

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
simdjson::dom::array array_of(Element element) { return element.get_array().value_unsafe(); }
simdjson::dom::object object_of(Element element) { return element.get_object().value_unsafe(); }

// The dynamic value of `element`. A repeated key keeps its last value, and
// a non-negative integer is unsigned, as in values built in code.
// Sets `*repeated_key`, when given, if an object holds a key twice.
JsonValue to_value(Element element, bool* repeated_key = nullptr) {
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

// Compact text written up to a limit into a caller's string (emptied first,
// its storage reused): what passes the limit is counted but not kept, so a
// huge value costs no memory beyond the limit.
class CappedText {
 public:
  CappedText(size_t limit, std::string& text) : text_(text), limit_(limit) { text_.clear(); }

  bool full() const { return text_.size() >= limit_; }
  void append(std::string_view piece) {
    total_ += piece.size();
    if (!full()) text_.append(piece.substr(0, limit_ - text_.size()));
  }
  void append_string(std::string_view contents) {
    append("\"");
    const size_t room = full() ? 0 : limit_ - text_.size();
    if (contents.size() <= room / 6) {  // even escaped it fits
      const size_t before = text_.size();
      append_json_escaped(text_, contents);
      total_ += text_.size() - before;
    } else {
      // Escaping never shortens text, so a prefix of `room` bytes holds all
      // that can be kept; the rest is only measured.
      const size_t prefix = std::min(room, contents.size());
      std::string kept;
      append_json_escaped(kept, contents.substr(0, prefix));
      append(kept);
      total_ += escaped_size(contents.substr(prefix));
    }
    append("\"");
  }

  // Ends the text: cuts it to the limit at a UTF-8 boundary and marks it
  // when it was cut.
  void finish() {
    if (total_ > text_.size() || text_.size() > limit_) {
      text_.resize(utf8_boundary(text_, std::min(text_.size(), limit_)));
      const size_t cut = text_.size();
      text_ += "\xE2\x80\xA6[truncated ";
      text_ += std::to_string(total_ - cut);
      text_ += " bytes]";
    }
  }

 private:
  // The largest length at most `cut` that ends `text` after a whole UTF-8
  // sequence: a sequence whose lead byte is kept but not all of its bytes is
  // dropped.
  static size_t utf8_boundary(std::string_view text, size_t cut) {
    size_t lead = cut;
    while (lead > 0 && cut - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return cut;
    --lead;
    const auto byte = static_cast<unsigned char>(text[lead]);
    const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return lead + length > cut ? lead : cut;
  }

  static size_t escaped_size(std::string_view text) {
    size_t size = text.size();
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' ||
          byte == '\f' || byte == '\r') {
        size += 1;
      } else if (byte < 0x20) {
        size += 5;
      }
    }
    return size;
  }

  std::string& text_;
  size_t limit_;
  size_t total_ = 0;
};

// Writes `element` compactly in the order it was read, with the compact
// writer's forms for strings and numbers.
void write_element(CappedText& out, Element element) {
  switch (element.type()) {
    case ElementType::ARRAY: {
      out.append("[");
      bool first = true;
      for (Element child : array_of(element)) {
        if (!first) out.append(",");
        first = false;
        write_element(out, child);
      }
      out.append("]");
      return;
    }
    case ElementType::OBJECT: {
      out.append("{");
      bool first = true;
      for (const auto field : object_of(element)) {
        if (!first) out.append(",");
        first = false;
        out.append_string(field.key);
        out.append(":");
        write_element(out, field.value);
      }
      out.append("}");
      return;
    }
    case ElementType::STRING:
      out.append_string(element.get_string().value_unsafe());
      return;
    case ElementType::NULL_VALUE:
      out.append("null");
      return;
    case ElementType::BOOL:
      out.append(element.get_bool().value_unsafe() ? "true" : "false");
      return;
    case ElementType::INT64:
    case ElementType::UINT64:
    case ElementType::DOUBLE:
      out.append(write_compact(to_value(element)));
      return;
  }
}

// The members of a message as elements, before any is converted. Optional
// members are absent both when missing and when null.
struct MessageElements {
  std::string_view jsonrpc;
  std::optional<Element> id;
  std::optional<std::string_view> method;
  std::optional<Element> params;
  std::optional<Element> result;
  std::optional<Element> error;
};

enum Field { kJsonrpc, kId, kMethod, kParams, kResult, kError, kFieldCount, kUnknown };

Field field_named(std::string_view name) {
  static constexpr std::array<std::string_view, kFieldCount> kNames = {
      "jsonrpc", "id", "method", "params", "result", "error"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Field>(i);
  }
  return kUnknown;
}

// Stores `value` as `field` under the type rules: jsonrpc a string, method a
// string or null.
bool store(MessageElements& message, Field field, Element value) {
  const bool null = value.is_null();
  auto assign = [&](std::optional<Element>& slot) {
    if (null) {
      slot.reset();
    } else {
      slot = value;
    }
    return true;
  };
  switch (field) {
    case kJsonrpc:
      return value.get_string().get(message.jsonrpc) == simdjson::SUCCESS;
    case kMethod:
      if (null) return true;
      if (!value.is_string()) return false;
      message.method = value.get_string().value_unsafe();
      return true;
    case kId:
      return assign(message.id);
    case kParams:
      return assign(message.params);
    case kResult:
      return assign(message.result);
    case kError:
      return assign(message.error);
    case kFieldCount:
    case kUnknown:
      return true;
  }
  return true;
}

// Reads the message form: an object with a "jsonrpc" member and no known
// member twice, or an array of exactly six elements in field order.
bool read_elements(Element root, MessageElements& message) {
  if (root.is_array()) {
    size_t position = 0;
    for (Element element : array_of(root)) {
      if (position == kFieldCount) return false;
      if (!store(message, static_cast<Field>(position++), element)) return false;
    }
    return position == kFieldCount;
  }
  if (!root.is_object()) return false;
  std::array<bool, kFieldCount> seen{};
  for (const auto member : object_of(root)) {
    const Field field = field_named(member.key);
    if (field == kUnknown) continue;
    if (seen[field]) return false;  // a known key given twice
    seen[field] = true;
    if (!store(message, field, member.value)) return false;
  }
  return seen[kJsonrpc];
}

std::optional<JsonValue> value_of(const std::optional<Element>& element) {
  if (!element) return std::nullopt;
  return to_value(*element);
}

}  // namespace

std::optional<JsonRpcMessage> read_message(std::string_view line) {
  const ParsedLine parsed(line);
  MessageElements elements;
  if (!parsed.ok() || !read_elements(parsed.root(), elements)) return std::nullopt;
  JsonRpcMessage message;
  message.jsonrpc = std::string(elements.jsonrpc);
  if (elements.method) message.method = std::string(*elements.method);
  message.id = value_of(elements.id);
  message.params = value_of(elements.params);
  message.result = value_of(elements.result);
  message.error = value_of(elements.error);
  return message;
}

std::optional<JsonValue> read_value(std::string_view line) {
  const ParsedLine parsed(line);
  if (!parsed.ok()) return std::nullopt;
  return to_value(parsed.root());
}

std::optional<JsonValue> read_value(std::string_view line, bool& repeated_key) {
  const ParsedLine parsed(line);
  if (!parsed.ok()) return std::nullopt;
  return to_value(parsed.root(), &repeated_key);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The source text of the top-level "params" value of `line` when it is
// already exactly what the compact writer would write for it, so that it can
// be copied instead of written anew; nullopt when that is not certain.
// `line` must be a JSON object the parser accepted. Certain means: no
// backslash anywhere in the line (so every quote opens or closes a string,
// and no string holds an escape the writer would spell differently), no
// white space between the value's tokens, and no number but a non-negative
// integer short enough to stay one (a sign, a fraction, an exponent or a
// big integer may be written in another form).
std::optional<std::string_view> canonical_params_text(std::string_view line) {
  if (line.find('\\') != std::string_view::npos) return std::nullopt;
  const size_t size = line.size();
  size_t at = 0;
  while (at < size && is_json_space(line[at])) ++at;
  if (at == size || line[at] != '{') return std::nullopt;  // the array form
  // Walks the root object's members: each key, then its value stepped over.
  ++at;
  for (;;) {
    while (at < size && is_json_space(line[at])) ++at;
    if (at >= size || line[at] != '"') return std::nullopt;  // "}" of an empty object
    const size_t key_end = line.find('"', at + 1);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(at + 1, key_end - at - 1);
    at = key_end + 1;
    while (at < size && is_json_space(line[at])) ++at;
    if (at >= size || line[at] != ':') return std::nullopt;
    ++at;
    while (at < size && is_json_space(line[at])) ++at;
    // The value: a string, a container up to its matching bracket, or a
    // literal or number up to the next delimiter.
    const size_t start = at;
    int depth = 0;
    bool canonical = true;
    while (at < size) {
      const char c = line[at];
      if (c == '"') {
        at = line.find('"', at + 1);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // the end of the root object
        --depth;
        ++at;
      } else if (c == ',' && depth == 0) {
        break;
      } else if (is_json_space(c)) {
        if (depth == 0) break;
        canonical = false;
        ++at;
      } else if (c == '-' || c == '.' || c == 'E' ||
                 (c == 'e' && at > 0 && line[at - 1] >= '0' && line[at - 1] <= '9')) {
        canonical = false;
        ++at;
      } else if (c >= '0' && c <= '9') {
        const size_t digits = at;
        while (at < size && line[at] >= '0' && line[at] <= '9') ++at;
        if (at - digits > 18) canonical = false;
      } else {
        ++at;
      }
      if (depth == 0 && at > start && (line[at - 1] == '"' || line[at - 1] == '}' || line[at - 1] == ']')) {
        break;  // a string or container value ends here
      }
    }
    if (key == "params") {
      if (!canonical) return std::nullopt;
      return line.substr(start, at - start);
    }
    while (at < size && is_json_space(line[at])) ++at;
    if (at >= size || line[at] != ',') return std::nullopt;
    ++at;
  }
}

namespace {
// What the one-pass reader makes of a line as a tool call (defined with the
// reader, below).
enum class CompactVerdict { kDeclined, kCall, kNotCall };
CompactVerdict read_compact_tool_call(std::string_view line, size_t params_limit, ToolCall& call);
}  // namespace

bool read_tool_call(std::string_view line, size_t params_limit, ToolCall& call) {
  // Nearly every call comes in the one-pass reader's form, which it reads in
  // a fraction of the parser's time; the parser judges the rest.
  switch (read_compact_tool_call(line, params_limit, call)) {
    case CompactVerdict::kCall: return true;
    case CompactVerdict::kNotCall: return false;
    case CompactVerdict::kDeclined: break;
  }
  const ParsedLine parsed(line);
  MessageElements message;
  if (!parsed.ok() || !read_elements(parsed.root(), message)) return false;
  if (message.method != "tools/call" || !message.params || !message.params->is_object()) {
    return false;
  }
  std::optional<Element> name;
  for (const auto member : object_of(*message.params)) {
    if (member.key == "name") name = member.value;  // a repeated key keeps its last value
  }
  if (!name || !name->is_string()) return false;
  call.name.assign(name->get_string().value_unsafe());
  // Most agents send compact text already: then it is copied as it stands.
  if (const std::optional<std::string_view> text = canonical_params_text(line);
      text && text->size() <= params_limit) {
    call.params.assign(*text);
    return true;
  }
  CappedText params(params_limit, call.params);
  write_element(params, *message.params);
  params.finish();
  return true;
}

std::optional<ToolCall> read_tool_call(std::string_view line, size_t params_limit) {
  ToolCall call;
  if (!read_tool_call(line, params_limit, call)) return std::nullopt;
  return call;
}

namespace {

// The bytes among the 8 at `p` that need a second look from the writer (not
// ASCII, below U+0020, '"' or '\\'), each marked by its high bit. Checked a
// word at a time, as most of what the writer sees is plain text. The lowest
// mark is exact; those above it may be spurious.
uint64_t special_bytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;  // a byte below 0x20
  return (word & kHighs) | control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
}

// True when none of the 8 bytes at `p` needs a second look from the writer.
bool plain_word(const char* p) { return special_bytes(p) == 0; }

// A reader for the form nearly every request comes in: compact JSON (no
// white space) whose strings are printable ASCII without escapes and whose
// numbers are integers of at most 18 digits. A line in this form it checks
// as fully as the parser would, and the text of every value in it is
// already the compact writer's text of that value, so the members a request
// needs are taken from the line as it stands. Any other line, valid or not,
// it declines, and the parser reads it.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Reads an object at nesting `depth` (the outermost is 1), calling
  // member(key) at each member's value, which member must read (with
  // value() or object()). False when the text is not in the form.
  template <typename Member>
  bool object(int depth, Member member) {
    if (depth > kMaxJsonDepth || !take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!string(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  // The same, setting `text` to the whole object as it stands in the line.
  template <typename Member>
  bool object(int depth, Member member, std::string_view& text) {
    const char* const start = at_;
    if (!object(depth, member)) return false;
    text = std::string_view(start, static_cast<size_t>(at_ - start));
    return true;
  }

  // Reads any value at nesting `depth` into `text`.
  bool value(int depth, std::string_view& text) {
    const char* const start = at_;
    if (!value(depth)) return false;
    text = std::string_view(start, static_cast<size_t>(at_ - start));
    return true;
  }

  bool value(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(depth, [&](std::string_view) { return value(depth + 1); });
      case '[':
        if (depth > kMaxJsonDepth) return false;
        ++at_;
        if (take(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      case '"': {
        std::string_view contents;
        return string(contents);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return integer();
    }
  }

  bool at_end() const { return at_ == end_; }
  bool next_is(char c) const { return at_ != end_ && *at_ == c; }
  // Steps over `c` when it comes next.
  bool skip(char c) { return take(c); }

  // The contents of `text` when it is a string read by this reader.
  static bool string_contents(std::string_view text, std::string_view& contents) {
    if (text.empty() || text[0] != '"') return false;
    contents = text.substr(1, text.size() - 2);
    return true;
  }

 private:
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool word(std::string_view literal) {
    if (static_cast<size_t>(end_ - at_) < literal.size() || std::memcmp(at_, literal.data(), literal.size()) != 0) {
      return false;
    }
    at_ += literal.size();
    return true;
  }

  // A string of printable ASCII without escapes. The position is kept in a
  // local while scanning, so that each step need not wait for a store.
  bool string(std::string_view& contents) {
    const char* p = at_;
    if (p == end_ || *p != '"') return false;
    const char* const start = ++p;
    while (end_ - p >= 8) {
      const uint64_t special = special_bytes(p);
      if (special == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // The first byte in memory is the lowest: step straight to it.
        p += std::countr_zero(special) / 8;
      }
      break;
    }
    while (p != end_ && *p != '"') {
      const auto byte = static_cast<unsigned char>(*p);
      if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
      ++p;
    }
    if (p == end_) return false;
    contents = std::string_view(start, static_cast<size_t>(p - start));
    at_ = p + 1;
    return true;
  }

  // An integer of at most 18 digits, never "-0", so that its text is the
  // writer's text of the number it is read as.
  bool integer() {
    const bool negative = take('-');
    const char* const digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const size_t count = static_cast<size_t>(at_ - digits);
    if (count == 0 || count > 18) return false;
    if (digits[0] == '0' && (count > 1 || negative)) return false;  // "01" is not JSON; "-0" reads as a float
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
  }

  const char* at_;
  const char* end_;
};

// The value of an id read by CompactReader, for the kinds kept without
// parsing: null, an integer (unsigned when not negative, as the parser
// keeps it) and a string. False for any other.
bool compact_id(std::string_view text, JsonValue& id) {
  std::string_view contents;
  if (CompactReader::string_contents(text, contents)) {
    if (id.is_string()) {
      id.get_ref<std::string&>().assign(contents);
    } else {
      id = std::string(contents);
    }
    return true;
  }
  if (text == "null") {
    id = nullptr;
    return true;
  }
  if (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) {
    int64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);  // at most 18 digits
    if (number >= 0) {
      id = static_cast<uint64_t>(number);
    } else {
      id = number;
    }
    return true;
  }
  return false;
}

// read_tool_call on a line that CompactReader takes whole, under
// read_elements' rules: an object with a string "jsonrpc", no known key
// twice, a "method" that is a string or null. kDeclined when the reader
// does not take the line, or its params are too long to copy whole (the
// parser then judges, and cuts them).
CompactVerdict read_compact_tool_call(std::string_view line, size_t params_limit, ToolCall& call) {
  CompactReader reader(line);
  std::array<bool, kFieldCount> seen{};
  bool repeated = false;
  std::optional<std::string_view> jsonrpc;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  std::optional<std::string_view> name;
  auto params_member = [&](std::string_view key) {
    if (key == "name") return reader.value(3, name.emplace());  // the last one counts
    return reader.value(3);
  };
  const bool whole = reader.object(1, [&](std::string_view key) {
    const Field field = field_named(key);
    if (field != kUnknown) {
      repeated = repeated || seen[field];
      seen[field] = true;
    }
    switch (field) {
      case kJsonrpc:
        return reader.value(2, jsonrpc.emplace());
      case kMethod:
        return reader.value(2, method.emplace());
      case kParams: {
        name.reset();
        if (!reader.next_is('{')) return reader.value(2, params.emplace());
        return reader.object(2, params_member, params.emplace());
      }
      default:
        return reader.value(2);
    }
  });
  if (!whole || !reader.at_end()) return CompactVerdict::kDeclined;
  std::string_view text;
  if (repeated || !jsonrpc || !CompactReader::string_contents(*jsonrpc, text)) return CompactVerdict::kNotCall;
  // A method that is neither a string nor null makes the line no message;
  // null is no method. Either way it is no tool call.
  if (!method || !CompactReader::string_contents(*method, text) || text != "tools/call") {
    return CompactVerdict::kNotCall;
  }
  if (!params || (*params)[0] != '{' || !name || !CompactReader::string_contents(*name, text)) {
    return CompactVerdict::kNotCall;
  }
  if (params->size() > params_limit) return CompactVerdict::kDeclined;
  // The reader's form is the compact writer's: the params are copied as sent.
  call.name.assign(text);
  call.params.assign(*params);
  return CompactVerdict::kCall;
}

// Fills `request` from a line that CompactReader takes whole, whose params
// text fits `params_limit`; false, leaving `request` untouched, otherwise.
bool read_compact_request(std::string_view line, size_t params_limit, ArgumentKey argument_key,
                          Request& request) {
  CompactReader reader(line);
  std::optional<std::string_view> id;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
  bool params_object = false;
  // The members of params, when it is an object, are noted as it is read.
  auto params_member = [&](std::string_view key) {
    if (key == "name") return reader.value(3, name.emplace());
    if (key == "arguments") return reader.value(3, arguments.emplace());
    return reader.value(3);
  };
  // A repeated key keeps its last value.
  const bool whole = reader.object(1, [&](std::string_view key) {
    if (key == "id") return reader.value(2, id.emplace());
    if (key == "method") return reader.value(2, method.emplace());
    if (key != "params") return reader.value(2);
    // A repeated params starts afresh.
    name.reset();
    arguments.reset();
    params_object = reader.next_is('{');
    if (!params_object) return reader.value(2, params.emplace());
    return reader.object(2, params_member, params.emplace());
  });
  if (!whole || !reader.at_end()) return false;
  std::string_view tool_name;
  const bool has_tool_name = name && CompactReader::string_contents(*name, tool_name);
  const std::string_view argument_name = argument_key(tool_name);
  std::optional<std::string_view> argument;
  if (!argument_name.empty() && arguments && (*arguments)[0] == '{') {
    CompactReader arguments_reader(*arguments);
    arguments_reader.object(3, [&](std::string_view key) {
      if (key == argument_name) return arguments_reader.value(4, argument.emplace());
      return arguments_reader.value(4);
    });
  }
  if (params && params->size() > params_limit) return false;
  JsonValue& id_value = request.id;
  if (id) {
    if (!compact_id(*id, id_value)) return false;
  } else {
    id_value = nullptr;
  }
  request.has_id = id.has_value();
  std::string_view method_name;
  request.has_method = method && CompactReader::string_contents(*method, method_name);
  request.method.assign(method_name);
  if (params) {
    request.params.assign(*params);
  } else {
    request.params.clear();
  }
  if (has_tool_name) {
    request.tool_name.emplace(tool_name);
  } else {
    request.tool_name.reset();
  }
  std::string_view argument_text;
  if (params_object && argument && CompactReader::string_contents(*argument, argument_text)) {
    request.argument.assign(argument_text);
  } else {
    request.argument.clear();
  }
  return true;
}

void clear_request(Request& request) {
  request.id = nullptr;
  request.method.clear();
  request.params.clear();
  request.tool_name.reset();
  request.argument.clear();
  request.has_id = false;
  request.has_method = false;
}

}  // namespace

bool read_request(std::string_view line, size_t params_limit, ArgumentKey argument_key,
                  Request& request) {
  if (read_compact_request(line, params_limit, argument_key, request)) return true;
  const ParsedLine parsed(line);
  if (!parsed.ok()) return false;
  clear_request(request);
  if (!parsed.root().is_object()) return true;
  // A repeated key keeps its last value.
  std::optional<Element> id;
  std::optional<Element> method;
  std::optional<Element> params;
  for (const auto member : object_of(parsed.root())) {
    if (member.key == "id") {
      id = member.value;
    } else if (member.key == "method") {
      method = member.value;
    } else if (member.key == "params") {
      params = member.value;
    }
  }
  request.has_id = id.has_value();
  request.has_method = method && method->is_string();
  if (id) request.id = to_value(*id);
  if (request.has_method) request.method.assign(method->get_string().value_unsafe());
  if (params) {
    CappedText text(params_limit, request.params);
    write_element(text, *params);
    text.finish();
    if (params->is_object()) {
      std::optional<Element> name;
      std::optional<Element> arguments;
      for (const auto member : object_of(*params)) {
        if (member.key == "name") {
          name = member.value;
        } else if (member.key == "arguments") {
          arguments = member.value;
        }
      }
      if (name && name->is_string()) request.tool_name.emplace(name->get_string().value_unsafe());
      const std::string_view key =
          argument_key(request.tool_name ? std::string_view(*request.tool_name) : std::string_view());
      if (!key.empty() && arguments && arguments->is_object()) {
        std::optional<Element> argument;
        for (const auto member : object_of(*arguments)) {
          if (member.key == key) argument = member.value;
        }
        if (argument && argument->is_string()) request.argument.assign(argument->get_string().value_unsafe());
      }
    }
  }
  return true;
}

namespace {

// Appends a string value's contents in quotes: through `rewriter` when there
// is one, else escaped.
void append_string_value(std::string& out, const CompactRewriter* rewriter, std::string_view text) {
  out += '"';
  if (rewriter != nullptr) {
    rewriter->append_string(out, text);
  } else {
    append_json_escaped(out, text);
  }
  out += '"';
}

// Appends `"key":` and, when `rewriter` stands a string in for the member's
// value (never for a null one), that string. Returns whether the caller
// still has to write the value itself.
bool append_member_head(std::string& out, const CompactRewriter* rewriter, std::string_view key,
                        bool value_is_null) {
  out += '"';
  // A key can hold a credential as well as a value can.
  if (rewriter != nullptr) {
    rewriter->append_string(out, key);
  } else {
    append_json_escaped(out, key);
  }
  out += "\":";
  const std::string_view replacement =
      rewriter != nullptr && !value_is_null ? rewriter->member_replacement(key) : std::string_view();
  if (replacement.empty()) return true;
  append_string_value(out, nullptr, replacement);
  return false;
}

// Writes elements compactly in the order a JsonValue keeps them: object
// members sorted by key bytes, a repeated key keeping its last value. The
// members of the objects being written wait in one stack that lives as long
// as the thread, so writing allocates nothing once it has grown.
class SortedWriter {
 public:
  explicit SortedWriter(const CompactRewriter* rewriter) : rewriter_(rewriter) {}

  void write(std::string& out, Element element) {
    switch (element.type()) {
      case ElementType::ARRAY: {
        out += '[';
        bool first = true;
        for (Element child : array_of(element)) {
          if (!first) out += ',';
          first = false;
          write(out, child);
        }
        out += ']';
        return;
      }
      case ElementType::OBJECT:
        write_object(out, element);
        return;
      case ElementType::STRING:
        // The parser checked its UTF-8.
        append_string_value(out, rewriter_, element.get_string().value_unsafe());
        return;
      case ElementType::NULL_VALUE:
      case ElementType::BOOL:
      case ElementType::INT64:
      case ElementType::UINT64:
      case ElementType::DOUBLE:
        append_compact(out, to_value(element));  // no allocation for these
        return;
    }
  }

 private:
  struct Member {
    std::string_view key;
    Element value;
    size_t order;
  };

  static std::vector<Member>& stack() {
    thread_local std::vector<Member> members;
    return members;
  }

  void write_object(std::string& out, Element element) {
    std::vector<Member>& members = stack();
    const size_t begin = members.size();
    size_t order = 0;
    for (const auto field : object_of(element)) members.push_back({field.key, field.value, order++});
    std::sort(members.begin() + static_cast<std::ptrdiff_t>(begin), members.end(),
              [](const Member& a, const Member& b) {
                return a.key < b.key || (a.key == b.key && a.order < b.order);
              });
    const size_t end = members.size();
    out += '{';
    bool first = true;
    for (size_t i = begin; i < end; ++i) {
      if (i + 1 < end && members[i + 1].key == members[i].key) continue;  // a later one wins
      // Copied: writing the value may grow the stack and move its members.
      const Member member = members[i];
      if (!first) out += ',';
      first = false;
      if (append_member_head(out, rewriter_, member.key, member.value.is_null())) {
        write(out, member.value);
      }
    }
    out += '}';
    members.resize(begin);
  }

  const CompactRewriter* rewriter_;
};

// The last member named `key` of `object`, as a JsonValue's find sees it.
std::optional<Element> last_member(Element object, std::string_view key) {
  std::optional<Element> found;
  for (const auto member : object_of(object)) {
    if (member.key == key) found = member.value;
  }
  return found;
}

// Writes values that CompactReader has read whole, as SortedWriter writes
// the parsed value: object members sorted by key bytes. The reader's form
// is the writer's for everything but member order (strings of printable
// ASCII without escapes, short integers, no white space), so only objects
// are rebuilt; the rest is copied, or passed through the rewriter. Declines
// (returns false) an object holding a key twice, whose kept value the
// parser decides. Members wait in one stack per thread, as SortedWriter's.
class CompactSortedWriter {
 public:
  explicit CompactSortedWriter(const CompactRewriter* rewriter) : rewriter_(rewriter) {}

  // `text` is one value that CompactReader took whole at nesting `depth`.
  bool write(std::string& out, std::string_view text, int depth) {
    switch (text[0]) {
      case '{':
        return write_object(out, text, depth);
      case '[':
        return write_array(out, text, depth);
      case '"': {
        std::string_view contents;
        CompactReader::string_contents(text, contents);
        append_string_value(out, rewriter_, contents);
        return true;
      }
      default:
        out += text;  // true, false, null or an integer
        return true;
    }
  }

 private:
  struct Member {
    std::string_view key;
    std::string_view value;
  };

  static std::vector<Member>& stack() {
    thread_local std::vector<Member> members;
    return members;
  }

  bool write_array(std::string& out, std::string_view text, int depth) {
    CompactReader reader(text.substr(1, text.size() - 2));
    out += '[';
    bool first = true;
    while (!reader.at_end()) {
      if (!first) {
        out += ',';
        reader.skip(',');
      }
      first = false;
      std::string_view element;
      reader.value(depth + 1, element);
      if (!write(out, element, depth + 1)) return false;
    }
    out += ']';
    return true;
  }

  bool write_object(std::string& out, std::string_view text, int depth) {
    std::vector<Member>& members = stack();
    const size_t begin = members.size();
    CompactReader reader(text);
    reader.object(depth, [&](std::string_view key) {
      members.push_back({key, {}});
      return reader.value(depth + 1, members.back().value);
    });
    std::sort(members.begin() + static_cast<std::ptrdiff_t>(begin), members.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    const size_t end = members.size();
    bool written = true;
    out += '{';
    for (size_t i = begin; i < end && written; ++i) {
      // Copied: writing the value may grow the stack and move its members.
      const Member member = members[i];
      if (i + 1 < end && members[i + 1].key == member.key) {
        written = false;
        break;
      }
      if (i > begin) out += ',';
      if (append_member_head(out, rewriter_, member.key, member.value == "null")) {
        written = write(out, member.value, depth + 1);
      }
    }
    out += '}';
    members.resize(begin);
    return written;
  }

  const CompactRewriter* rewriter_;
};

// read_message_outline on a line that CompactReader takes whole, under
// read_elements' rules. Declines (returns false, `out` as it was) every
// line it cannot judge to be a message in this form: those go to the
// parser, which also judges everything that is no message.
bool read_compact_outline(std::string_view line, const CompactRewriter* rewriter,
                          MessageOutline& outline, std::string& out) {
  CompactReader reader(line);
  std::array<std::optional<std::string_view>, kFieldCount> fields;
  bool repeated = false;
  const bool whole = reader.object(1, [&](std::string_view key) {
    const Field field = field_named(key);
    if (field == kUnknown) return reader.value(2);
    repeated = repeated || fields[field].has_value();
    return reader.value(2, fields[field].emplace());
  });
  if (!whole || !reader.at_end() || repeated) return false;
  std::string_view text;
  if (!fields[kJsonrpc] || !CompactReader::string_contents(*fields[kJsonrpc], text)) return false;
  // A null member is an absent one.
  for (std::optional<std::string_view>& field : fields) {
    if (field == "null") field.reset();
  }
  std::string_view method;
  if (fields[kMethod] && !CompactReader::string_contents(*fields[kMethod], method)) return false;

  const size_t kept = out.size();
  std::string id;
  if (fields[kId] && !CompactSortedWriter(nullptr).write(id, *fields[kId], 2)) return false;
  if (!CompactSortedWriter(rewriter).write(out, line, 1)) {
    out.resize(kept);
    return false;
  }
  // With no key twice in any object, the first member of a name is its last.
  const auto member_of = [](std::string_view object, std::string_view name, int depth) {
    std::optional<std::string_view> found;
    CompactReader members(object);
    members.object(depth, [&](std::string_view key) {
      std::string_view value;
      if (!members.value(depth + 1, value)) return false;
      if (key == name) found = value;
      return true;
    });
    return found;
  };
  outline.id = std::move(id);
  if (fields[kMethod]) {
    outline.method = std::string(method);
  } else {
    outline.method.reset();
  }
  outline.has_result = fields[kResult].has_value();
  outline.has_error = fields[kError].has_value();
  outline.is_error_result =
      fields[kResult] && (*fields[kResult])[0] == '{' && member_of(*fields[kResult], "isError", 2) == "true";
  outline.tool.clear();
  if (fields[kMethod] && method == "tools/call" && fields[kParams] && (*fields[kParams])[0] == '{') {
    const std::optional<std::string_view> name = member_of(*fields[kParams], "name", 2);
    if (name && CompactReader::string_contents(*name, text)) outline.tool.assign(text);
  }
  return true;
}

}  // namespace

bool read_message_outline(std::string_view line, const CompactRewriter* rewriter,
                          MessageOutline& outline, std::string& out) {
  // Most messages come in the one-pass reader's form; the parser reads the
  // rest, and judges every line that is no message.
  if (read_compact_outline(line, rewriter, outline, out)) return true;
  const ParsedLine parsed(line);
  MessageElements elements;
  if (!parsed.ok() || !read_elements(parsed.root(), elements)) return false;
  outline.id.clear();
  if (elements.id) SortedWriter(nullptr).write(outline.id, *elements.id);
  if (elements.method) {
    outline.method = std::string(*elements.method);
  } else {
    outline.method.reset();
  }
  outline.has_result = elements.result.has_value();
  outline.has_error = elements.error.has_value();
  outline.is_error_result = false;
  if (elements.result && elements.result->is_object()) {
    const std::optional<Element> flag = last_member(*elements.result, "isError");
    outline.is_error_result = flag && flag->is_bool() && flag->get_bool().value_unsafe();
  }
  outline.tool.clear();
  if (elements.method == "tools/call" && elements.params && elements.params->is_object()) {
    const std::optional<Element> name = last_member(*elements.params, "name");
    if (name && name->is_string()) outline.tool = std::string(name->get_string().value_unsafe());
  }
  SortedWriter(rewriter).write(out, parsed.root());
  return true;
}

std::optional<JsonValue> read_value_at(std::string_view line,
                                       std::initializer_list<std::string_view> path) {
  bool repeated_key = false;
  return read_value_at(line, path, repeated_key);
}

std::optional<JsonValue> read_value_at(std::string_view line,
                                       std::initializer_list<std::string_view> path,
                                       bool& repeated_key) {
  const ParsedLine parsed(line);
  if (!parsed.ok()) return std::nullopt;
  Element at = parsed.root();
  for (const std::string_view key : path) {
    if (!at.is_object()) return std::nullopt;
    const std::optional<Element> member = last_member(at, key);
    if (!member) return std::nullopt;
    at = *member;
  }
  return to_value(at, &repeated_key);
}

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
