/*
 * Keeps the latest frames in a fixed ring with running totals beside it. A push claims its place
 * with an atomic counter and locks only that slot, so pushes to different slots do not wait for
 * each other; once the ring is full, the oldest frames are overwritten.
 */
#include "ring_buffer.hpp"

#include <algorithm>
#include <mutex>

namespace kmi {

void FrameRingBuffer::push(McpFrame frame) {
  // The head moves before the frame is stored, so a reader can reach a slot still empty or holding
  // an older frame.
  const uint64_t claimed = head_.fetch_add(1, std::memory_order_relaxed);
  total_interceptions_.fetch_add(1, std::memory_order_relaxed);
  total_latency_us_.fetch_add(frame.latency_us, std::memory_order_relaxed);
  if (frame.is_error) error_count_.fetch_add(1, std::memory_order_relaxed);

  Slot& slot = slots_[claimed & kMask];
  std::unique_lock guard(slot.lock);
  slot.frame = std::move(frame);
}

std::vector<McpFrame> FrameRingBuffer::recent(size_t count) const {
  const uint64_t head = head_.load(std::memory_order_acquire);
  // Bounded by the head too, so `head - i` cannot drop below zero. Frames come newest first.
  const uint64_t k = std::min<uint64_t>({count, kCapacity, head});
  std::vector<McpFrame> frames;
  frames.reserve(k);
  for (uint64_t i = 1; i <= k; ++i) {
    const Slot& slot = slots_[(head - i) & kMask];
    std::shared_lock guard(slot.lock);
    if (slot.frame) frames.push_back(*slot.frame);
  }
  return frames;
}

double FrameRingBuffer::average_latency_ms() const {
  const uint64_t frames = total_interceptions();
  if (frames == 0) return 0.0;
  // Microseconds to milliseconds: 10000 µs over 4 frames give 2.5.
  return static_cast<double>(total_latency_us()) / static_cast<double>(frames) / 1000.0;
}

}  // namespace kmi
