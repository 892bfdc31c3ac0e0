/*
 * Turns a trace file, one JSON object per line, into a text report, or follows the file as it
 * grows. LineFeed cuts the bytes into lines, parse_record_into scans a line into RecordFields,
 * TraceSummary adds the records up, and report formats the totals; piped following skips the
 * summary and prints follow_line per record. The scanner functions share one Cursor: on true it
 * stands just past what was read, and on false the whole line is given up. Records have to be
 * added in file order, because the time span, the newest tool calls and the pairing of answers
 * with calls depend on it.
 */
#include "view.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "console.hpp"
#include "platform/clock.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"
#include "platform/trace_file.hpp"
#include "utf8.hpp"

namespace kmi {

namespace {

constexpr TextStyle kHeading{Color::kYellow, Background::kDefault, true, false};
constexpr TextStyle kCount{Color::kGreen, Background::kDefault, true, false};
constexpr TextStyle kBad{Color::kRed, Background::kDefault, true, false};
constexpr TextStyle kDimmed{Color::kDefault, Background::kDefault, false, true};
constexpr TextStyle kName{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kLatency{Color::kBrightBlue, Background::kDefault, false, false};
// Used for the closing bar of the report. The alert and finding rules printed in the report take
// kBad instead.
constexpr TextStyle kRule{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kErrorBadge{Color::kWhite, Background::kRed, true, false};
constexpr TextStyle kRiskBadge{Color::kBlack, Background::kYellow, true, false};
constexpr TextStyle kOkBadge{Color::kBlack, Background::kGreen, true, false};

// ---- The record scanner ------------------------------------------------

// A cursor over one line. Every step checks the end, so a line cut short
// anywhere fails instead of reading past it.
struct Cursor {
  std::string_view text;
  size_t at = 0;

  bool done() const { return at >= text.size(); }
  // The end of the text reads as a zero byte, which matches no character the scanner looks for.
  // Callers can therefore compare or eat without testing for the end first.
  char peek() const { return at < text.size() ? text[at] : '\0'; }
  // Records are written without white space: one look, almost always.
  void skip_space() {
    if (at < text.size() && static_cast<unsigned char>(text[at]) > ' ') return;
    skip_space_run();
  }
  void skip_space_run() {
    // Steps over the four white space characters of JSON and no others. Any other control
    // character stays under the cursor and fails at the next expected token.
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Splits the code point into six-bit groups behind a lead byte that tells the length. U+20AC takes
// the three-byte branch and gives E2 82 AC. Surrogates have to be dealt with by the caller, as
// read_string does.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The end of the run of string bytes from `at` that need no second look:
// neither '"', '\\' nor a control character. Checked eight bytes at a time,
// as most of a record is plain text inside strings.
size_t plain_run_end(std::string_view text, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // Sets the high bit of a byte that is zero. XOR with a word full of one character turns each
  // match into zero, so the same test finds quotes and backslashes.
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (at + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    // Bytes of 0x80 and above are masked out by ~word, so UTF-8 text outside ASCII counts as
    // plain.
    const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;  // a byte below 0x20
    const uint64_t found = control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
    // The lowest flagged byte is exact (a false flag can only follow a true
    // one); in memory order it is the lowest on a little-endian machine.
    if (found != 0 && std::endian::native == std::endian::little) {
      // The flag is the top bit of its byte, so dividing the bit position by 8 gives the byte: a
      // match in the third byte sets bit 23, and 23 / 8 is 2.
      return at + static_cast<size_t>(std::countr_zero(found)) / 8;
    }
    // Reached with a match on a big-endian machine, where the bit position does not give the first
    // byte in memory. The loop below then finds it one byte at a time.
    if (found != 0) break;
    at += 8;
  }
  while (at < text.size() && text[at] != '"' && text[at] != '\\' &&
         static_cast<unsigned char>(text[at]) >= 0x20) {
    ++at;
  }
  return at;
}

// Reads a string at the cursor (which is on its opening quote). Decodes it
// into `out` when given, otherwise only steps over it.
bool read_string(Cursor& cur, std::string* out) {
  if (!cur.eat('"')) return false;
  const std::string_view text = cur.text;
  for (;;) {
    // Step over the plain run in one go: most strings have no escapes.
    const size_t run = plain_run_end(text, cur.at);
    if (out != nullptr) out->append(text.substr(cur.at, run - cur.at));
    cur.at = run;
    // The run ended at the end of the text, so the closing quote is missing and the string was cut
    // short.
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
          // Works on a copy, so that when the second escape is not a low surrogate the cursor
          // still stands before it and the next turn decodes it by itself.
          Cursor low_cur = cur;
          low_cur.at += 2;
          uint32_t low = 0;
          if (read_hex4(low_cur, low) && low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            cur = low_cur;
          }
        }
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;  // a lone surrogate
        if (out != nullptr) append_utf8(*out, code);
        // Goes on with the outer loop, since the code point is already appended and the
        // single-character append below must not run.
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
  }
}

// Reads a member name at the cursor: a view into the line when it has no
// escapes, as record keys never do, or else decoded into `scratch`.
bool read_key(Cursor& cur, std::string& scratch, std::string_view& key) {
  // The key may point into scratch, so it is good until scratch is next written. Callers have to
  // be done with it before they read another key.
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
  // Nineteen digits is the longest run that fits 64 bits whatever the digits are. The sum may wrap
  // on a longer one, but the result is then refused here. On false the cursor has already moved,
  // which is why read_uint_member hands in a copy.
  return digits > 0 && digits <= 19 && next != '.' && next != 'e' && next != 'E';
}

bool skip_value(Cursor& cur, int depth);

// Collects the whole run of lower-case letters and number characters before judging it, so a word
// cut short such as "tru" is refused. A comma, a bracket or a space ends the run.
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

// Steps over one value. Checks the structure (brackets, strings, separators)
// and the literal words, not every detail of number syntax.
bool skip_value(Cursor& cur, int depth) {
  // Bounds the recursion, so deeply nested input fails the line instead of using up the stack.
  // Callers already inside an array or object pass the depth they are at.
  if (depth > 200) return false;
  cur.skip_space();
  const char c = cur.peek();
  if (c == '"') return read_string(cur, nullptr);
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++cur.at;
    cur.skip_space();
    // The empty container is taken here, so that inside the loop a closing bracket right after a
    // comma is an error: in [1,] the second value comes out as an empty literal and fails.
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
  // A message that is not an object or array is short, and the stricter skip_value handles it.
  if (first != '{' && first != '[') return skip_value(cur, 0);
  // A fixed stack instead of recursion. The 202nd bracket open at once fails the line.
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
        // Back at depth zero the bracket that opened the value is closed. The cursor goes just
        // past it, and the caller checks what follows.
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

// Compares the first letters and not the end of the word: for "truex" it returns true with the
// cursor on x, and the caller then fails because it finds neither a comma nor a bracket.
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
    // Reads on a copy, so a number that is not a count can be stepped over from its first digit.
    // For 12.5 read_uint stops at the point and fails, skip_value passes the whole number, and out
    // stays as it was.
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
  // When the value is neither true nor false, read_bool has not touched out or the cursor, so the
  // value is stepped over and out keeps what it held.
  if (read_bool(cur, out)) return true;
  return skip_value(cur, 0);
}

bool read_string_array_member(Cursor& cur, std::vector<std::string>& out) {
  // A value that is not an array counts as no entries and does not fail the record. Items that are
  // not strings are stepped over in the loop in the same way.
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

// Reads "findings": an array of objects whose "rule", "where" and "excerpt"
// are strings. Entries of another shape are stepped over.
bool read_findings_member(Cursor& cur, std::vector<RecordFinding>& out) {
  if (cur.peek() != '[') return skip_value(cur, 0);
  ++cur.at;
  cur.skip_space();
  if (cur.eat(']')) return true;
  for (;;) {
    cur.skip_space();
    if (cur.peek() == '{') {
      // An empty object passes straight through to the rule test below and adds nothing.
      ++cur.at;
      RecordFinding finding;
      cur.skip_space();
      if (!cur.eat('}')) {
        std::string key;
        for (;;) {
          cur.skip_space();
          key.clear();
          if (!read_string(cur, &key)) return false;
          cur.skip_space();
          if (!cur.eat(':')) return false;
          cur.skip_space();
          bool ok = true;
          if (key == "rule") {
            ok = read_string_member(cur, finding.rule);
          } else if (key == "where") {
            ok = read_string_member(cur, finding.where);
          } else if (key == "excerpt") {
            ok = read_string_member(cur, finding.excerpt);
          } else {
            // Depth 2, as the value lies inside the array and one of its objects.
            ok = skip_value(cur, 2);
          }
          if (!ok) return false;
          cur.skip_space();
          if (cur.eat('}')) break;
          if (!cur.eat(',')) return false;
        }
      }
      // A finding without a rule is dropped, while the record itself stays good.
      if (!finding.rule.empty()) out.push_back(std::move(finding));
    } else if (!skip_value(cur, 1)) {
      return false;
    }
    cur.skip_space();
    if (cur.eat(']')) return true;
    if (!cur.eat(',')) return false;
  }
}

// ---- Times -------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts the year from March, so that the leap day falls at its end and the month lengths follow
  // the one formula below. January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the era is 4, the year in it 369, the day
  // of the year 306 and the day of the era 135080: 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// Nanoseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00" (or
// "Z"), the form records are written in; nothing for anything else.
std::optional<int64_t> parse_utc_nanoseconds(std::string_view ts) {
  const auto number = [&ts](size_t at, size_t length, int64_t& value) {
    if (at + length > ts.size()) return false;
    value = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return false;
      value = value * 10 + (ts[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // Besides reading the digits, this proves that the text has at least 19 characters, so the
  // separators below can be indexed without a length test.
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) ||
      !number(11, 2, hour) || !number(14, 2, minute) || !number(17, 2, second)) {
    return std::nullopt;
  }
  if (ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':') {
    return std::nullopt;
  }
  int64_t fraction = 0;
  size_t at = 19;
  if (at < ts.size() && ts[at] == '.') {
    // The first digit is worth a tenth of a second: ".5" gives 500,000,000 and ".000123" gives
    // 123,000. After nine digits the scale is 0, so further digits are accepted and add nothing.
    int64_t scale = 100'000'000;
    for (++at; at < ts.size() && ts[at] >= '0' && ts[at] <= '9'; ++at) {
      fraction += (ts[at] - '0') * scale;
      scale /= 10;
    }
  }
  const std::string_view zone = ts.substr(at);
  if (zone != "+00:00" && zone != "Z") return std::nullopt;
  // Fields out of range are no time. A 64-bit count of nanoseconds since
  // 1970 reaches into 2262, so from 1970 to 2261 neither the sum below nor
  // the span between two times can overflow.
  if (year < 1970 || year > 2261 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(year, month, day);
  return ((days * 24 + hour) * 60 + minute) * 60 * 1'000'000'000 + second * 1'000'000'000 +
         fraction;
}

std::string duration_text(uint64_t microseconds) {
  return format_duration(std::chrono::microseconds(microseconds));
}

// The p50, p95, p99 and maximum of `values` (not empty) by nearest rank: the
// smallest value with at least p% of them at or below it. Selects rather
// than sorts, in increasing rank, so each selection works on what is left
// above the one before; `values` ends up partly ordered.
std::array<uint32_t, 4> percentiles(std::vector<uint32_t>& values) {
  std::array<uint32_t, 4> found{};
  auto from = values.begin();
  int i = 0;
  for (const size_t p : {50, 95, 99, 100}) {
    // Rounds the rank up. With 10 values p50 gives 599 / 100, the 5th smallest, while p95, p99 and
    // 100 all give the 10th, so a short list shows its maximum three times.
    const size_t rank = (values.size() * p + 99) / 100;
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank == 0 ? 0 : rank - 1);
    if (nth >= from) {
      std::nth_element(from, nth, values.end());
      // Everything before nth is now no greater than it, so the next and higher rank can be
      // searched from here on.
      from = nth;
    }
    found[i++] = *nth;
  }
  return found;
}

// ---- The report --------------------------------------------------------

void append_heading(std::string& out, std::string_view title, bool colours) {
  out += '\n';
  append_styled(out, std::string("\u2500\u2500\u2500 ") + std::string(title) + " \u2500\u2500\u2500",
                kHeading, colours);
  out += '\n';
}

// "  None." under a heading whose list is empty.
void append_none_line(std::string& out, bool colours) {
  out += "  ";
  append_styled(out, "None.", kDimmed, colours);
  out += '\n';
}

std::string count_text(uint64_t n) { return fmt::format_int(n).str(); }

// "1 request", "2 requests".
std::string plural(uint64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// Counts UTF-8 characters, for column widths.
size_t display_width(std::string_view text) {
  size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so the byte that starts a
  // character is the one counted.
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  const size_t have = display_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t have = display_width(text);
  std::string out;
  if (have < width) out.append(width - have, ' ');
  out += text;
  return out;
}

// Cuts a shown text to `limit` characters, marking the cut with "…".
std::string shorten(std::string_view text, size_t limit) {
  if (display_width(text) <= limit) return std::string(text);
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // One place is kept for the ellipsis: with a limit of 5, "abcdefg" becomes "abcd…". Stopping
    // where a character starts keeps multi-byte characters whole.
    if (starts_char && ++width > limit - 1) break;
    out += text[i];
  }
  return out + "\u2026";
}

void append_latency_table(std::string& out, std::string_view title, std::string_view column,
                          std::map<std::string, LatencyStats, std::less<>>& rows, bool colours) {
  append_heading(out, title, colours);
  if (rows.empty()) {
    out += "  ";
    append_styled(out, "None recorded.", kDimmed, colours);
    out += '\n';
    return;
  }
  // The width is measured on the same cleaned and shortened text that is printed below. Changing
  // one place without the other puts the columns out of line.
  constexpr size_t kMaxName = 40;
  size_t name_width = column.size();
  for (const auto& [name, stats] : rows) {
    name_width = std::max(name_width, display_width(shorten(terminal_safe(name), kMaxName)));
  }
  out += "  " + pad_right(column, name_width);
  for (std::string_view h : {"CALLS", "ERRORS", "P50", "P95", "P99", "MAX"}) out += pad_left(h, 10);
  out += '\n';
  for (auto& [name, stats] : rows) {
    out += "  ";
    append_styled(out, pad_right(shorten(terminal_safe(name), kMaxName), name_width), kName,
                  colours);
    out += pad_left(count_text(stats.calls), 10);
    const std::string errors = pad_left(count_text(stats.errors), 10);
    append_styled(out, errors, stats.errors > 0 ? kBad : TextStyle{}, colours);
    if (stats.latencies_us.empty()) {
      // Calls without any timed answer have no percentiles. The four dashes fill the P50 to MAX
      // columns, and percentiles is not called on an empty list.
      for (int i = 0; i < 4; ++i) append_styled(out, pad_left("-", 10), kDimmed, colours);
    } else {
      for (const uint32_t latency : percentiles(stats.latencies_us)) {
        append_styled(out, pad_left(duration_text(latency), 10), kLatency, colours);
      }
    }
    out += '\n';
  }
}

}  // namespace

namespace {

// The members of a record that the report reads.
enum class Member {
  // A member name that is not known maps to kOther, whose value is stepped over, so records with
  // extra members still read.
  kSeq, kTs, kDir, kKind, kMethod, kTool, kText, kLatency, kReqSeq, kCount, kError,
  kUnmatched, kAlerts, kFindings, kMessage, kHttp, kOther
};

// Decided by length first, then compared at a length known to the compiler:
// this runs for every member of every line.
template <size_t N>
bool key_is(std::string_view key, const char (&name)[N]) {
  // Does not look at the length: the caller must already know that key has N - 1 bytes, as the
  // switch on the size in member_named does.
  return std::memcmp(key.data(), name, N - 1) == 0;
}

Member member_named(std::string_view key) {
  const auto is = [&key](const auto& name) { return key_is(key, name); };
  switch (key.size()) {
    case 2: return is("ts") ? Member::kTs : Member::kOther;
    case 3: return is("seq") ? Member::kSeq : is("dir") ? Member::kDir : Member::kOther;
    case 4:
      return is("kind") ? Member::kKind : is("tool") ? Member::kTool : is("text") ? Member::kText
             : is("http") ? Member::kHttp : Member::kOther;
    case 5: return is("count") ? Member::kCount : is("error") ? Member::kError : Member::kOther;
    case 6: return is("method") ? Member::kMethod : is("alerts") ? Member::kAlerts : Member::kOther;
    case 7: return is("message") ? Member::kMessage : is("req_seq") ? Member::kReqSeq : Member::kOther;
    case 8: return is("findings") ? Member::kFindings : Member::kOther;
    case 9: return is("unmatched") ? Member::kUnmatched : Member::kOther;
    case 10: return is("latency_us") ? Member::kLatency : Member::kOther;
    default: return Member::kOther;
  }
}

// The "http" object of the forwarding proxy's records; members of another
// type or name are skipped.
bool read_http_member(Cursor& cur, std::string& scratch, RecordHttp& out) {
  out = RecordHttp();
  // A value that is not an object leaves present false, so the record counts as one without HTTP
  // data.
  if (!cur.eat('{')) return skip_value(cur, 0);
  out.present = true;
  cur.skip_space();
  if (cur.eat('}')) return true;
  for (;;) {
    cur.skip_space();
    std::string_view key;
    if (!read_key(cur, scratch, key)) return false;
    cur.skip_space();
    if (!cur.eat(':')) return false;
    cur.skip_space();
    bool ok = true;
    std::optional<uint64_t> number;
    if (key == "exchange" || key == "status") {
      ok = read_uint_member(cur, number);
      (key == "exchange" ? out.exchange : out.status) = number.value_or(0);
    } else if (key == "method") {
      ok = read_string_member(cur, out.method);
    } else if (key == "path") {
      ok = read_string_member(cur, out.path);
    } else if (key == "via") {
      ok = read_string_member(cur, out.via);
    } else if (key == "session") {
      ok = read_string_member(cur, out.session);
    } else {
      ok = skip_value(cur, 1);
    }
    if (!ok) return false;
    cur.skip_space();
    if (cur.eat('}')) return true;
    if (!cur.eat(',')) return false;
  }
}

// parse_record into `record`, whose strings and lists are reused from line
// to line so that reading a large file allocates almost nothing.
bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch) {
  // Everything is reset first, because the record still holds the previous line and absent members
  // would otherwise keep its values. After a false return the record may be partly filled and must
  // not be used.
  record.seq.reset();
  record.ts.clear();
  record.dir.clear();
  record.kind.clear();
  record.method.clear();
  record.tool.clear();
  record.text.clear();
  record.latency_us.reset();
  record.req_seq.reset();
  record.count = 0;
  record.error = false;
  record.unmatched = false;
  record.alerts.clear();
  record.findings.clear();
  record.http = RecordHttp();

  Cursor cur{line};
  cur.skip_space();
  if (!cur.eat('{')) return false;
  cur.skip_space();
  if (!cur.eat('}')) {
    std::string_view key;
    for (;;) {
      cur.skip_space();
      if (!read_key(cur, scratch, key)) return false;
      cur.skip_space();
      if (!cur.eat(':')) return false;
      cur.skip_space();
      bool ok = true;
      switch (member_named(key)) {
        case Member::kMessage: ok = skip_message(cur); break;
        case Member::kSeq: ok = read_uint_member(cur, record.seq); break;
        case Member::kTs: ok = read_string_member(cur, record.ts); break;
        case Member::kDir: ok = read_string_member(cur, record.dir); break;
        case Member::kKind: ok = read_string_member(cur, record.kind); break;
        case Member::kMethod: ok = read_string_member(cur, record.method); break;
        case Member::kTool: ok = read_string_member(cur, record.tool); break;
        case Member::kText: ok = read_string_member(cur, record.text); break;
        case Member::kLatency: ok = read_uint_member(cur, record.latency_us); break;
        case Member::kReqSeq: ok = read_uint_member(cur, record.req_seq); break;
        case Member::kCount: {
          std::optional<uint64_t> count;
          ok = read_uint_member(cur, count);
          // A count that is no plain number adds 0 to the dropped total instead of failing the
          // record.
          record.count = count.value_or(0);
          break;
        }
        case Member::kError: ok = read_bool_member(cur, record.error); break;
        case Member::kUnmatched: ok = read_bool_member(cur, record.unmatched); break;
        case Member::kAlerts:
          // Cleared again because the reader appends: when a line names the member twice, the
          // later list replaces the earlier one.
          record.alerts.clear();
          ok = read_string_array_member(cur, record.alerts);
          break;
        case Member::kFindings:
          record.findings.clear();
          ok = read_findings_member(cur, record.findings);
          break;
        case Member::kHttp: ok = read_http_member(cur, scratch, record.http); break;
        case Member::kOther: ok = skip_value(cur, 0); break;
      }
      if (!ok) return false;
      cur.skip_space();
      if (cur.eat('}')) break;
      if (!cur.eat(',')) return false;
    }
  }
  cur.skip_space();
  // Anything but white space after the closing brace makes the line malformed. An empty object
  // does read, and add_read then counts it as unknown because it has no seq.
  return cur.done();
}

}  // namespace

std::optional<RecordFields> parse_record(std::string_view line) {
  // Uses fresh buffers for every call, which suits following a file. TraceSummary calls
  // parse_record_into with kept buffers instead.
  RecordFields record;
  std::string scratch;
  if (!parse_record_into(line, record, scratch)) return std::nullopt;
  return record;
}

std::string terminal_safe(std::string_view text) {
  // Made valid UTF-8 first, so the test for C1 controls below meets whole characters and not stray
  // bytes.
  const std::string clean = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clean[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Control bytes become visible text: the escape byte 0x1B is printed as the four characters
      // \x1b, so text from a trace cannot steer the terminal.
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && i + 1 < clean.size() &&
               static_cast<unsigned char>(clean[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls: some terminals act on them (CSI).
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(clean[i + 1]));
      // The pair C2 9B is U+009B: the second byte equals the code point and was printed above, so
      // it is passed over here.
      ++i;
    } else {
      out += clean[i];
    }
  }
  return out;
}

namespace {

// The entry of `rows` named `name`, made when missing.
LatencyStats& row(std::map<std::string, LatencyStats, std::less<>>& rows, std::string_view name) {
  // Looks up by view first, so a string is built just once per new name and not for every record.
  const auto found = rows.find(name);
  if (found != rows.end()) return found->second;
  return rows.emplace(std::string(name), LatencyStats{}).first->second;
}

}  // namespace

void TraceSummary::read_line(std::string_view line, ReadLine& read, std::string& scratch) {
  // Takes off the carriage return of a CRLF line end, so that a line holding nothing else counts
  // as blank and not as malformed.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    read.state = LineState::kBlank;
  } else if (parse_record_into(line, read.fields, scratch)) {
    read.state = LineState::kRead;
  } else {
    read.state = LineState::kMalformed;
  }
}

void TraceSummary::add_line(std::string_view line) {
  read_line(line, line_, scratch_);
  add_read(line_);
}

void TraceSummary::add_lines(const std::vector<std::string_view>& lines) {
  // Fewer lines than this are not worth a thread.
  constexpr size_t kSplitAt = 1024;
  // Grown but not shrunk, so the strings inside the entries keep their memory from batch to batch.
  // Entries past lines.size() are leftovers and are not looked at.
  if (lines_.size() < lines.size()) lines_.resize(lines.size());
  // Safe to run on two threads at once because the ranges do not overlap, the vector is not
  // resized meanwhile, and each thread brings its own scratch. No totals are touched here.
  const auto read_range = [this, &lines](size_t begin, size_t end, std::string& scratch) {
    for (size_t i = begin; i < end; ++i) read_line(lines[i], lines_[i], scratch);
  };
  // With 1023 lines half is 1023 and no helper starts; with 3000 lines this thread reads 0 to 1499
  // and the helper 1500 to 2999.
  const size_t half = lines.size() < kSplitAt ? lines.size() : lines.size() / 2;
  std::thread helper;
  size_t mine = half;
  if (half < lines.size()) {
    try {
      helper = std::thread([&read_range, half, &lines] {
        std::string scratch;
        read_range(half, lines.size(), scratch);
      });
    } catch (const std::system_error&) {
      mine = lines.size();  // no thread to be had: all of it here
    }
  }
  read_range(0, mine, scratch_);
  // The helper refers to local variables and writes into lines_, so it has to finish before the
  // results are used or this function returns.
  if (helper.joinable()) helper.join();
  // Added on this thread in line order, whichever thread did the reading, so the totals come out
  // the same as with add_line.
  for (size_t i = 0; i < lines.size(); ++i) add_read(lines_[i]);
}

void TraceSummary::add_read(ReadLine& read) {
  if (read.state == LineState::kBlank) return;
  if (read.state == LineState::kMalformed) {
    ++malformed_;
    return;
  }
  RecordFields& r = read.fields;
  static constexpr std::array<std::string_view, 8> kKinds = {
      "start", "request", "response", "notification", "invalid", "stderr", "dropped", "exchange"};
  // Well-formed JSON that is not a record of a listed kind lands in a counter of its own, apart
  // from the malformed lines.
  if (!r.seq || r.ts.empty() ||
      std::find(kKinds.begin(), kKinds.end(), r.kind) == kKinds.end()) {
    ++unknown_;
    return;
  }
  ++records_;
  // Taken before the early returns, so start, dropped and exchange records also stretch the
  // reported time span.
  if (first_ts_.empty()) first_ts_ = r.ts;
  last_ts_ = r.ts;
  if (r.kind == "start") return;
  if (r.kind == "dropped") {
    dropped_ += r.count;
    return;
  }
  if (r.http.present) add_http(r);
  // An exchange record feeds the HTTP sessions through add_http and nothing below, so it does not
  // show up among the messages per direction.
  if (r.kind == "exchange") return;
  {
    auto dir = totals_.find(std::string_view(r.dir));
    // Looked up by view first, so a string key is built when a direction or kind is new and not
    // for every record.
    if (dir == totals_.end()) dir = totals_.emplace(r.dir, std::map<std::string, uint64_t, std::less<>>{}).first;
    auto kind = dir->second.find(std::string_view(r.kind));
    if (kind == dir->second.end()) kind = dir->second.emplace(r.kind, 0).first;
    ++kind->second;
  }
  if (r.kind == "invalid") {
    ++invalid_;
    // The counter above goes on after the list is full, and the report prints the difference as
    // "... and N more". Alerts and findings work the same way.
    if (invalid_shown_.size() < kMaxShownInvalidLines) invalid_shown_.emplace_back(r.dir, r.text);
    return;
  }
  if (r.kind == "request") {
    if (!r.method.empty()) ++row(methods_, r.method).calls;
    if (!r.tool.empty()) {
      ++row(tools_, r.tool).calls;
      // A ring over the newest calls: the counter picks the slot and runs on, so it also tells
      // report which slot was written last.
      ToolCall& call = newest_[newest_count_++ % newest_.size()];
      call.seq = *r.seq;
      call.ts = r.ts;
      call.tool = r.tool;
      call.alerts = r.alerts;
      // The slot may still hold the answer of an older call. Without these resets, a call still
      // waiting would show that call's latency, error and status.
      call.latency_us.reset();
      call.error = false;
      call.http_status = 0;
    }
  }
  if (!r.alerts.empty()) {
    for (const std::string& rule : r.alerts) {
      ++alert_count_;
      if (alerts_.size() < kMaxShownAlerts) alerts_.push_back({r.ts, r.tool, rule});
    }
  }
  for (RecordFinding& finding : r.findings) {
    ++finding_count_;
    if (findings_.size() < kMaxShownFindings) {
      // The finding is moved out of the record, so nothing later may read r.findings. The next
      // parse into this entry clears the list.
      findings_.push_back({r.ts, r.tool.empty() ? r.method : r.tool, std::move(finding)});
    }
  }
  if (r.kind != "response") return;
  if (r.unmatched) ++unmatched_;
  // Counts the answers that name their request. The report subtracts them from the requests to get
  // the unanswered ones.
  if (r.req_seq) ++paired_;
  const auto add_answer = [&r](LatencyStats& stats) {
    if (r.error) ++stats.errors;
    if (r.latency_us) {
      // Latencies are kept in 32 bits to save memory, and longer ones are capped at 4,294,967,295
      // microseconds, about 71 minutes.
      stats.latencies_us.push_back(
          static_cast<uint32_t>(std::min<uint64_t>(*r.latency_us, UINT32_MAX)));
    }
  };
  // The answer is booked under the names in the response itself, so a name can have errors and
  // latencies while its call count is 0.
  if (!r.method.empty()) add_answer(row(methods_, r.method));
  if (!r.tool.empty()) add_answer(row(tools_, r.tool));
  if (r.req_seq) {
    // Until the ring is full just the first newest_count_ slots have been written. When none of
    // them has this seq, the list stays as it is.
    const size_t held = std::min(newest_count_, newest_.size());
    for (size_t i = 0; i < held; ++i) {
      ToolCall& call = newest_[i];
      if (call.seq == *r.req_seq) {
        call.latency_us = r.latency_us;
        call.error = r.error;
        call.http_status = r.http.status;
      }
    }
  }
}

// Not const: looking up totals_ below may add empty entries, and percentiles reorders the stored
// latencies. Neither changes a figure, so the report can be drawn again and more lines added
// afterwards.
std::string TraceSummary::report(std::string_view path, bool colours) {
  std::string out;
  append_heading(out, "\U0001F4CA TRACE REPORT: " + terminal_safe(path), colours);

  out += "  Records: ";
  append_styled(out, count_text(records_), kCount, colours);
  const auto first = parse_utc_nanoseconds(first_ts_);
  const auto last = parse_utc_nanoseconds(last_ts_);
  // When either timestamp cannot be read, the whole span is left out and the record count stands
  // alone.
  if (first && last) {
    out += "  |  Span: " + format_duration(std::chrono::nanoseconds(*last - *first));
    out += " (" + terminal_safe(first_ts_) + " \u2192 " + terminal_safe(last_ts_) + ")";
  }
  out += '\n';

  uint64_t requests = 0;
  for (const std::string_view dir : {"to_server", "to_agent"}) {
    const auto& kinds = totals_[std::string(dir)];
    const auto get = [&kinds](const char* kind) {
      const auto found = kinds.find(kind);
      return found == kinds.end() ? uint64_t{0} : found->second;
    };
    requests += get("request");
    // The label is padded to 11 characters, one more than "to_server:", so the three rows of
    // counts line up.
    out += fmt::format("  {:<11}{}, {}, {}, {} invalid\n", std::string(dir) + ":",
                       plural(get("request"), "request"), plural(get("response"), "response"),
                       plural(get("notification"), "notification"), get("invalid"));
  }
  const auto stderr_lines = totals_["stderr"]["stderr"];
  out += fmt::format("  {:<11}{}\n", "stderr:", plural(stderr_lines, "line"));

  // Held at 0, as the unsigned difference would wrap when the file holds more paired answers than
  // requests: 3 requests and 5 answers give 0.
  const uint64_t unanswered = requests > paired_ ? requests - paired_ : 0;
  const auto counter = [&](std::string_view label, uint64_t n, bool last_one) {
    out += label;
    append_styled(out, count_text(n), n > 0 ? kBad : kCount, colours);
    out += last_one ? "\n" : "  |  ";
  };
  out += "  ";
  counter("Unanswered requests: ", unanswered, false);
  counter("Unmatched responses: ", unmatched_, false);
  counter("Dropped records: ", dropped_, true);
  // Shown when there is something to tell, so an ordinary report has no such line.
  if (malformed_ > 0 || unknown_ > 0) {
    out += "  ";
    counter("Malformed lines skipped: ", malformed_, false);
    counter("Unknown lines: ", unknown_, true);
  }

  append_heading(out, "\u26A0\uFE0F INVALID LINES (" + count_text(invalid_) + ")", colours);
  if (invalid_ == 0) {
    out += "  ";
    append_styled(out, "None: every line was a JSON-RPC message.", kDimmed, colours);
    out += '\n';
  } else {
    for (const auto& [dir, text] : invalid_shown_) {
      out += "  " + terminal_safe(dir) + ": ";
      append_styled(out, shorten(terminal_safe(text), 100), kBad, colours);
      out += '\n';
    }
    if (invalid_ > invalid_shown_.size()) {
      out += fmt::format("  ... and {} more\n", invalid_ - invalid_shown_.size());
    }
  }

  append_latency_table(out, "\u23F1 METHODS", "METHOD", methods_, colours);
  append_latency_table(out, "\U0001F527 TOOLS", "TOOL", tools_, colours);

  append_heading(out, "\U0001F6A8 ALERTS (" + count_text(alert_count_) + ")", colours);
  if (alerts_.empty()) {
    append_none_line(out, colours);
  }
  for (const Alert& alert : alerts_) {
    out += "  [";
    append_styled(out, terminal_safe(alert.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(alert.tool), kName, colours);
    out += ": ";
    append_styled(out, terminal_safe(alert.rule), kBad, colours);
    out += '\n';
  }
  if (alert_count_ > alerts_.size()) {
    out += fmt::format("  ... and {} more\n", alert_count_ - alerts_.size());
  }

  append_heading(out, "\U0001F6E1 FINDINGS (" + count_text(finding_count_) + ")", colours);
  if (findings_.empty()) {
    append_none_line(out, colours);
  }
  for (const ShownFinding& shown : findings_) {
    out += "  [";
    append_styled(out, terminal_safe(shown.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(shown.subject), kName, colours);
    out += ": ";
    append_styled(out, terminal_safe(shown.finding.rule), kBad, colours);
    out += " at " + terminal_safe(shown.finding.where);
    if (!shown.finding.excerpt.empty()) {
      // Cleaned before it is shortened, so the limit counts the characters that are printed, with
      // control bytes already written out.
      out += ": \"" + shorten(terminal_safe(shown.finding.excerpt), 100) + "\"";
    }
    out += '\n';
  }
  if (finding_count_ > findings_.size()) {
    out += fmt::format("  ... and {} more\n", finding_count_ - findings_.size());
  }

  if (!http_sessions_.empty()) {
    append_heading(out, "\U0001F310 HTTP SESSIONS", colours);
    for (const auto& [session, stats] : http_sessions_) {
      out += "  ";
      append_styled(out, session.empty() ? std::string("(no session)") : "session " + terminal_safe(session),
                    kName, colours);
      out += fmt::format(": {} messages, {} tool calls", count_text(stats.messages), count_text(stats.tool_calls));
      if (!stats.statuses.empty()) out += "; HTTP";
      for (const auto& [status, count] : stats.statuses) {
        out += fmt::format(" {} \u00d7{}", status, count_text(count));
      }
      out += '\n';
    }
  }

  append_heading(out, "\U0001F50D NEWEST TOOL CALLS", colours);
  if (newest_count_ == 0) {
    out += "  ";
    append_styled(out, "No tool calls recorded.", kDimmed, colours);
    out += '\n';
  }
  const size_t held = std::min(newest_count_, newest_.size());
  for (size_t back = 0; back < held; ++back) {
    // Walks back from the slot written last. With a ring of 10 and 12 calls made, back 0 is slot
    // 11 % 10 = 1, back 1 is slot 0 and back 2 is slot 9.
    const ToolCall* call = &newest_[(newest_count_ - 1 - back) % newest_.size()];
    out += "  ";
    // An error outranks an alert in the badge; the alerts are still listed under the line. A call
    // without an answer has no error set, so its badge depends on its alerts alone.
    if (call->error) {
      append_styled(out, " \u274C ERROR ", kErrorBadge, colours);
    } else if (!call->alerts.empty()) {
      append_styled(out, " \u26A0\uFE0F RISK ", kRiskBadge, colours);
    } else {
      append_styled(out, " \u2705 OK ", kOkBadge, colours);
    }
    out += " [";
    append_styled(out, terminal_safe(call->ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(call->tool), kName, colours);
    out += " (";
    append_styled(out,
                  call->latency_us ? duration_text(*call->latency_us) : std::string("unanswered"),
                  kLatency, colours);
    out += ")";
    if (call->http_status != 0) out += fmt::format(" HTTP {}", call->http_status);
    out += "\n";
    if (!call->alerts.empty()) {
      std::string joined;
      for (const std::string& alert : call->alerts) {
        if (!joined.empty()) joined += ", ";
        joined += terminal_safe(alert);
      }
      out += "     \u2514\u2500\u2500 Security Alerts: ";
      append_styled(out, joined, kBad, colours);
      out += '\n';
    }
  }
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  append_styled(out, rule, kRule, colours);
  out += '\n';
  return out;
}

// Called for records with an http object, exchange records included. Those without a session id
// share the entry with the empty name, which the report prints as "(no session)".
void TraceSummary::add_http(const RecordFields& r) {
  auto found = http_sessions_.find(std::string_view(r.http.session));
  if (found == http_sessions_.end()) found = http_sessions_.emplace(r.http.session, HttpSession()).first;
  HttpSession& session = found->second;
  if (r.kind != "exchange") ++session.messages;
  if (r.kind == "request" && !r.tool.empty()) ++session.tool_calls;
  // Several records can carry the status of one exchange. Remembering the exchange counted last
  // keeps a run of them at one: three records of exchange 7 with status 200 add 1 to 200.
  if (r.http.status != 0 && r.http.exchange != session.last_answer_exchange) {
    session.last_answer_exchange = r.http.exchange;
    ++session.statuses[r.http.status];
  }
}

std::string follow_line(const RecordFields& r) {
  // An empty string and not an empty line, so a caller that appends the result prints nothing for
  // it.
  if (r.kind == "start") return {};
  if (r.kind == "dropped") {
    return terminal_safe(r.ts) + "  dropped " + count_text(r.count) + " records\n";
  }
  std::string out = terminal_safe(r.ts) + "  " + terminal_safe(r.dir) + "  " + terminal_safe(r.kind);
  if (!r.method.empty()) out += "  " + terminal_safe(r.method);
  if (!r.tool.empty()) out += "  " + terminal_safe(r.tool);
  if (r.kind == "exchange") out += "  " + terminal_safe(r.http.method) + " " + terminal_safe(r.http.path);
  if (r.latency_us) out += "  " + duration_text(*r.latency_us);
  if (r.http.status != 0) out += "  HTTP " + std::to_string(r.http.status);
  if (!r.http.session.empty()) out += "  session " + terminal_safe(r.http.session);
  if (r.unmatched) out += "  unmatched";
  if (r.error) out += "  ERROR";
  for (const std::string& alert : r.alerts) out += "  [" + terminal_safe(alert) + "]";
  for (const RecordFinding& finding : r.findings) out += "  [" + terminal_safe(finding.rule) + "]";
  // These kinds carry their content as raw text, so it is shown here, cut to 200 characters.
  if ((r.kind == "invalid" || r.kind == "stderr") && !r.text.empty()) {
    out += "  " + shorten(terminal_safe(r.text), 200);
  }
  return out + "\n";
}

namespace {

// Reads whole lines from a file that may still be growing. A last line
// without its line feed waits in `partial_` for the rest, unless the caller
// says the file is complete.
class LineFeed {
 public:
  explicit LineFeed(std::unique_ptr<TraceInput> input) : input_(std::move(input)) {}

  // Reads what the file holds now and calls `take` with each whole line.
  // Returns whether anything new was read.
  template <typename Take>
  Status read_available(Take&& take, bool& got_any) {
    got_any = false;
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
      size_t count = 0;
      // New bytes go behind the unfinished line already held in partial_, so a line split over two
      // reads comes out whole.
      Status status = input_->read(partial_, kChunk, count);
      if (!status.ok()) return status;
      if (count == 0) return Status::success();
      // Set by any bytes at all, even when they do not complete a line yet.
      got_any = true;
      // Fetched again on every turn, because the read may have moved the string's memory.
      const char* data = partial_.data();
      size_t start = 0;
      const size_t size = partial_.size();
      for (;;) {
        const void* found = std::memchr(data + start, '\n', size - start);
        if (found == nullptr) break;
        const size_t end = static_cast<const char*>(found) - data;
        take(std::string_view(data + start, end - start));
        start = end + 1;
      }
      // Drops the lines handed over and keeps the unfinished one at the front. The views given to
      // take point into this memory, so take must be done with them when it returns.
      partial_.erase(0, start);
    }
  }

  // As read_available, but hands over the whole lines of each read at once.
  Status read_all_lines(const std::function<void(const std::vector<std::string_view>&)>& take) {
    constexpr size_t kChunk = 1 << 20;
    std::vector<std::string_view> lines;
    for (;;) {
      size_t count = 0;
      Status status = input_->read(partial_, kChunk, count);
      if (!status.ok()) return status;
      if (count == 0) return Status::success();
      const char* data = partial_.data();
      size_t start = 0;
      const size_t size = partial_.size();
      lines.clear();
      for (;;) {
        const void* found = std::memchr(data + start, '\n', size - start);
        if (found == nullptr) break;
        const size_t end = static_cast<const char*>(found) - data;
        lines.emplace_back(data + start, end - start);
        start = end + 1;
      }
      // The views stay valid during this call and not after the erase below. Called even when the
      // read completed no line, so take has to accept an empty list.
      take(lines);
      partial_.erase(0, start);
    }
  }

  // The unfinished last line, for a file read to its end.
  std::string_view rest() const { return partial_; }

 private:
  std::unique_ptr<TraceInput> input_;
  std::string partial_;
};

// Puts the terminal on the alternate screen with the cursor hidden, and
// back as it was when the owner lets go, however the view ends.
class AlternateScreen {
 public:
  AlternateScreen() { write_stdout("\x1b[?1049h\x1b[?25l"); }
  ~AlternateScreen() { write_stdout("\x1b[?25h\x1b[?1049l"); }
  AlternateScreen(const AlternateScreen&) = delete;
  AlternateScreen& operator=(const AlternateScreen&) = delete;
};

Status follow_on_terminal(LineFeed& feed, const std::string& path, bool colours) {
  using namespace std::chrono_literals;
  TraceSummary summary;
  AlternateScreen screen;
  // Starts true, and last_draw starts a second back, so the first turn draws at once even when the
  // file is empty.
  bool dirty = true;
  auto last_draw = MonotonicClock::now() - 1s;
  while (!interrupt_requested()) {
    bool got_any = false;
    Status status = feed.read_available([&](std::string_view line) { summary.add_line(line); },
                                        got_any);
    // Leaving here also runs the destructor of screen, so the caller reports the error on the
    // normal screen.
    if (!status.ok()) return status;
    dirty = dirty || got_any;
    const auto now = MonotonicClock::now();
    // At most four redraws a second, however fast the file grows.
    if (dirty && now - last_draw >= 250ms) {
      write_stdout("\x1b[H\x1b[2J" + summary.report(path, colours));
      last_draw = now;
      // Cleared by a draw and not by the time limit, so lines that came too soon after the last
      // draw still appear on a later turn.
      dirty = false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Status::success();
}

Status follow_piped(LineFeed& feed) {
  using namespace std::chrono_literals;
  // Reads once more after an interrupt, so what the file held is printed.
  for (bool stop = false; !stop;) {
    // Asked before the read and not after it, which is what gives the last read after an
    // interrupt.
    stop = interrupt_requested();
    bool got_any = false;
    std::string out;
    Status status = feed.read_available(
        [&out](std::string_view line) {
          std::optional<RecordFields> record = parse_record(line);
          // Lines that do not read as a record, blank ones included, are passed over without a
          // message.
          if (record) out += follow_line(*record);
        },
        got_any);
    if (!status.ok()) return status;
    if (!out.empty()) print_lines(out);
    // Sleeps when the read found nothing, so a file that is growing is read without a pause, and
    // the last turn ends at once.
    if (!got_any && !stop) std::this_thread::sleep_for(100ms);
  }
  return Status::success();
}

}  // namespace

Status run_view(const std::string& path, bool follow) {
  std::unique_ptr<TraceInput> input;
  Status status = TraceInput::open(path, input);
  if (!status.ok()) return status;
  LineFeed feed(std::move(input));
  if (follow) {
    // Comes before either loop starts, since both rely on interrupt_requested to end and hand
    // control back to this function.
    catch_interrupts();
    if (stdout_is_terminal()) return follow_on_terminal(feed, path, console_colours());
    return follow_piped(feed);
  }
  TraceSummary summary;
  // Whole batches go to add_lines, so that a large read can be shared between two threads. The
  // follow modes take line by line.
  status = feed.read_all_lines(
      [&summary](const std::vector<std::string_view>& lines) { summary.add_lines(lines); });
  if (!status.ok()) return status;
  // A last line without its line feed is counted as malformed when it does
  // not read as a whole record (one cut short while being written).
  if (!feed.rest().empty()) summary.add_line(feed.rest());
  print_lines(summary.report(path, console_colours()));
  return Status::success();
}

}  // namespace kmi
