#include "platform/sha256.hpp"

#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/os.hpp"

namespace kmi {
namespace {

// The SHA-256 provider, opened once for the process. A provider handle may be
// shared by threads; each digest gets a hash object of its own.
class Sha256Provider {
 public:
  Sha256Provider() {
    if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
      internal_fault("SHA-256 provider unavailable");
  }
  ~Sha256Provider() { BCryptCloseAlgorithmProvider(algorithm_, 0); }
  Sha256Provider(const Sha256Provider&) = delete;
  Sha256Provider& operator=(const Sha256Provider&) = delete;

  BCRYPT_ALG_HANDLE get() const { return algorithm_; }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
};

// One hash object, destroyed when done.
class HashObject {
 public:
  explicit HashObject(BCRYPT_ALG_HANDLE algorithm) {
    // With no buffer given, the system keeps the object's memory itself.
    if (BCryptCreateHash(algorithm, &hash_, nullptr, 0, nullptr, 0, 0) < 0)
      internal_fault("SHA-256 digest failed");
  }
  ~HashObject() { BCryptDestroyHash(hash_); }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;

  BCRYPT_HASH_HANDLE get() const { return hash_; }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

// Through the create, hash and finish calls rather than BCryptHash: they take
// the input in pieces, so any length fits, and they are there since Windows
// Vista where BCryptHash needs Windows 10.
Sha256Digest sha256(std::string_view bytes) {
  static const Sha256Provider provider;
  HashObject hash(provider.get());
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  while (!bytes.empty()) {
    const size_t chunk = std::min<size_t>(bytes.size(), ULONG_MAX);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (BCryptHashData(hash.get(), data, static_cast<ULONG>(chunk), 0) < 0)
      internal_fault("SHA-256 digest failed");
    bytes.remove_prefix(chunk);
  }
  Sha256Digest digest{};
  if (BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0) < 0)
    internal_fault("SHA-256 digest failed");
  return digest;
}

}  // namespace kmi
