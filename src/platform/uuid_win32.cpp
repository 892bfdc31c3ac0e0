#include "platform/uuid.hpp"

#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <cstring>

#include "platform/os.hpp"

namespace kmi {
namespace {

// The system's random bytes, drawn a block at a time as on POSIX, so that a
// UUID costs a call to BCryptGenRandom once in 256 draws. One pool per
// thread, so drawing needs no lock.
class RandomPool {
 public:
  void draw16(unsigned char* out) {
    if (used_ == sizeof bytes_) refill();
    std::memcpy(out, bytes_ + used_, 16);
    used_ += 16;
  }

 private:
  // BCryptGenRandom with the system's preferred generator does not fail on a
  // working system. Without random bytes an identifier meant to be unique
  // cannot be made, which is an internal fault.
  void refill() {
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes_, sizeof bytes_, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) internal_fault("no random bytes from the system");
    used_ = 0;
  }

  unsigned char bytes_[4096];
  size_t used_ = sizeof bytes_;  // empty until first used
};

thread_local RandomPool pool;

}  // namespace

void append_uuid_upper(std::string& out) {
  unsigned char raw[16];
  pool.draw16(raw);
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

std::string new_uuid_upper() {
  std::string text;
  append_uuid_upper(text);
  return text;
}

}  // namespace kmi
