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

void draw_random_uuid_bytes(unsigned char (&raw)[16]) { pool.draw16(raw); }

}  // namespace kmi
