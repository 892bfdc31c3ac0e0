/*
 * Hashes in a single OpenSSL call; a failed call or a length other than 32 ends the process, so
 * callers have no error to handle.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include "platform/os.hpp"

namespace kmi {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    internal_fault("SHA-256 digest failed");
  }
  return digest;
}

}  // namespace kmi
