#include "platform/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace kmi {
namespace {

// The operating system's random bytes, drawn a block at a time. libuuid's
// uuid_generate_random costs six system calls per UUID (getrandom, and
// getpid, getppid, getuid and gettid for mixing in its fallback), which
// dominated the cost of answering a request; from a block of 4096 bytes a UUID
// costs a system call once in 256 draws.
//
// One pool per thread, so drawing needs no lock. The program never forks
// without exec, so no two processes share a pool's contents.
class RandomPool {
 public:
  // Fills `out` with 16 random bytes. Returns false when the system source
  // failed, leaving the caller to ask libuuid.
  bool draw16(unsigned char* out) {
    if (used_ == sizeof bytes_ && !refill()) return false;
    std::memcpy(out, bytes_ + used_, 16);
    used_ += 16;
    return true;
  }

 private:
  bool refill() {
    size_t filled = 0;
    while (filled < sizeof bytes_) {
      const ssize_t n = ::getrandom(bytes_ + filled, sizeof bytes_ - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<size_t>(n);
    }
    used_ = 0;
    return true;
  }

  unsigned char bytes_[4096];
  size_t used_ = sizeof bytes_;  // empty until first used
};

thread_local RandomPool pool;

}  // namespace

void draw_random_uuid_bytes(unsigned char (&raw)[16]) {
  if (!pool.draw16(raw)) uuid_generate_random(raw);
}

}  // namespace kmi
