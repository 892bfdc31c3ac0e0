#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kmi {
namespace {

// Length of the well-formed sequence that starts at `p`, or 0 when the bytes
// there are ill-formed. `*bad_length` then receives the length of the maximal
// ill-formed subsequence (at least 1), which the lossy conversion replaces.
size_t sequence_length(const unsigned char* p, size_t available, size_t* bad_length) {
  const unsigned char lead = p[0];
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *bad_length = 1;
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (i >= available || p[i] < lo || p[i] > hi) {
      *bad_length = i;
      return 0;
    }
  }
  return need;
}

bool all_ascii(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (n - i >= 8 && all_ascii(p + i)) {
      i += 8;
      continue;
    }
    size_t bad = 0;
    const size_t len = sequence_length(p + i, n - i, &bad);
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
    size_t bad = 0;
    const size_t len = sequence_length(p + i, bytes.size() - i, &bad);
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

}  // namespace kmi
