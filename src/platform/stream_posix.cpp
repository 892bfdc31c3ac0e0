#include "platform/stream.hpp"
#include "platform/os.hpp"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace kmi {

namespace {

// Writes the `count` pieces at `next` whole, in as few calls as the
// descriptor allows.
Status write_pieces(int fd, iovec* next, int count) {
  while (count > 0) {
    // One piece, the usual case of a line relayed in place, takes the
    // plain write, which skips copying the piece list into the kernel.
    const ssize_t n =
        count == 1 ? ::write(fd, next->iov_base, next->iov_len) : ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_status(errno);
    }
    if (n == 0) return os_error_status(EIO);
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
    if (errno != EINTR) return os_error_status(errno);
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
  // A relayed batch is mostly one or two pieces: those go from a small list
  // on the stack, which keeps a relay's stack small and warm; a larger one
  // from a list on the heap, since writev takes at most IOV_MAX at once.
  constexpr size_t kSmallBatch = 8;
  iovec small[kSmallBatch];
  std::vector<iovec> large;
  iovec* batch = small;
  size_t capacity = kSmallBatch;
  if (pieces.size() > kSmallBatch) {
    capacity = std::min<size_t>(pieces.size(), IOV_MAX);
    large.resize(capacity);
    batch = large.data();
  }
  size_t next = 0;
  while (next < pieces.size()) {
    int count = 0;
    for (; next < pieces.size() && static_cast<size_t>(count) < capacity; ++next) {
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
  // A thread that has read through the switch. Each is on a cache line of
  // its own: a relay marks it twice per read, and sharing the line with
  // another relay's would cost more than the read.
  struct alignas(64) Reader {
    pthread_t thread;
    std::atomic<bool> reading{false};  // inside a read that may wait
  };

  // Tells switches apart for the readers' cache of their own entry, even
  // one created where a destroyed one was.
  const uint64_t id = next_id.fetch_add(1) + 1;
  std::atomic<bool> fired{false};
  std::atomic<uint64_t> interrupted_reads{0};  // see StopSwitch::interrupted_reads
  std::mutex mutex;  // guards `readers`
  std::vector<std::unique_ptr<Reader>> readers;

  static inline std::atomic<uint64_t> next_id{0};

  // The calling thread's entry, made on its first read through this switch.
  Reader& reader_for_this_thread() {
    thread_local uint64_t cached_id = 0;
    thread_local Reader* cached = nullptr;
    if (cached_id == id) return *cached;
    const pthread_t self = ::pthread_self();
    std::lock_guard<std::mutex> lock(mutex);
    auto found = std::find_if(readers.begin(), readers.end(), [&](const auto& reader) {
      return ::pthread_equal(reader->thread, self);
    });
    if (found == readers.end()) {
      readers.push_back(std::make_unique<Reader>());
      readers.back()->thread = self;
      found = readers.end() - 1;
    }
    cached_id = id;
    cached = found->get();
    return *cached;
  }
};

StopSwitch::StopSwitch() : state_(std::make_unique<State>()) { install_stop_signal_handler(); }

StopSwitch::~StopSwitch() = default;

uint64_t StopSwitch::interrupted_reads() const { return state_->interrupted_reads.load(); }

void StopSwitch::fire() {
  // A reader marks itself reading and then looks at `fired`; this sets
  // `fired` and then looks at the marks: one of the two sees the other.
  state_->fired.store(true);
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& reader : state_->readers) {
    // A signal that lands after the reader looked at `fired` but before its
    // read began is lost, so it is sent again until the reader has left.
    auto pause = std::chrono::microseconds(50);
    while (reader->reading.load()) {
      ::pthread_kill(reader->thread, kStopSignal);
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
  }
}

ReadResult read_some_or_stop(NativeHandle handle, StopSwitch* stop, char* buffer, size_t size,
                             size_t& count) {
  if (stop == nullptr) return read_some_or_stop(handle, kInvalidHandle, buffer, size, count);
  StopSwitch::State& state = stop->state();
  StopSwitch::State::Reader& self = state.reader_for_this_thread();
  unblock_stop_signal_in_this_thread();
  for (;;) {
    self.reading.store(true);
    if (state.fired.load()) {
      self.reading.store(false);
      return ReadResult::kStopped;
    }
    const ssize_t n = ::read(handle, buffer, size);
    const int error = errno;
    self.reading.store(false, std::memory_order_release);
    if (n >= 0) {
      count = static_cast<size_t>(n);
      return count == 0 ? ReadResult::kEnd : ReadResult::kData;
    }
    // Interrupted: by fire(), which the next round sees, or by another signal.
    if (error != EINTR) return ReadResult::kError;
    if (!state.fired.load()) state.interrupted_reads.fetch_add(1, std::memory_order_relaxed);
  }
}

bool wait_readable(const std::vector<NativeHandle>& handles, Deadline deadline,
                   std::vector<bool>& ready) {
  ready.assign(handles.size(), false);
  std::vector<pollfd> entries;
  entries.reserve(handles.size());
  for (const NativeHandle handle : handles) entries.push_back({handle, POLLIN, 0});
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    const int count = ::ppoll(entries.data(), entries.size(), &timeout, nullptr);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Every handle is reported ready: its next read tells what is wrong.
      ready.assign(handles.size(), true);
      return !handles.empty();
    }
    for (size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
    return count > 0;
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
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) return os_error_status(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return os_error_status(errno);
    if (!wait_ready(handle, POLLOUT, deadline)) return Status::timed_out("write timed out");
  }
  return Status::success();
}

}  // namespace kmi
