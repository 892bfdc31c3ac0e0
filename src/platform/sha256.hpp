#pragma once

// The SHA-256 digest, from the system's cryptography library. Kept to this
// one small function so that another platform's library can stand in for it.
// Callable from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kmi {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of `bytes`. A failure of the library is an internal fault.
Sha256Digest sha256(std::string_view bytes);

// The digest of `bytes` as 64 lower-case hexadecimal characters. Written
// here, in the header, so that the platform's sources hold only the call to
// the system's library.
inline std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(bytes);
  std::string hex(2 * digest.size(), '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace kmi
