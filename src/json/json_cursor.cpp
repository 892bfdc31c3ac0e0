#include "json/json_cursor.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace kmi {
namespace {

bool read_hex4(Cursor& cur, uint32_t& value) {
  if (cur.at + 4 > cur.text.size()) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(cur.text[cur.at + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  cur.at += 4;
  return true;
}

// The end of the run of string bytes from `at` that need no second look:
// neither '"', '\\' nor a control character. Checked eight bytes at a time,
// as most of a record is plain text inside strings.
size_t plain_run_end(std::string_view text, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (at + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;  // a byte below 0x20
    const uint64_t found = control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
    // The lowest flagged byte is exact (a false flag can only follow a true
    // one); in memory order it is the lowest on a little-endian machine.
    if (found != 0 && std::endian::native == std::endian::little) {
      return at + static_cast<size_t>(std::countr_zero(found)) / 8;
    }
    if (found != 0) break;
    at += 8;
  }
  while (at < text.size() && text[at] != '"' && text[at] != '\\' &&
         static_cast<unsigned char>(text[at]) >= 0x20) {
    ++at;
  }
  return at;
}

}  // namespace

bool read_string(Cursor& cur, std::string* out) {
  if (!cur.eat('"')) return false;
  const std::string_view text = cur.text;
  for (;;) {
    // Step over the plain run in one go: most strings have no escapes.
    const size_t run = plain_run_end(text, cur.at);
    if (out != nullptr) out->append(text.substr(cur.at, run - cur.at));
    cur.at = run;
    if (cur.done()) return false;
    const char c = text[cur.at++];
    if (c == '"') return true;
    if (c != '\\') return false;  // a raw control character
    if (cur.done()) return false;
    const char escape = text[cur.at++];
    char plain = 0;
    switch (escape) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t code = 0;
        if (!read_hex4(cur, code)) return false;
        if (code >= 0xD800 && code < 0xDC00 && cur.text.substr(cur.at, 2) == "\\u") {
          Cursor low_cur = cur;
          low_cur.at += 2;
          uint32_t low = 0;
          if (read_hex4(low_cur, low) && low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            cur = low_cur;
          }
        }
        if (out != nullptr) append_utf8(*out, code);  // a lone surrogate reads U+FFFD
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
  }
}

bool read_key(Cursor& cur, std::string& scratch, std::string_view& key) {
  if (cur.peek() != '"') return false;
  const size_t end = plain_run_end(cur.text, cur.at + 1);
  if (end < cur.text.size() && cur.text[end] == '"') {
    key = cur.text.substr(cur.at + 1, end - cur.at - 1);
    cur.at = end + 1;
    return true;
  }
  scratch.clear();
  if (!read_string(cur, &scratch)) return false;
  key = scratch;
  return true;
}

namespace {

bool read_uint(Cursor& cur, uint64_t& value) {
  const size_t start = cur.at;
  value = 0;
  while (!cur.done() && cur.peek() >= '0' && cur.peek() <= '9') {
    value = value * 10 + static_cast<uint64_t>(cur.peek() - '0');
    ++cur.at;
  }
  const size_t digits = cur.at - start;
  // Anything that continues the number (a fraction, an exponent) makes it
  // something other than a count.
  const char next = cur.peek();
  return digits > 0 && digits <= 19 && next != '.' && next != 'e' && next != 'E';
}

bool skip_literal(Cursor& cur) {
  const size_t start = cur.at;
  while (!cur.done()) {
    const char c = cur.peek();
    const bool number = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                        c == 'E';
    if (!number && !(c >= 'a' && c <= 'z')) break;
    ++cur.at;
  }
  const std::string_view word = cur.text.substr(start, cur.at - start);
  if (word.empty()) return false;
  if (word == "true" || word == "false" || word == "null") return true;
  return (word[0] >= '0' && word[0] <= '9') || word[0] == '-';
}

}  // namespace

// Steps over one value. Checks the structure (brackets, strings, separators)
// and the literal words, not every detail of number syntax.
bool skip_value(Cursor& cur, int depth) {
  if (depth > 200) return false;
  cur.skip_space();
  const char c = cur.peek();
  if (c == '"') return read_string(cur, nullptr);
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++cur.at;
    cur.skip_space();
    if (cur.eat(close)) return true;
    for (;;) {
      cur.skip_space();
      if (c == '{') {
        if (!read_string(cur, nullptr)) return false;
        cur.skip_space();
        if (!cur.eat(':')) return false;
      }
      if (!skip_value(cur, depth + 1)) return false;
      cur.skip_space();
      if (cur.eat(close)) return true;
      if (!cur.eat(',')) return false;
    }
  }
  return skip_literal(cur);
}

// Steps over the value of "message", the bulk of most records, which the
// report never looks into: checks that its brackets pair up and its strings
// end, and leaves the rest of its grammar unread. A record cut short while
// being written always fails here or after.
bool skip_message(Cursor& cur) {
  const std::string_view text = cur.text;
  const char first = cur.peek();
  if (first != '{' && first != '[') return skip_value(cur, 0);
  std::array<char, 201> open{};  // the closing bracket each open one needs
  size_t depth = 0;
  size_t at = cur.at;
  while (at < text.size()) {
    const char c = text[at];
    switch (c) {
      case '"': {
        // To the closing quote, stepping over escapes.
        size_t end = at + 1;
        for (;;) {
          end = plain_run_end(text, end);
          if (end >= text.size()) return false;
          if (text[end] == '"') break;
          if (text[end] != '\\' || end + 1 >= text.size()) return false;  // a raw control
          end += 2;
        }
        at = end + 1;
        continue;
      }
      case '{':
      case '[':
        if (depth == open.size()) return false;
        open[depth++] = c == '{' ? '}' : ']';
        break;
      case '}':
      case ']':
        if (depth == 0 || open[depth - 1] != c) return false;
        if (--depth == 0) {
          cur.at = at + 1;
          return true;
        }
        break;
      default:
        break;
    }
    ++at;
  }
  return false;
}

namespace {

bool read_bool(Cursor& cur, bool& value) {
  const std::string_view rest = cur.text.substr(cur.at);
  if (rest.substr(0, 4) == "true") {
    value = true;
    cur.at += 4;
    return true;
  }
  if (rest.substr(0, 5) == "false") {
    value = false;
    cur.at += 5;
    return true;
  }
  return false;
}

}  // namespace

// Reads a value wanted as a string; a value of another type is stepped over
// and leaves `out` empty.
bool read_string_member(Cursor& cur, std::string& out) {
  out.clear();
  if (cur.peek() == '"') return read_string(cur, &out);
  return skip_value(cur, 0);
}

bool read_uint_member(Cursor& cur, std::optional<uint64_t>& out) {
  const char c = cur.peek();
  if (c >= '0' && c <= '9') {
    Cursor probe = cur;
    uint64_t value = 0;
    if (read_uint(probe, value)) {
      cur = probe;
      out = value;
      return true;
    }
  }
  return skip_value(cur, 0);
}

bool read_bool_member(Cursor& cur, bool& out) {
  if (read_bool(cur, out)) return true;
  return skip_value(cur, 0);
}

bool read_string_array_member(Cursor& cur, std::vector<std::string>& out) {
  if (cur.peek() != '[') return skip_value(cur, 0);
  Cursor probe = cur;
  ++probe.at;
  probe.skip_space();
  if (probe.eat(']')) {
    cur = probe;
    return true;
  }
  for (;;) {
    probe.skip_space();
    if (probe.peek() == '"') {
      std::string item;
      if (!read_string(probe, &item)) return false;
      out.push_back(std::move(item));
    } else if (!skip_value(probe, 1)) {
      return false;
    }
    probe.skip_space();
    if (probe.eat(']')) break;
    if (!probe.eat(',')) return false;
  }
  cur = probe;
  return true;
}

}  // namespace kmi
