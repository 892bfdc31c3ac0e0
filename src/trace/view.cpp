#include "trace/view.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mcp/console.hpp"
#include "base/display_text.hpp"
#include "platform/clock.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"
#include "platform/trace_file.hpp"
#include "base/utf8.hpp"

namespace kmi {

namespace {

constexpr TextStyle kHeading{Color::kYellow, Background::kDefault, true, false};
constexpr TextStyle kCount{Color::kGreen, Background::kDefault, true, false};
constexpr TextStyle kBad{Color::kRed, Background::kDefault, true, false};
constexpr TextStyle kDimmed{Color::kDefault, Background::kDefault, false, true};
constexpr TextStyle kName{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kLatency{Color::kBrightBlue, Background::kDefault, false, false};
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
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;  // a lone surrogate
        if (out != nullptr) append_utf8(*out, code);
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
  return digits > 0 && digits <= 19 && next != '.' && next != 'e' && next != 'E';
}

bool skip_value(Cursor& cur, int depth);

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
          } else if (key == "subject") {
            ok = read_string_member(cur, finding.subject);
          } else {
            ok = skip_value(cur, 2);
          }
          if (!ok) return false;
          cur.skip_space();
          if (cur.eat('}')) break;
          if (!cur.eat(',')) return false;
        }
      }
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
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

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

namespace {


// The p50, p95, p99 and maximum of `values` (not empty) by nearest rank: the
// smallest value with at least p% of them at or below it. Selects rather
// than sorts, in increasing rank, so each selection works on what is left
// above the one before; `values` ends up partly ordered.
std::array<uint64_t, 4> percentiles(std::vector<uint64_t>& values) {
  std::array<uint64_t, 4> found{};
  auto from = values.begin();
  int i = 0;
  for (const size_t p : {50, 95, 99, 100}) {
    const size_t rank = (values.size() * p + 99) / 100;
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank == 0 ? 0 : rank - 1);
    if (nth >= from) {
      std::nth_element(from, nth, values.end());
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
  return std::string(display_prefix(text, limit - 1)) + "\u2026";
}

void append_latency_table(std::string& out, std::string_view title, std::string_view column,
                          const std::vector<LatencyRow>& rows, bool colours) {
  append_heading(out, title, colours);
  if (rows.empty()) {
    out += "  ";
    append_styled(out, "None recorded.", kDimmed, colours);
    out += '\n';
    return;
  }
  constexpr size_t kMaxName = 40;
  size_t name_width = column.size();
  for (const LatencyRow& row : rows) {
    name_width = std::max(name_width, display_width(shorten(terminal_safe(row.name), kMaxName)));
  }
  out += "  " + pad_right(column, name_width);
  for (std::string_view h : {"CALLS", "ERRORS", "P50", "P95", "P99", "MAX"}) out += pad_left(h, 10);
  out += '\n';
  for (const LatencyRow& row : rows) {
    out += "  ";
    append_styled(out, pad_right(shorten(terminal_safe(row.name), kMaxName), name_width), kName,
                  colours);
    out += pad_left(count_text(row.calls), 10);
    const std::string errors = pad_left(count_text(row.errors), 10);
    append_styled(out, errors, row.errors > 0 ? kBad : TextStyle{}, colours);
    if (row.answered == 0) {
      for (int i = 0; i < 4; ++i) append_styled(out, pad_left("-", 10), kDimmed, colours);
    } else {
      for (const uint64_t latency : {row.p50_us, row.p95_us, row.p99_us, row.max_us}) {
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
  kSeq, kTs, kRun, kDir, kKind, kMethod, kTool, kText, kLatency, kReqSeq, kCount, kError,
  kUnmatched, kArgv, kAlerts, kFindings, kMessage, kHttp, kOther
};

// Decided by length first, then compared at a length known to the compiler:
// this runs for every member of every line.
template <size_t N>
bool key_is(std::string_view key, const char (&name)[N]) {
  return std::memcmp(key.data(), name, N - 1) == 0;
}

Member member_named(std::string_view key) {
  const auto is = [&key](const auto& name) { return key_is(key, name); };
  switch (key.size()) {
    case 2: return is("ts") ? Member::kTs : Member::kOther;
    case 3:
      return is("seq") ? Member::kSeq : is("dir") ? Member::kDir : is("run") ? Member::kRun
                                                                          : Member::kOther;
    case 4:
      return is("kind")   ? Member::kKind
             : is("tool") ? Member::kTool
             : is("text") ? Member::kText
             : is("argv") ? Member::kArgv
             : is("http") ? Member::kHttp
                          : Member::kOther;
    case 5: return is("count") ? Member::kCount : is("error") ? Member::kError : Member::kOther;
    case 6: return is("method") ? Member::kMethod : is("alerts") ? Member::kAlerts : Member::kOther;
    case 7: return is("message") ? Member::kMessage : is("req_seq") ? Member::kReqSeq : Member::kOther;
    case 8: return is("findings") ? Member::kFindings : Member::kOther;
    case 9: return is("unmatched") ? Member::kUnmatched : Member::kOther;
    case 10: return is("latency_us") ? Member::kLatency : Member::kOther;
    default: return Member::kOther;
  }
}

RecordKind kind_named(std::string_view kind) {
  using K = RecordKind;
  const auto is = [&kind](const auto& name) { return key_is(kind, name); };
  switch (kind.size()) {
    case 3: return is("gap") ? K::kGap : K::kOther;
    case 5: return is("start") ? K::kStart : K::kOther;
    case 6: return is("stderr") ? K::kStderr : K::kOther;
    case 7: return is("request") ? K::kRequest : is("invalid") ? K::kInvalid : is("dropped") ? K::kDropped : K::kOther;
    case 8: return is("response") ? K::kResponse : is("exchange") ? K::kExchange : K::kOther;
    case 12: return is("notification") ? K::kNotification : K::kOther;
    default: return K::kOther;
  }
}

// The "http" object of the forwarding proxy's records; members of another
// type or name are skipped.
bool read_http_member(Cursor& cur, std::string& scratch, RecordHttp& out) {
  out = RecordHttp();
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

}  // namespace

bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch) {
  record.seq.reset();
  record.ts.clear();
  record.run.clear();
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
  record.argv.clear();
  record.alerts.clear();
  record.findings.clear();
  record.http = RecordHttp();
  record.message = {};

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
        case Member::kMessage: {
          const size_t start = cur.at;
          ok = skip_message(cur);
          if (ok) record.message = line.substr(start, cur.at - start);
          break;
        }
        case Member::kSeq: ok = read_uint_member(cur, record.seq); break;
        case Member::kTs: ok = read_string_member(cur, record.ts); break;
        case Member::kRun: ok = read_string_member(cur, record.run); break;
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
          record.count = count.value_or(0);
          break;
        }
        case Member::kError: ok = read_bool_member(cur, record.error); break;
        case Member::kUnmatched: ok = read_bool_member(cur, record.unmatched); break;
        case Member::kArgv:
          record.argv.clear();
          ok = read_string_array_member(cur, record.argv);
          break;
        case Member::kAlerts:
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
  record.known_kind = kind_named(record.kind);
  return cur.done();
}

std::optional<RecordFields> parse_record(std::string_view line) {
  RecordFields record;
  std::string scratch;
  if (!parse_record_into(line, record, scratch)) return std::nullopt;
  return record;
}

std::string terminal_safe(std::string_view text) { return display_escaped(text); }

std::string duration_text(uint64_t microseconds) {
  // Nanoseconds in 64 bits reach 292 years; a latency beyond that (only a
  // damaged or forged record has one) is written here in the same form.
  constexpr uint64_t kMaxAsNanoseconds = static_cast<uint64_t>(INT64_MAX) / 1000;
  if (microseconds <= kMaxAsNanoseconds) {
    return format_duration(std::chrono::nanoseconds(static_cast<int64_t>(microseconds) * 1000));
  }
  uint64_t whole = microseconds / 1'000'000;
  uint64_t hundredths = (microseconds % 1'000'000 + 5'000) / 10'000;
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  return fmt::format("{}.{:02}s", whole, hundredths);
}

// ---- Sessions ------------------------------------------------------------

SessionChoice SessionChoice::from_option(const std::optional<std::string>& session) {
  SessionChoice choice;
  if (!session) return choice;
  if (*session == "last") {
    choice.kind = Kind::kNewest;
    return choice;
  }
  choice.kind = Kind::kRun;
  choice.run = *session;
  return choice;
}

size_t SessionTable::session_of(const RecordFields& record, bool& began) {
  began = false;
  size_t index = 0;
  if (!record.run.empty() && record.run == last_run_) {
    index = last_index_;  // most records follow one of the same run
  } else if (!record.run.empty()) {
    const auto found = by_run_.find(record.run);
    if (found != by_run_.end()) {
      index = found->second;
    } else {
      index = sessions_.size();
      sessions_.emplace_back().run = record.run;
      by_run_.emplace(record.run, index);
      began = true;
    }
    last_run_ = record.run;
    last_index_ = index;
  } else if (record.known_kind == RecordKind::kStart || !unnamed_) {
    // An older trace: one session to each start record.
    index = sessions_.size();
    sessions_.emplace_back();
    unnamed_ = index;
    began = true;
  } else {
    index = *unnamed_;
  }
  SessionInfo& info = sessions_[index];
  if (record.known_kind == RecordKind::kStart && info.started.empty()) {
    info.started = record.ts;
    info.argv = record.argv;
  }
  return index;
}

void SessionTable::count(size_t index, const RecordFields& record) {
  SessionInfo& info = sessions_[index];
  const RecordKind kind = record.known_kind;
  if (kind == RecordKind::kRequest || kind == RecordKind::kResponse ||
      kind == RecordKind::kNotification) {
    ++info.messages;
  }
  if (kind == RecordKind::kResponse && record.error) ++info.errors;
}

bool SessionFilter::takes(const SessionTable& table, size_t index, bool began, bool& switched) {
  switched = false;
  switch (choice_.kind) {
    case SessionChoice::Kind::kAll:
      return true;
    case SessionChoice::Kind::kRun:
      if (began && !chosen_ && !choice_.run.empty() && table.sessions()[index].run == choice_.run) {
        chosen_ = index;
        switched = true;
      }
      break;
    case SessionChoice::Kind::kNewest:
      if (began && index >= newest_from_) {
        chosen_ = index;
        switched = true;
      }
      break;
  }
  return chosen_ == index;
}

namespace {

constexpr size_t kMaxShownSessions = 1000;

// A record the report counts: numbered, timed, of a kind it knows. Others
// (kinds of later versions among them) are counted as unknown lines.
bool is_record(const RecordFields& r) {
  return r.seq && !r.ts.empty() && r.known_kind != RecordKind::kOther;
}

// The run id a record line begins with ({"seq":N,"ts":"…","run":"…"), read
// from the first bytes of a line too long to be read whole; empty when it
// is not there.
std::string run_in_head(std::string_view head) {
  constexpr std::string_view kMember = "\"run\":\"";
  const size_t at = head.find(kMember);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kMember.size();
  const size_t end = head.find('"', from);
  if (end == std::string_view::npos || end - from > 64) return {};
  return std::string(head.substr(from, end - from));
}

// The server's command line as one text, safe for a terminal: its words
// joined by spaces, a word that is empty or holds a space in quotes.
std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    const bool quoted = word.empty() || word.find(' ') != std::string::npos;
    if (quoted) out += '"';
    out += terminal_safe(word);
    if (quoted) out += '"';
  }
  return out;
}

// A session by its run id, or "-" for one of an older trace.
std::string session_name(const SessionInfo& session) {
  return session.run.empty() ? std::string("-") : terminal_safe(session.run);
}

// The stats of `rows` named `name`, made when missing.
template <typename Stats>
Stats& row(std::map<std::string, Stats, std::less<>>& rows, std::string_view name) {
  const auto found = rows.find(name);
  if (found != rows.end()) return found->second;
  return rows.emplace(std::string(name), Stats{}).first->second;
}

}  // namespace

// ---- The summary -----------------------------------------------------------

void TraceSummary::read_line(std::string_view line, ReadLine& read, std::string& scratch) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  read.line = line;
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
  if (lines_.size() < lines.size()) lines_.resize(lines.size());
  const auto read_range = [this, &lines](size_t begin, size_t end, std::string& scratch) {
    for (size_t i = begin; i < end; ++i) read_line(lines[i], lines_[i], scratch);
  };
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
  if (helper.joinable()) helper.join();
  for (size_t i = 0; i < lines.size(); ++i) add_read(lines_[i]);
}

void TraceSummary::add_skipped_line(std::string_view head) {
  // Counted with its session when its first bytes name one that is not
  // reported; with the report otherwise.
  if (filter_.choice().kind != SessionChoice::Kind::kAll) {
    const std::string run = run_in_head(head);
    const std::optional<size_t> chosen = filter_.chosen();
    if (!run.empty() && (!chosen || sessions_.sessions()[*chosen].run != run)) return;
  }
  ++totals_.oversized;
}

void TraceSummary::add_read(ReadLine& read) {
  if (read.state == LineState::kBlank) return;
  if (read.state == LineState::kMalformed) {
    ++malformed_;
    return;
  }
  RecordFields& r = read.fields;
  if (observer_) observer_(r, read.line);
  if (!is_record(r)) {
    ++unknown_;
    return;
  }
  bool began = false;
  const size_t session = sessions_.session_of(r, began);
  sessions_.count(session, r);
  bool switched = false;
  if (!filter_.takes(sessions_, session, began, switched)) return;
  // The newest session replaces the one before as it starts.
  if (switched && filter_.choice().kind == SessionChoice::Kind::kNewest) totals_ = Totals{};

  Totals& t = totals_;
  ++t.records;
  // The earliest and latest time, which interleaved sessions need not
  // write in order. Record times compare as text: fixed fields, and a
  // shorter fraction's end ("+" or "Z") sorts before any further digit.
  if (t.first_ts.empty() || r.ts < t.first_ts) t.first_ts = r.ts;
  if (r.ts > t.last_ts) t.last_ts = r.ts;
  using K = RecordKind;
  const K kind = r.known_kind;
  if (kind == K::kStart) return;
  if (kind == K::kDropped || kind == K::kGap) {
    t.lost += r.count;
    return;
  }
  if (r.http.present) add_http(t, r);
  if (kind == K::kExchange) return;
  const std::string_view dir = r.dir;
  DirectionTotals* direction = dir == "to_server"  ? &t.to_server
                               : dir == "to_agent" ? &t.to_agent
                                                   : nullptr;
  if (direction != nullptr) {
    if (kind == K::kRequest) ++direction->requests;
    if (kind == K::kResponse) ++direction->responses;
    if (kind == K::kNotification) ++direction->notifications;
    if (kind == K::kInvalid) ++direction->invalid;
  } else if (dir == "stderr" && kind == K::kStderr) {
    ++t.stderr_lines;
  }
  if (kind == K::kInvalid) {
    ++t.invalid;
    if (t.invalid_shown.size() < kMaxShownInvalidLines) t.invalid_shown.push_back({r.dir, r.text});
    return;
  }
  if (kind == K::kRequest) {
    if (!r.method.empty()) ++row(t.methods, r.method).calls;
    if (!r.tool.empty()) {
      ++row(t.tools, r.tool).calls;
      ToolCall& call = t.newest[t.newest_count++ % t.newest.size()];
      call.session = session;
      call.seq = *r.seq;
      call.shown.ts = r.ts;
      call.shown.tool = r.tool;
      call.shown.alerts = r.alerts;
      call.shown.latency_us.reset();
      call.shown.error = false;
      call.shown.http_status = 0;
    }
  }
  for (const std::string& rule : r.alerts) {
    ++t.alert_count;
    if (t.alerts.size() < kMaxShownAlerts) t.alerts.push_back({r.ts, r.tool, rule});
  }
  for (RecordFinding& finding : r.findings) {
    ++t.finding_count;
    if (t.findings.size() < kMaxShownFindings) {
      t.findings.push_back({r.ts, r.tool.empty() ? r.method : r.tool, std::move(finding)});
    }
  }
  if (kind != K::kResponse) return;
  if (r.unmatched) ++t.unmatched;
  if (r.req_seq) ++t.paired;
  const auto add_answer = [&r](LatencyStats& stats) {
    if (r.error) ++stats.errors;
    if (r.latency_us) stats.latencies_us.push_back(*r.latency_us);
  };
  if (!r.method.empty()) add_answer(row(t.methods, r.method));
  if (!r.tool.empty()) add_answer(row(t.tools, r.tool));
  if (r.req_seq) {
    // Sequence numbers count each run's own records: the answer's request
    // is the one of the same session.
    const size_t held = std::min(t.newest_count, t.newest.size());
    for (size_t i = 0; i < held; ++i) {
      ToolCall& call = t.newest[i];
      if (call.session == session && call.seq == *r.req_seq) {
        call.shown.latency_us = r.latency_us;
        call.shown.error = r.error;
        call.shown.http_status = r.http.status;
      }
    }
  }
}

void TraceSummary::add_http(Totals& t, const RecordFields& r) {
  auto found = t.http_sessions.find(std::string_view(r.http.session));
  if (found == t.http_sessions.end()) found = t.http_sessions.emplace(r.http.session, HttpSessionStats()).first;
  HttpSessionStats& session = found->second;
  if (r.known_kind != RecordKind::kExchange) ++session.messages;
  if (r.known_kind == RecordKind::kRequest && !r.tool.empty()) ++session.tool_calls;
  // The messages of one answer share its exchange: its status counts once.
  if (r.http.status != 0 && r.http.exchange != session.last_answer_exchange) {
    session.last_answer_exchange = r.http.exchange;
    ++session.statuses[r.http.status];
  }
}

ReportFigures TraceSummary::figures() {
  Totals& t = totals_;
  ReportFigures f;
  f.records = t.records;
  f.malformed = malformed_;
  f.unknown = unknown_;
  f.oversized = t.oversized;
  f.first_ts = t.first_ts;
  f.last_ts = t.last_ts;
  const auto first = parse_utc_nanoseconds(t.first_ts);
  const auto last = parse_utc_nanoseconds(t.last_ts);
  if (first && last) f.span_ns = *last - *first;
  f.to_server = t.to_server;
  f.to_agent = t.to_agent;
  f.stderr_lines = t.stderr_lines;
  const uint64_t requests = t.to_server.requests + t.to_agent.requests;
  f.unanswered = requests > t.paired ? requests - t.paired : 0;
  f.unmatched = t.unmatched;
  f.lost = t.lost;
  f.invalid = t.invalid;
  f.invalid_shown = t.invalid_shown;
  const auto rows = [](std::map<std::string, LatencyStats, std::less<>>& stats) {
    std::vector<LatencyRow> out;
    out.reserve(stats.size());
    for (auto& [name, s] : stats) {
      LatencyRow& row = out.emplace_back();
      row.name = name;
      row.calls = s.calls;
      row.errors = s.errors;
      row.answered = s.latencies_us.size();
      if (!s.latencies_us.empty()) {
        const std::array<uint64_t, 4> p = percentiles(s.latencies_us);
        row.p50_us = p[0];
        row.p95_us = p[1];
        row.p99_us = p[2];
        row.max_us = p[3];
      }
    }
    return out;
  };
  f.methods = rows(t.methods);
  f.tools = rows(t.tools);
  f.alert_count = t.alert_count;
  f.alerts = t.alerts;
  f.finding_count = t.finding_count;
  f.findings = t.findings;
  const size_t held = std::min(t.newest_count, t.newest.size());
  for (size_t back = 0; back < held; ++back) {
    f.newest_tool_calls.push_back(t.newest[(t.newest_count - 1 - back) % t.newest.size()].shown);
  }
  for (const auto& [session, stats] : t.http_sessions) {
    f.http_sessions.push_back({session, stats.messages, stats.tool_calls, stats.statuses});
  }
  f.sessions = sessions_.sessions();
  if (filter_.chosen()) f.chosen = f.sessions[*filter_.chosen()];
  return f;
}

std::string TraceSummary::report(std::string_view path, bool colours) {
  return format_report(figures(), path, colours);
}

// ---- The text report --------------------------------------------------------

namespace {

void append_sessions(std::string& out, const std::vector<SessionInfo>& sessions, bool colours) {
  append_heading(out, "\U0001F5C2 SESSIONS (" + count_text(sessions.size()) + ")", colours);
  const size_t shown = std::min(sessions.size(), kMaxShownSessions);
  size_t run_width = 3;
  size_t started_width = 7;
  for (size_t i = 0; i < shown; ++i) {
    run_width = std::max(run_width, display_width(session_name(sessions[i])));
    started_width = std::max(started_width, display_width(terminal_safe(sessions[i].started)));
  }
  out += "  " + pad_right("RUN", run_width) + "  " + pad_right("STARTED", started_width) +
         pad_left("MESSAGES", 10) + pad_left("ERRORS", 10) + "  COMMAND\n";
  for (size_t i = 0; i < shown; ++i) {
    const SessionInfo& session = sessions[i];
    out += "  ";
    append_styled(out, pad_right(session_name(session), run_width), kName, colours);
    out += "  ";
    const std::string started = session.started.empty() ? "-" : terminal_safe(session.started);
    append_styled(out, pad_right(started, started_width), kDimmed, colours);
    out += pad_left(count_text(session.messages), 10);
    append_styled(out, pad_left(count_text(session.errors), 10),
                  session.errors > 0 ? kBad : TextStyle{}, colours);
    out += "  " + shorten(command_text(session.argv), 60) + "\n";
  }
  if (sessions.size() > shown) {
    out += fmt::format("  ... and {} more\n", sessions.size() - shown);
  }
}

}  // namespace

std::string format_report(const ReportFigures& f, std::string_view path, bool colours) {
  std::string out;
  std::string title = "\U0001F4CA TRACE REPORT: " + terminal_safe(path);
  if (f.chosen) title += " (session " + session_name(*f.chosen) + ")";
  append_heading(out, title, colours);

  out += "  Records: ";
  append_styled(out, count_text(f.records), kCount, colours);
  if (f.span_ns) {
    out += "  |  Span: " + format_duration(std::chrono::nanoseconds(*f.span_ns));
    out += " (" + terminal_safe(f.first_ts) + " \u2192 " + terminal_safe(f.last_ts) + ")";
  }
  out += '\n';

  for (const auto& [dir, totals] :
       {std::pair<std::string_view, const DirectionTotals*>{"to_server", &f.to_server},
        std::pair<std::string_view, const DirectionTotals*>{"to_agent", &f.to_agent}}) {
    out += fmt::format("  {:<11}{}, {}, {}, {} invalid\n", std::string(dir) + ":",
                       plural(totals->requests, "request"), plural(totals->responses, "response"),
                       plural(totals->notifications, "notification"), totals->invalid);
  }
  out += fmt::format("  {:<11}{}\n", "stderr:", plural(f.stderr_lines, "line"));

  const auto counter = [&](std::string_view label, uint64_t n, bool last_one) {
    out += label;
    append_styled(out, count_text(n), n > 0 ? kBad : kCount, colours);
    out += last_one ? "\n" : "  |  ";
  };
  out += "  ";
  counter("Unanswered requests: ", f.unanswered, false);
  counter("Unmatched responses: ", f.unmatched, false);
  counter("Dropped records: ", f.lost, true);
  if (f.malformed > 0 || f.unknown > 0 || f.oversized > 0) {
    out += "  ";
    counter("Malformed lines skipped: ", f.malformed, false);
    counter("Unknown lines: ", f.unknown, f.oversized == 0);
    if (f.oversized > 0) counter("Lines over 16 MiB skipped: ", f.oversized, true);
  }

  if (!f.chosen && f.sessions.size() > 1) append_sessions(out, f.sessions, colours);

  append_heading(out, "\u26A0\uFE0F INVALID LINES (" + count_text(f.invalid) + ")", colours);
  if (f.invalid == 0) {
    out += "  ";
    append_styled(out, "None: every line was a JSON-RPC message.", kDimmed, colours);
    out += '\n';
  } else {
    for (const ShownInvalidLine& line : f.invalid_shown) {
      out += "  " + terminal_safe(line.dir) + ": ";
      append_styled(out, shorten(terminal_safe(line.text), 100), kBad, colours);
      out += '\n';
    }
    if (f.invalid > f.invalid_shown.size()) {
      out += fmt::format("  ... and {} more\n", f.invalid - f.invalid_shown.size());
    }
  }

  append_latency_table(out, "\u23F1 METHODS", "METHOD", f.methods, colours);
  append_latency_table(out, "\U0001F527 TOOLS", "TOOL", f.tools, colours);

  append_heading(out, "\U0001F6A8 ALERTS (" + count_text(f.alert_count) + ")", colours);
  if (f.alerts.empty()) {
    append_none_line(out, colours);
  }
  for (const ShownAlert& alert : f.alerts) {
    out += "  [";
    append_styled(out, terminal_safe(alert.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(alert.tool), kName, colours);
    out += ": ";
    append_styled(out, terminal_safe(alert.rule), kBad, colours);
    out += '\n';
  }
  if (f.alert_count > f.alerts.size()) {
    out += fmt::format("  ... and {} more\n", f.alert_count - f.alerts.size());
  }

  append_heading(out, "\U0001F6E1 FINDINGS (" + count_text(f.finding_count) + ")", colours);
  if (f.findings.empty()) {
    append_none_line(out, colours);
  }
  for (const ShownFinding& shown : f.findings) {
    out += "  [";
    append_styled(out, terminal_safe(shown.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(shown.subject), kName, colours);
    out += ": ";
    append_styled(out, terminal_safe(shown.finding.rule), kBad, colours);
    out += " at " + terminal_safe(shown.finding.where);
    if (!shown.finding.subject.empty()) out += " (" + terminal_safe(shown.finding.subject) + ")";
    if (!shown.finding.excerpt.empty()) {
      out += ": \"" + shorten(terminal_safe(shown.finding.excerpt), 100) + "\"";
    }
    out += '\n';
  }
  if (f.finding_count > f.findings.size()) {
    out += fmt::format("  ... and {} more\n", f.finding_count - f.findings.size());
  }

  if (!f.http_sessions.empty()) {
    append_heading(out, "\U0001F310 HTTP SESSIONS", colours);
    for (const HttpSessionRow& row : f.http_sessions) {
      out += "  ";
      append_styled(out, row.session.empty() ? std::string("(no session)") : "session " + terminal_safe(row.session),
                    kName, colours);
      out += fmt::format(": {} messages, {} tool calls", count_text(row.messages), count_text(row.tool_calls));
      if (!row.statuses.empty()) out += "; HTTP";
      for (const auto& [status, count] : row.statuses) {
        out += fmt::format(" {} \u00d7{}", status, count_text(count));
      }
      out += '\n';
    }
  }

  append_heading(out, "\U0001F50D NEWEST TOOL CALLS", colours);
  if (f.newest_tool_calls.empty()) {
    out += "  ";
    append_styled(out, "No tool calls recorded.", kDimmed, colours);
    out += '\n';
  }
  for (const ShownToolCall& call : f.newest_tool_calls) {
    out += "  ";
    if (call.error) {
      append_styled(out, " \u274C ERROR ", kErrorBadge, colours);
    } else if (!call.alerts.empty()) {
      append_styled(out, " \u26A0\uFE0F RISK ", kRiskBadge, colours);
    } else {
      append_styled(out, " \u2705 OK ", kOkBadge, colours);
    }
    out += " [";
    append_styled(out, terminal_safe(call.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(call.tool), kName, colours);
    out += " (";
    append_styled(out,
                  call.latency_us ? duration_text(*call.latency_us) : std::string("unanswered"),
                  kLatency, colours);
    out += ")";
    if (call.http_status != 0) out += fmt::format(" HTTP {}", call.http_status);
    out += "\n";
    if (!call.alerts.empty()) {
      std::string joined;
      for (const std::string& alert : call.alerts) {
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

std::string follow_line(const RecordFields& r) {
  std::string out = terminal_safe(r.ts);
  if (!r.run.empty()) out += "  " + terminal_safe(r.run);
  if (r.kind == "start") {
    // An older trace holds one session: its start needs no line.
    if (r.run.empty()) return {};
    return out + "  start  " + shorten(command_text(r.argv), 200) + "\n";
  }
  if (r.kind == "dropped") return out + "  dropped " + count_text(r.count) + " records\n";
  if (r.kind == "gap") return out + "  gap  " + plural(r.count, "record") + " lost\n";
  out += "  " + terminal_safe(r.dir) + "  " + terminal_safe(r.kind);
  if (!r.method.empty()) out += "  " + terminal_safe(r.method);
  if (!r.tool.empty()) out += "  " + terminal_safe(r.tool);
  if (r.known_kind == RecordKind::kExchange) {
    out += "  " + terminal_safe(r.http.method) + " " + terminal_safe(r.http.path);
  }
  if (r.latency_us) out += "  " + duration_text(*r.latency_us);
  if (r.http.status != 0) out += "  HTTP " + std::to_string(r.http.status);
  if (!r.http.session.empty()) out += "  session " + terminal_safe(r.http.session);
  if (r.unmatched) out += "  unmatched";
  if (r.error) out += "  ERROR";
  for (const std::string& alert : r.alerts) out += "  [" + terminal_safe(alert) + "]";
  for (const RecordFinding& finding : r.findings) out += "  [" + terminal_safe(finding.rule) + "]";
  if ((r.kind == "invalid" || r.kind == "stderr") && !r.text.empty()) {
    out += "  " + shorten(terminal_safe(r.text), 200);
  }
  return out + "\n";
}

// ---- Running the view -------------------------------------------------------

namespace {

// The error for a --session that names no session of the file.
Status no_such_session(const std::string& path, const SessionChoice& choice,
                       const SessionTable& table) {
  if (choice.kind == SessionChoice::Kind::kNewest) {
    return Status::failure(path + ": no session in it");
  }
  std::string ids;
  size_t listed = 0;
  for (const SessionInfo& session : table.sessions()) {
    if (session.run.empty()) continue;
    if (listed == 10) {
      ids += ", ...";
      break;
    }
    if (listed++ > 0) ids += ", ";
    ids += terminal_safe(session.run);
  }
  return Status::failure(path + ": no session \"" + terminal_safe(choice.run) + "\" in it (" +
                         (ids.empty() ? std::string("none has an id; --session last takes the newest")
                                      : "its sessions: " + ids) +
                         ")");
}

TraceLineSink summary_sink(TraceSummary& summary) {
  return {[&summary](const std::vector<std::string_view>& lines) { summary.add_lines(lines); },
          [&summary](std::string_view head) { summary.add_skipped_line(head); }};
}

// Puts the terminal on the alternate screen with the cursor hidden, and
// back as it was when the owner lets go, however the view ends.
class AlternateScreen {
 public:
  AlternateScreen() { write_stdout("\x1b[?1049h\x1b[?25l"); }
  ~AlternateScreen() { write_stdout("\x1b[?25h\x1b[?1049l"); }
  AlternateScreen(const AlternateScreen&) = delete;
  AlternateScreen& operator=(const AlternateScreen&) = delete;
};

Status follow_on_terminal(TraceLineReader& reader, const std::string& path,
                          const SessionChoice& choice, bool colours) {
  using namespace std::chrono_literals;
  auto summary = std::make_unique<TraceSummary>(choice);
  // What the file holds first, before the screen is taken: a session that
  // is not there is an error on the normal screen.
  bool got_any = false;
  Status status = reader.read_available(summary_sink(*summary), got_any);
  if (!status.ok()) return status;
  if (!summary->filter().found() && choice.kind == SessionChoice::Kind::kRun) {
    return no_such_session(path, choice, summary->sessions());
  }
  AlternateScreen screen;
  bool dirty = true;
  auto last_draw = MonotonicClock::now() - 1s;
  while (!interrupt_requested()) {
    bool rewound = false;
    status = reader.check_rewound(rewound);
    if (!status.ok()) return status;
    if (rewound) {
      summary = std::make_unique<TraceSummary>(choice);
      dirty = true;
    }
    status = reader.read_available(summary_sink(*summary), got_any);
    if (!status.ok()) return status;
    dirty = dirty || got_any;
    const auto now = MonotonicClock::now();
    // At most four redraws a second, however fast the file grows.
    if (dirty && now - last_draw >= 250ms) {
      write_stdout("\x1b[H\x1b[2J" + summary->report(path, colours));
      last_draw = now;
      dirty = false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Status::success();
}

// The piped follow mode's lines for the records of the chosen sessions.
class FollowPrinter {
 public:
  // A printer that does not `print` only tells the sessions apart.
  FollowPrinter(const SessionChoice& choice, size_t newest_from, bool print = true)
      : filter_(choice, newest_from), print_(print) {}

  TraceLineSink sink() {
    return {[this](const std::vector<std::string_view>& lines) {
              for (const std::string_view line : lines) add(line);
            },
            [this](std::string_view head) {
              if (takes_run(run_in_head(head))) out_ += "  [*] A line over 16 MiB skipped\n";
            }};
  }
  // What the records read so far print, handed over once.
  std::string take_output() { return std::move(out_); }
  const SessionFilter& filter() const { return filter_; }
  const SessionTable& sessions() const { return table_; }

 private:
  void add(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parse_record_into(line, record_, scratch_)) return;
    if (is_record(record_)) {
      bool began = false;
      bool switched = false;
      const size_t session = table_.session_of(record_, began);
      if (!filter_.takes(table_, session, began, switched)) return;
    } else if (!takes_run(record_.run)) {
      return;  // a later kind: shown when its run is one shown
    }
    if (print_) out_ += follow_line(record_);
  }
  bool takes_run(const std::string& run) const {
    if (filter_.choice().kind == SessionChoice::Kind::kAll) return true;
    const std::optional<size_t> chosen = filter_.chosen();
    return chosen && !run.empty() && table_.sessions()[*chosen].run == run;
  }

  SessionFilter filter_;
  bool print_ = true;
  SessionTable table_;
  RecordFields record_;
  std::string scratch_;
  std::string out_;
};

// How many sessions the file holds as it stands: where following the newest
// begins.
Status count_sessions(const std::string& path, size_t& count) {
  std::unique_ptr<TraceLineReader> reader;
  Status status = TraceLineReader::open(path, reader);
  if (!status.ok()) return status;
  FollowPrinter counter(SessionChoice{}, 0, /*print=*/false);
  const TraceLineSink sink = counter.sink();
  bool got_any = false;
  status = reader->read_available(sink, got_any);
  if (!status.ok()) return status;
  count = counter.sessions().sessions().size();
  return Status::success();
}

Status follow_piped(TraceLineReader& reader, const std::string& path, const SessionChoice& choice) {
  using namespace std::chrono_literals;
  size_t newest_from = 0;
  if (choice.kind == SessionChoice::Kind::kNewest) {
    size_t sessions = 0;
    Status status = count_sessions(path, sessions);
    if (!status.ok()) return status;
    newest_from = sessions == 0 ? 0 : sessions - 1;
  }
  auto printer = std::make_unique<FollowPrinter>(choice, newest_from);
  // Reads once more after an interrupt, so what the file held is printed.
  for (bool stop = false, first = true; !stop; first = false) {
    stop = interrupt_requested();
    bool rewound = false;
    Status status = reader.check_rewound(rewound);
    if (!status.ok()) return status;
    std::string out;
    if (rewound) {
      out = "  [*] " + terminal_safe(path) + " was cut back or replaced: reading it from its start\n";
      // What the new file holds is new: its sessions are followed as they come.
      printer = std::make_unique<FollowPrinter>(choice, 0);
    }
    bool got_any = false;
    status = reader.read_available(printer->sink(), got_any);
    if (!status.ok()) return status;
    if (first && choice.kind == SessionChoice::Kind::kRun && !printer->filter().found()) {
      return no_such_session(path, choice, printer->sessions());
    }
    out += printer->take_output();
    if (!out.empty()) print_lines(out);
    if (!got_any && !stop) std::this_thread::sleep_for(100ms);
  }
  return Status::success();
}

}  // namespace

Status run_view(const ViewOptions& options) {
  std::unique_ptr<TraceLineReader> reader;
  Status status = TraceLineReader::open(options.path, reader);
  if (!status.ok()) return status;
  const SessionChoice choice = SessionChoice::from_option(options.session);
  if (options.follow) {
    catch_interrupts();
    if (stdout_is_terminal()) return follow_on_terminal(*reader, options.path, choice, console_colours());
    return follow_piped(*reader, options.path, choice);
  }
  TraceSummary summary(choice);
  const TraceLineSink sink = summary_sink(summary);
  bool got_any = false;
  status = reader->read_available(sink, got_any);
  if (!status.ok()) return status;
  // A last line without its line feed is counted as malformed when it does
  // not read as a whole record (one cut short while being written).
  reader->finish(sink);
  if (!summary.filter().found()) return no_such_session(options.path, choice, summary.sessions());
  print_lines(summary.report(options.path, console_colours()));
  return Status::success();
}

}  // namespace kmi
