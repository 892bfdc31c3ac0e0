#include "trace/record_flusher.hpp"

#include <algorithm>
#include <chrono>

#include "base/display_text.hpp"
#include "platform/os.hpp"

namespace kmi {

namespace {

// A write to the trace that has not returned for this long is a stalled
// disk: from then on, until it returns, lines that find the queue full are
// dropped and counted rather than holding the relays.
constexpr std::chrono::milliseconds kStalledWrite{1000};

int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now().time_since_epoch()).count();
}

}  // namespace

void RecordFlusher::start(TraceOutput& file, const std::string& path) {
  file_ = &file;
  path_ = path;
  thread_ = std::thread([this] { run(); });
}

void RecordFlusher::hand_over(std::string& bytes, uint64_t last_seq) {
  if (bytes.empty()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline may be set while this waits (set_deadline wakes it then).
    while (!pending_.empty() && !abandoned()) {
      if (deadline_ == MonotonicClock::time_point::max()) {
        wake_.wait(lock);
      } else if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && !pending_.empty()) {
        abandoned_.store(true, std::memory_order_relaxed);
      }
    }
    if (abandoned()) {
      // Given up: these records are not written.
    } else {
      pending_.swap(bytes);
      pending_last_seq_ = last_seq;
    }
  }
  wake_.notify_all();
  bytes.clear();
}

void RecordFlusher::run() {
  std::string bytes;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !pending_.empty() || closing_; });
    if (pending_.empty()) break;  // closing, and all written
    bytes.swap(pending_);
    const uint64_t last_seq = pending_last_seq_;
    lock.unlock();
    wake_.notify_all();
    if (!stopped()) {
      write_began_ns_.store(std::max<int64_t>(1, steady_nanoseconds()), std::memory_order_relaxed);
      const Status status = file_->append(bytes);
      write_began_ns_.store(0, std::memory_order_relaxed);
      if (status.ok()) {
        written_seq_.store(last_seq, std::memory_order_relaxed);
      } else {
        // Under the lock: write_error() copies it from there, also when the
        // write was given up and fails only after the run ended.
        lock.lock();
        write_error_ = status.message();
        lock.unlock();
        stopped_.store(true, std::memory_order_relaxed);
        write_stderr("Error: writing the record " + display_escaped(path_) + ": " +
                     display_escaped(status.message()) + "; recording stopped\n");
      }
    }
    bytes.clear();
    lock.lock();
  }
  done_ = true;
  lock.unlock();
  wake_.notify_all();
}

void RecordFlusher::set_deadline(MonotonicClock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = deadline;
  }
  wake_.notify_all();
}

bool RecordFlusher::close() {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  if (!wake_.wait_until(lock, deadline_, [this] { return done_; })) {
    abandoned_.store(true, std::memory_order_relaxed);
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

bool RecordFlusher::stalled() const {
  const int64_t began = write_began_ns_.load(std::memory_order_relaxed);
  return began != 0 &&
         steady_nanoseconds() - began > std::chrono::duration_cast<std::chrono::nanoseconds>(kStalledWrite).count();
}

std::string RecordFlusher::write_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_error_;
}

}  // namespace kmi
