#include "base/uuid_text.hpp"

#include <array>
#include <cstring>

namespace kmi {

void append_uuid_v4_text(unsigned char (&raw)[16], std::string& out) {
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant

  // Each byte's two digits come from a table, into fixed places between the
  // hyphens: a tool call's id is made for every call the relay records.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int i = 0; i < 256; ++i) {
      pairs[2 * i] = kDigits[i >> 4];
      pairs[2 * i + 1] = kDigits[i & 0x0F];
    }
    return pairs;
  }();
  static constexpr unsigned char kPlaces[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  // Written straight into `out`: a copy from a buffer filled two bytes at a
  // time would wait for those small stores to land.
  const size_t start = out.size();
  out.resize(start + 36);
  char* text = out.data() + start;
  text[8] = text[13] = text[18] = text[23] = '-';
  for (int i = 0; i < 16; ++i) std::memcpy(text + kPlaces[i], &kPairs[2 * raw[i]], 2);
}

}  // namespace kmi
