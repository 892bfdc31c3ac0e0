#include "mcp/ring_buffer.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/uuid_text.hpp"
#include "platform/uuid.hpp"

namespace kmi {
namespace {

// nlohmann's destructor first moves the members of every non-empty array or
// object into a temporary heap vector, so that deep nesting cannot exhaust
// the stack; for a displaced frame that is one allocation per container on
// the recording path. Emptying the containers bottom-up beforehand leaves it
// nothing to move. The recursion stops at the nesting limit of parsed lines;
// anything deeper is left to the library's own iterative destruction.
void empty_containers(JsonValue& value, int depth) {
  if (depth > kMaxJsonDepth) return;
  if (value.is_object()) {
    JsonValue::object_t& members = value.get_ref<JsonValue::object_t&>();
    for (auto& member : members) empty_containers(member.second, depth + 1);
    members.clear();
  } else if (value.is_array()) {
    JsonValue::array_t& elements = value.get_ref<JsonValue::array_t&>();
    for (JsonValue& element : elements) empty_containers(element, depth + 1);
    elements.clear();
  }
}

bool needs_uuid(const McpFrame& frame) { return frame.unwritten && !frame.unwritten->uuid_drawn; }

}  // namespace

void FrameRingBuffer::push(McpFrame frame) {
  // `frame` then holds the displaced frame, freed here, after the slot's lock
  // is released.
  exchange_in_place(frame);
  if (frame.result) empty_containers(*frame.result, 1);
}

uint64_t FrameRingBuffer::claim(uint64_t count, uint64_t latency_us, uint64_t errors) {
  // Every counter is raised before the first frame becomes visible. Atomic
  // additions of nothing are left out: most frames carry neither.
  if (latency_us != 0) total_latency_us_.fetch_add(latency_us, std::memory_order_relaxed);
  if (errors != 0) error_count_.fetch_add(errors, std::memory_order_relaxed);
  return head_.fetch_add(count, std::memory_order_relaxed);
}

void FrameRingBuffer::exchange_in_place(McpFrame& frame) {
  fill(claim(1, frame.latency_us, frame.is_error ? 1 : 0), frame);
  // A writer by value fills the id and the time as text: a frame displaced
  // from a relay's pointer must not bring its raw ones along.
  frame.unwritten.reset();
}

void FrameRingBuffer::exchange_in_place(std::unique_ptr<McpFrame>& frame) {
  fill(claim(1, frame->latency_us, frame->is_error ? 1 : 0), frame);
}

void FrameRingBuffer::exchange_in_place(std::unique_ptr<McpFrame>* frames, size_t count) {
  if (count == 0) return;
  uint64_t latency_us = 0;
  uint64_t errors = 0;
  for (size_t i = 0; i < count; ++i) {
    latency_us += frames[i]->latency_us;
    errors += frames[i]->is_error ? 1 : 0;
  }
  const uint64_t first = claim(count, latency_us, errors);
  // In order: of two frames that share a slot, the later one stays.
  for (size_t i = 0; i < count; ++i) fill(first + i, frames[i]);
}

template <typename Exchange>
void FrameRingBuffer::fill_slot(uint64_t claimed, Exchange exchange) {
  // Only the first claims of a slot can find it empty; its frame is made
  // before the lock is taken.
  std::unique_ptr<McpFrame> first;
  if (claimed < kCapacity) first = std::make_unique<McpFrame>();
  Slot& slot = slots_[claimed & kMask];
  std::unique_lock guard(slot.lock);
  // A push preempted between its claim and its fill can reach the slot after
  // the push 1024 claims later; the slot then already holds the newer frame,
  // and this older one is what gets displaced.
  if (slot.frame && slot.sequence > claimed) return;
  slot.sequence = claimed;
  // A slot can also be empty to a later claim, when the slot's first claim
  // was preempted before its fill: then its frame is made here, rarely.
  if (!slot.frame) slot.frame = first ? std::move(first) : std::make_unique<McpFrame>();
  exchange(slot.frame);
}

void FrameRingBuffer::fill(uint64_t claimed, McpFrame& frame) {
  // `frame` then holds what the slot held.
  fill_slot(claimed, [&frame](std::unique_ptr<McpFrame>& held) { swap(*held, frame); });
}

void FrameRingBuffer::fill(uint64_t claimed, std::unique_ptr<McpFrame>& frame) {
  fill_slot(claimed, [&frame](std::unique_ptr<McpFrame>& held) { held.swap(frame); });
}

std::vector<McpFrame> FrameRingBuffer::recent(size_t count) const {
  const uint64_t head = head_.load(std::memory_order_acquire);
  const uint64_t k = std::min<uint64_t>({count, kCapacity, head});
  std::vector<McpFrame> frames;
  frames.reserve(k);
  for (uint64_t i = 1; i <= k; ++i) {
    const uint64_t position = head - i;
    const Slot& slot = slots_[position & kMask];
    const auto held = [&slot, position] { return slot.frame && slot.sequence == position; };
    std::shared_lock reading(slot.lock);
    if (!held()) continue;
    if (!needs_uuid(*slot.frame)) {
      frames.push_back(*slot.frame);
      continue;
    }
    // A frame recorded without its UUID gets it once, for every reader, so
    // the slot is taken again as a writer; a push may have come in between.
    reading.unlock();
    std::unique_lock writing(slot.lock);
    if (!held()) continue;
    if (needs_uuid(*slot.frame)) {
      draw_random_uuid_bytes(slot.frame->unwritten->uuid);
      slot.frame->unwritten->uuid_drawn = true;
    }
    frames.push_back(*slot.frame);
  }
  // Outside the slots' locks: reading the texts back can take a while.
  for (McpFrame& frame : frames) {
    if (frame.unwritten) {
      append_uuid_v4_text(frame.unwritten->uuid, frame.id);
      frame.timestamp =
          format_utc_timestamp(frame.unwritten->time.unix_seconds, frame.unwritten->time.nanoseconds);
      frame.unwritten.reset();
    }
    if (frame.result_text.empty()) continue;
    frame.result = read_value(frame.result_text);
    frame.result_text = std::string();
  }
  return frames;
}

double FrameRingBuffer::average_latency_ms() const {
  const uint64_t frames = total_interceptions();
  return average_latency_ms(total_latency_us(), frames);
}

double FrameRingBuffer::average_latency_ms(uint64_t total_latency_us, uint64_t total_interceptions) {
  if (total_interceptions == 0) return 0.0;
  return static_cast<double>(total_latency_us) / static_cast<double>(total_interceptions) / 1000.0;
}

}  // namespace kmi
