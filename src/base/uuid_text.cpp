#include "base/uuid_text.hpp"

namespace kmi {

void append_uuid_v4_text(unsigned char (&raw)[16], std::string& out) {
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[36];
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[raw[i] >> 4];
    text[at++] = kDigits[raw[i] & 0x0F];
  }
  out.append(text, sizeof text);
}

}  // namespace kmi
