/*
 * Turns errno values into text for users and sends whole buffers to the standard streams through
 * one retry loop, which internal_fault also relies on for its last line before aborting.
 */
#include "platform/os.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kmi {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  std::string result(text);
  result += " (os error ";
  result += std::to_string(error_number);
  result += ')';
  return result;
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void internal_fault(std::string_view report) {
  std::string line(report);
  line += '\n';
  write_stderr(line);
  std::abort();
}

// Returns 0 or an errno value. A short write drops just the bytes taken: if 6 of 10 go out, the
// next round sends the last 4.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return sets no errno, and retrying it could loop forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

int write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

}  // namespace kmi
