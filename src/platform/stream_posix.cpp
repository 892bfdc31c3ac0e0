#include "platform/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace kmi {

namespace {

// Writes the `count` pieces at `next` whole, in as few calls as the
// descriptor allows.
Status write_pieces(int fd, iovec* next, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::os_error(errno);
    }
    if (n == 0) return Status::os_error(EIO);
    // Skip what went out: whole pieces first, then part of the next one.
    size_t written = static_cast<size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return Status::success();
}

// Milliseconds left until `deadline`, for poll: never negative.
int milliseconds_left(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes. False on
// timeout; poll errors count as ready, so that the next call reports them.
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

Status read_some(NativeHandle handle, char* buffer, size_t size, size_t& count) {
  for (;;) {
    const ssize_t n = ::read(handle, buffer, size);
    if (n >= 0) {
      count = static_cast<size_t>(n);
      return Status::success();
    }
    if (errno != EINTR) return Status::os_error(errno);
  }
}

Status write_all(NativeHandle handle, std::string_view bytes) {
  if (bytes.empty()) return Status::success();  // writev would return 0
  iovec piece = {const_cast<char*>(bytes.data()), bytes.size()};
  return write_pieces(handle, &piece, 1);
}

Status write_all(NativeHandle handle, std::string_view first, std::string_view second) {
  iovec pieces[2] = {
      {const_cast<char*>(first.data()), first.size()},
      {const_cast<char*>(second.data()), second.size()},
  };
  if (first.size() + second.size() == 0) return Status::success();
  return write_pieces(handle, pieces, 2);
}

Status write_all(NativeHandle handle, const std::vector<std::string_view>& pieces) {
  // writev takes at most IOV_MAX pieces in one call.
  constexpr size_t kMaxPieces = IOV_MAX;
  iovec batch[kMaxPieces];
  size_t next = 0;
  while (next < pieces.size()) {
    int count = 0;
    for (; next < pieces.size() && static_cast<size_t>(count) < kMaxPieces; ++next) {
      if (pieces[next].empty()) continue;
      batch[count++] = {const_cast<char*>(pieces[next].data()), pieces[next].size()};
    }
    if (Status status = write_pieces(handle, batch, count); !status.ok()) return status;
  }
  return Status::success();
}

ReadResult read_some_or_stop(NativeHandle handle, NativeHandle stop, char* buffer, size_t size,
                             size_t& count) {
  if (stop != kInvalidHandle) {
    for (;;) {
      pollfd entries[2] = {{handle, POLLIN, 0}, {stop, POLLIN, 0}};
      const int ready = ::poll(entries, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return ReadResult::kError;
      if (entries[1].revents != 0) return ReadResult::kStopped;
      if (entries[0].revents != 0) break;
    }
  }
  if (!read_some(handle, buffer, size, count).ok()) return ReadResult::kError;
  return count == 0 ? ReadResult::kEnd : ReadResult::kData;
}

namespace {

// The signal that interrupts a read waiting through a StopSwitch. Ignored
// by default, so that one arriving where no handler is installed (a child
// started before exec) does nothing.
constexpr int kStopSignal = SIGURG;

void on_stop_signal(int) {}

void install_stop_signal_handler() {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read must return
    ::sigaction(kStopSignal, &action, nullptr);
    return true;
  }();
  (void)installed;
}

void unblock_stop_signal_in_this_thread() {
  thread_local bool unblocked = false;
  if (unblocked) return;
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, kStopSignal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  unblocked = true;
}

}  // namespace

struct StopSwitch::State {
  std::mutex mutex;
  bool fired = false;
  // The threads inside a read through this switch. A thread is alive while
  // it is listed, so it can always be signalled.
  std::vector<pthread_t> reading;
};

StopSwitch::StopSwitch() : state_(std::make_unique<State>()) { install_stop_signal_handler(); }

StopSwitch::~StopSwitch() = default;

void StopSwitch::fire() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->fired = true;
  // A signal that lands after a reader looked at `fired` but before its
  // read began is lost, so it is sent again until every reader has left.
  auto pause = std::chrono::microseconds(50);
  while (!state_->reading.empty()) {
    for (pthread_t thread : state_->reading) ::pthread_kill(thread, kStopSignal);
    lock.unlock();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    lock.lock();
  }
}

ReadResult read_some_or_stop(NativeHandle handle, StopSwitch* stop, char* buffer, size_t size,
                             size_t& count) {
  if (stop == nullptr) return read_some_or_stop(handle, kInvalidHandle, buffer, size, count);
  StopSwitch::State& state = stop->state();
  unblock_stop_signal_in_this_thread();
  const pthread_t self = ::pthread_self();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.fired) return ReadResult::kStopped;
      state.reading.push_back(self);
    }
    const ssize_t n = ::read(handle, buffer, size);
    const int error = errno;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      auto& reading = state.reading;
      reading.erase(std::find_if(reading.begin(), reading.end(),
                                 [&](pthread_t thread) { return ::pthread_equal(thread, self); }));
    }
    if (n >= 0) {
      count = static_cast<size_t>(n);
      return count == 0 ? ReadResult::kEnd : ReadResult::kData;
    }
    // Interrupted: by fire(), which the next round sees, or by another signal.
    if (error != EINTR) return ReadResult::kError;
  }
}

ReadResult read_some_until(NativeHandle handle, std::string& out, Deadline deadline) {
  if (!wait_ready(handle, POLLIN, deadline)) return ReadResult::kTimedOut;
  char buffer[65536];
  size_t count = 0;
  if (!read_some(handle, buffer, sizeof buffer, count).ok()) return ReadResult::kError;
  if (count == 0) return ReadResult::kEnd;
  out.append(buffer, count);
  return ReadResult::kData;
}

bool read_to_end(NativeHandle handle, std::string& out, Deadline deadline) {
  for (;;) {
    switch (read_some_until(handle, out, deadline)) {
      case ReadResult::kData: continue;
      case ReadResult::kEnd: return true;
      case ReadResult::kTimedOut:
      case ReadResult::kError:
      case ReadResult::kStopped: return false;
    }
  }
}

Status write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline) {
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) return Status::os_error(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Status::os_error(errno);
    if (!wait_ready(handle, POLLOUT, deadline)) return Status::timed_out("write timed out");
  }
  return Status::success();
}

}  // namespace kmi
