#include "trace/record_queue.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace kmi {

namespace {

// How often a relay waiting for room looks again whether the write it
// waits behind has stalled.
constexpr std::chrono::milliseconds kRoomPoll{50};
// How long the writer, woken by the first lines, lets more gather before it
// takes them (while the queue is far from full): a busy relay then wakes it
// once per this time instead of once per read, and pays no wake-up itself
// for the lines in between.
constexpr std::chrono::microseconds kGather{1'000};
// Spare batches kept for the relays to fill next; more are freed.
constexpr size_t kSpareBatches = 64;

}  // namespace

uint64_t TakenLines::lines_left() const {
  uint64_t left = 0;
  for (const QueuedBatch& batch : batches) left += batch.lines.size() - batch.formatted;
  return left;
}

RecordQueue::RecordQueue(size_t max_lines, size_t max_bytes, const RecordFlusher& flusher)
    : max_lines_(max_lines), max_bytes_(max_bytes), flusher_(flusher) {}

size_t RecordQueue::room() const {
  const size_t queued = queued_lines_.load(std::memory_order_relaxed);
  return max_lines_ - std::min(max_lines_, queued);
}

void RecordQueue::submit(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival,
                         uint64_t left_out, std::shared_ptr<const HttpTag> http, bool exchange,
                         uint64_t latency_us) {
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (finishing_) break;
      // Once lines were dropped, every later one is too until the queue is
      // taken, so that the gap record stands where they were.
      const bool dropping = dropped_since_taken_ > 0;
      const size_t queued = queued_lines_.load(std::memory_order_relaxed);
      // A batch larger than the whole queue goes into an empty one.
      const bool fits = !dropping && (queue_.empty() || (queued + lines.size() <= max_lines_ &&
                                                         queued_bytes_ + lines.bytes() <= max_bytes_));
      if (fits) {
        if (!lines.empty()) {
          queued_lines_.store(queued + lines.size(), std::memory_order_relaxed);
          queued_bytes_ += lines.bytes();
          const size_t line_count = lines.size();
          const size_t byte_count = lines.bytes();
          queue_.push_back({direction, arrival, std::move(lines), 0, std::move(http), exchange, latency_us});
          if (!spares_.empty()) {
            lines = std::move(spares_.back());
            spares_.pop_back();
          } else {
            // The next read is likely as large as this one: room for it now
            // saves growing a fresh batch step by step.
            lines = LineBatch();
            lines.reserve(byte_count, line_count);
          }
        }
        // Lines of the read that the caller never handed over are lost;
        // they came after these.
        lines_lost(left_out, arrival);
        break;
      }
      if (flusher_.stalled()) {
        lines_lost(lines.size() + left_out, arrival);
        break;
      }
      // The writer is behind: wait for it, for as long as the file takes
      // what it writes.
      room_wake_.wait_for(lock, kRoomPoll);
    }
    lines.clear();
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  // Only a waiting writer is woken: one that gathers or formats takes these
  // lines with the others.
  if (wake) wake_.notify_one();
}

bool RecordQueue::wait_and_take(TakenLines& taken) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return !queue_.empty() || dropped_since_taken_ > 0 || finishing_; };
    if (!ready()) {
      // Set again after each wake-up: a submit that woke the writer cleared
      // it, whether or not it queued anything.
      while (!ready()) {
        writer_waiting_ = true;
        wake_.wait(lock);
      }
      writer_waiting_ = false;
      if (!finishing_ && queued_lines_.load(std::memory_order_relaxed) < max_lines_ / 4 &&
          queued_bytes_ < max_bytes_ / 4) {
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
      }
    }
    if (finishing_) return false;  // the finishing thread formats what is left
    take_locked(taken);
  }
  room_wake_.notify_all();
  return true;
}

void RecordQueue::recycle(TakenLines& taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (QueuedBatch& batch : taken.batches) {
    if (spares_.size() >= kSpareBatches) break;
    batch.lines.clear();
    spares_.push_back(std::move(batch.lines));
  }
  taken.batches.clear();
}

bool RecordQueue::begin_finishing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    finishing_ = true;
  }
  room_wake_.notify_all();
  return true;
}

void RecordQueue::wake_writer() { wake_.notify_one(); }

bool RecordQueue::take(TakenLines& taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_locked(taken);
}

RecordQueue::Left RecordQueue::end_finishing() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  Left left;
  left.dropped_total = dropped_total_;
  for (const QueuedBatch& batch : queue_) left.queued_lines += batch.lines.size();
  left.dropped_since_taken = dropped_since_taken_ > 0;
  return left;
}

bool RecordQueue::take_locked(TakenLines& taken) {
  taken.batches.swap(queue_);
  queued_lines_.store(0, std::memory_order_relaxed);
  queued_bytes_ = 0;
  taken.dropped = std::exchange(dropped_since_taken_, 0);
  taken.first_dropped = first_dropped_;
  return !taken.batches.empty() || taken.dropped > 0;
}

void RecordQueue::lines_lost(uint64_t count, MonotonicClock::time_point arrival) {
  if (count == 0) return;
  if (dropped_since_taken_ == 0) first_dropped_ = arrival;
  dropped_since_taken_ += count;
  dropped_total_ += count;
}

}  // namespace kmi
