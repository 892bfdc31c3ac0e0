#pragma once

// The SHA-256 digest, from the system's cryptography library. Kept to this
// one small function so that another platform's library can stand in for it.
// Callable from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace kmi {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of `bytes`. A failure of the library is an internal fault.
Sha256Digest sha256(std::string_view bytes);

}  // namespace kmi
