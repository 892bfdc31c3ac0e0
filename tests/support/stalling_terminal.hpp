#pragma once

// A pseudo-terminal in raw mode whose secondary end stands in for a trace
// file on a disk that stalls: it is a character device, so the record takes
// it, and writes to it wait once the terminal's buffer (some kilobytes) is
// full, until the test reads the primary end. POSIX only.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kmi::testing {

class StallingTerminal {
 public:
  StallingTerminal() {
    primary_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (primary_ < 0 || ::grantpt(primary_) != 0 || ::unlockpt(primary_) != 0) return;
    const char* name = ::ptsname(primary_);
    if (name == nullptr) return;
    path_ = name;
    // Held open here too, so that the terminal outlives the program that
    // writes to it and keeps the raw mode set now: bytes pass unchanged.
    secondary_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode {};
    if (secondary_ < 0 || ::tcgetattr(secondary_, &mode) != 0) return;
    ::cfmakeraw(&mode);
    ok_ = ::tcsetattr(secondary_, TCSANOW, &mode) == 0;
  }
  ~StallingTerminal() {
    stop_draining();
    if (secondary_ >= 0) ::close(secondary_);
    if (primary_ >= 0) ::close(primary_);
  }
  StallingTerminal(const StallingTerminal&) = delete;
  StallingTerminal& operator=(const StallingTerminal&) = delete;

  bool ok() const { return ok_; }
  // The path of the secondary end, to record into.
  const std::string& path() const { return path_; }

  // Starts reading everything written, on a thread of its own: the stall
  // ends.
  void start_draining() {
    draining_ = true;
    reader_ = std::thread([this] {
      char buffer[65536];
      while (draining_.load()) {
        pollfd ready{primary_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t got = ::read(primary_, buffer, sizeof buffer);
        if (got <= 0) break;
        text_.append(buffer, static_cast<size_t>(got));
        received_ += static_cast<size_t>(got);
      }
    });
  }

  // While draining: waits until nothing came for `quiet`.
  void wait_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    for (size_t seen = static_cast<size_t>(-1); seen != received_.load();) {
      seen = received_.load();
      std::this_thread::sleep_for(quiet);
    }
  }

  // Reads on until nothing came for `quiet`, stops and returns all that was
  // read.
  std::string stop_draining(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    if (!reader_.joinable()) return text_;
    wait_quiet(quiet);
    draining_ = false;
    reader_.join();
    return text_;
  }

 private:
  int primary_ = -1;
  int secondary_ = -1;
  bool ok_ = false;
  std::string path_;
  std::atomic<bool> draining_{false};
  std::atomic<size_t> received_{0};
  std::string text_;  // the reader's until it is joined
  std::thread reader_;
};

}  // namespace kmi::testing
