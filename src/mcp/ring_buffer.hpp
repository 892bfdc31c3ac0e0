#pragma once

// The frame record and the fixed ring of the newest 1024 frames, with the
// running counters that feed the dashboard.
//
// push and recent may be called from any thread at any time. A push claims its
// slot with one atomic increment and locks only that slot while it swaps the
// frame in; it allocates only while the ring first fills, and frees the
// displaced frame after the lock is released. The counters are independent
// atomics, so a reading taken while pushes are in flight may mix moments.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/slot_lock.hpp"
#include "json/protocol.hpp"

namespace kmi {

// A frame keeps at most this many bytes of its params text, so that 1024
// frames stay within about 70 MB whatever passes through.
inline constexpr size_t kMaxFrameParamsBytes = 64 * 1024;

// One recorded frame; a plain value that owns everything it holds.
struct McpFrame {
  std::string id;         // "CALL-…" or "MOCK-…"
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
  std::string method;     // the label the dashboard shows
  // The request's params as compact JSON text, members in the order sent;
  // empty when the request had none. Longer text is cut at a UTF-8 boundary
  // within kMaxFrameParamsBytes and followed by "…[truncated N bytes]", N
  // being the bytes cut, so a cut text is no longer JSON and says so.
  std::string params;
  std::optional<JsonValue> result;
  // A writer that holds the result as compact JSON text already (an answer
  // it has just written) may record that text here instead and leave
  // `result` empty: recording then costs a copy of the text rather than of a
  // tree. recent() hands such a frame out with the text read back into
  // `result` and this emptied, so readers only ever see `result`.
  std::string result_text;
  uint32_t latency_us = 0;
  bool is_error = false;
  std::vector<std::string> security_alerts;  // in the order found

  // The id's UUID and the time, not yet written as text. A relay recording
  // a stream of tool calls leaves `id` holding only its prefix ("CALL-") and
  // `timestamp` empty, and sets this: recent() writes the text (the UUID's
  // upper-case form after the prefix, the time in utc_timestamp_now's form)
  // into the copies it hands out, so readers only ever see the text. A
  // writer that fills `id` and `timestamp` itself leaves it unset; the frame
  // the ring hands back to a writer by value has it reset.
  //
  // A writer may also leave the UUID undrawn: the ring then draws it, from
  // the operating system's random source, when a reader first asks for the
  // frame, and keeps it, so that every reading shows the same id. Nearly
  // every frame of a busy relay is displaced unread, and drawing sixteen
  // random bytes costs about as much as scanning the call for threats.
  struct Unwritten {
    unsigned char uuid[16];
    bool uuid_drawn = false;  // `uuid` holds the id's bytes
    UtcInstant time;
  };
  std::optional<Unwritten> unwritten;

  // Exchanges the frames member by member, which the ring does for every
  // frame recorded; the generic swap's three moves cost more than the frame's
  // own filling. A member added above must be swapped here too.
  friend void swap(McpFrame& a, McpFrame& b) noexcept {
    a.id.swap(b.id);
    a.timestamp.swap(b.timestamp);
    a.method.swap(b.method);
    a.params.swap(b.params);
    a.result.swap(b.result);
    a.result_text.swap(b.result_text);
    std::swap(a.latency_us, b.latency_us);
    std::swap(a.is_error, b.is_error);
    a.security_alerts.swap(b.security_alerts);
    a.unwritten.swap(b.unwritten);
  }
};

class FrameRingBuffer {
 public:
  static constexpr size_t kCapacity = 1024;  // a power of two
  static constexpr uint64_t kMask = kCapacity - 1;

  FrameRingBuffer() = default;
  FrameRingBuffer(const FrameRingBuffer&) = delete;
  FrameRingBuffer& operator=(const FrameRingBuffer&) = delete;

  // Records `frame`, overwriting the oldest once the ring is full. The
  // counters are raised before the frame becomes visible in its slot.
  void push(McpFrame frame);

  // Records `frame` as push does and leaves in it the frame it displaced (an
  // empty frame while the ring is not yet full; `frame` itself in the rare
  // case that a later claim reached the slot first), so that a caller recording
  // in a loop can refill it and reuse its storage instead of allocating anew.
  void exchange_in_place(McpFrame& frame);

  // The same with the frame held by pointer: the slot takes the pointer and
  // hands back the one it held (a new empty frame while the ring is not yet
  // full), so that recording touches only the slot, never the frames'
  // contents. For a relay that fills frames on one thread and records them
  // on another: the frames then stay in the cache of the thread that fills
  // them. `frame` must not be null.
  void exchange_in_place(std::unique_ptr<McpFrame>& frame);

  // The same for the `count` frames from `frames`, recorded in their order
  // at consecutive positions that one claim takes for all of them, so that a
  // relay recording a read's tool calls pays for one claim, not one each.
  // Each pointer is left holding what its frame displaced; none may be null.
  void exchange_in_place(std::unique_ptr<McpFrame>* frames, size_t count);

  // Copies of at most `count` of the newest frames, newest first. A position
  // whose frame is not there yet (claimed by a concurrent push but not yet
  // filled) or no longer there (overwritten by a later push) is skipped; it
  // never yields the older frame still sitting in its slot. A frame recorded
  // with its `result_text` comes out with that text read into `result`, one
  // with its id and time `unwritten` with their text written, its UUID
  // drawn first if it was recorded without one (see McpFrame::Unwritten).
  std::vector<McpFrame> recent(size_t count) const;

  // Every push claims one position, so the claims are the count.
  uint64_t total_interceptions() const { return head_.load(std::memory_order_relaxed); }
  uint64_t error_count() const { return error_count_.load(std::memory_order_relaxed); }
  uint64_t total_latency_us() const { return total_latency_us_.load(std::memory_order_relaxed); }

  // total_latency_us / total_interceptions / 1000; 0 before the first push.
  double average_latency_ms() const;

  // The same average from counter values already loaded, so that a caller
  // showing the counters computes it from the very readings it shows.
  static double average_latency_ms(uint64_t total_latency_us, uint64_t total_interceptions);

 private:
  // `sequence` is the claim number of the frame the slot holds, so that a
  // reader can tell the frame it wants from the one 1024 pushes older. The
  // frame is held by pointer, so that an exchange is a swap of pointers.
  // recent() reads a slot as a reader, unless it must draw the held frame's
  // UUID: it then takes the slot as a writer, though const to its callers.
  struct Slot {
    mutable SlotLock lock;
    uint64_t sequence = 0;
    std::unique_ptr<McpFrame> frame;  // null until first filled
  };

  friend class FrameRingBufferTestPeer;  // freezes a push mid-way, or fills late

  // Swaps `frame` into the slot of claim number `claimed`, unless the slot
  // already holds a frame of a later claim, leaving in `frame` what was
  // displaced (`frame` itself in that case).
  void fill(uint64_t claimed, McpFrame& frame);
  void fill(uint64_t claimed, std::unique_ptr<McpFrame>& frame);
  // What both share: locks the claim's slot and, unless a later claim holds
  // it, gives `exchange` the slot's frame (made first when there is none).
  template <typename Exchange>
  void fill_slot(uint64_t claimed, Exchange exchange);

  // Raises the counters for `count` frames about to be filled in, whose
  // latencies add up to `latency_us` and of which `errors` are errors;
  // returns the first of their consecutive claims.
  uint64_t claim(uint64_t count, uint64_t latency_us, uint64_t errors);

  std::array<Slot, kCapacity> slots_;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> error_count_{0};
  std::atomic<uint64_t> total_latency_us_{0};
};

}  // namespace kmi
