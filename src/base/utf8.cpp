#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kmi {
namespace {

// Decodes the sequence that starts at `p`. Returns its length and sets
// `*code_point`, or returns 0 when the bytes there are ill-formed; then
// `*bad_length` receives the length of the maximal ill-formed subsequence
// (at least 1), which the lossy conversion replaces.
size_t decode_sequence(const unsigned char* p, size_t available, char32_t* code_point,
                       size_t* bad_length) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t need;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    *bad_length = 1;  // a continuation byte, C0, C1 or F5-FF
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (i >= available || p[i] < lo || p[i] > hi) {
      *bad_length = i;
      return 0;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  *code_point = cp;
  return need;
}

bool all_ascii(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

char32_t decode_utf8(std::string_view text, size_t i, size_t* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  char32_t cp = 0;
  size_t bad = 0;
  const size_t n = decode_sequence(p, text.size() - i, &cp, &bad);
  *length = n == 0 ? 1 : n;
  return n == 0 ? kNotUtf8 : cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (n - i >= 8 && all_ascii(p + i)) {
      i += 8;
      continue;
    }
    char32_t cp = 0;
    size_t bad = 0;
    const size_t len = decode_sequence(p + i, n - i, &cp, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t len = decode_sequence(p + i, bytes.size() - i, &cp, &bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kmi
