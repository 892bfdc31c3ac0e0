// The frame ring: what it keeps, what it counts, and pushes from many threads.

#include "mcp/ring_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/uuid_text.hpp"

namespace kmi {
namespace {

McpFrame frame_numbered(uint64_t n, uint32_t latency_us = 0) {
  McpFrame frame;
  frame.id = "CALL-" + std::to_string(n);
  frame.method = "m" + std::to_string(n);
  frame.params = R"({"n":)" + std::to_string(n) + "}";
  frame.latency_us = latency_us;
  return frame;
}

std::vector<std::string> ids_of(const std::vector<McpFrame>& frames) {
  std::vector<std::string> ids;
  for (const McpFrame& frame : frames) ids.push_back(frame.id);
  return ids;
}

TEST(RingBufferTest, FreshRingIsEmpty) {
  FrameRingBuffer ring;
  EXPECT_TRUE(ring.recent(5).empty());
  EXPECT_EQ(ring.total_interceptions(), 0u);
  EXPECT_EQ(ring.error_count(), 0u);
  EXPECT_EQ(ring.total_latency_us(), 0u);
  EXPECT_EQ(ring.average_latency_ms(), 0.0);
}

// A frame recorded with its id's UUID and its time unwritten comes out of
// recent() with exactly the text a frame stamped as it was recorded holds:
// the UUID as append_uuid_v4_text writes it after the prefix, the time as
// format_utc_timestamp writes it, for fractions of every width.
TEST(RingBufferTest, UnwrittenIdAndTimeAreWrittenAsTheRecordersWouldHave) {
  struct Case {
    unsigned char first_byte;
    UtcInstant time;
    const char* timestamp;
  };
  const std::vector<Case> cases = {
      {0x00, {1767225600, 0}, "2026-01-01T00:00:00+00:00"},
      {0x7F, {1767225600, 120000000}, "2026-01-01T00:00:00.120+00:00"},
      {0xAB, {1767225659, 123456000}, "2026-01-01T00:00:59.123456+00:00"},
      {0xFF, {1767225659, 999999999}, "2026-01-01T00:00:59.999999999+00:00"},
  };
  FrameRingBuffer ring;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    McpFrame frame;
    frame.id = "CALL-";
    frame.method = "read_file";
    frame.unwritten.emplace();
    for (unsigned char i = 0; i < 16; ++i) frame.unwritten->uuid[i] = static_cast<unsigned char>(c.first_byte + i * 17);
    frame.unwritten->uuid_drawn = true;
    frame.unwritten->time = c.time;
    unsigned char raw[16];
    std::copy(std::begin(frame.unwritten->uuid), std::end(frame.unwritten->uuid), raw);
    std::string id = "CALL-";
    append_uuid_v4_text(raw, id);
    ids.push_back(id);
    auto held = std::make_unique<McpFrame>(std::move(frame));
    ring.exchange_in_place(held);
    ASSERT_NE(held, nullptr);  // a new empty frame while the ring fills
    EXPECT_FALSE(held->unwritten.has_value());
  }
  const std::vector<McpFrame> frames = ring.recent(cases.size());
  ASSERT_EQ(frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const McpFrame& frame = frames[cases.size() - 1 - i];  // newest first
    EXPECT_EQ(frame.id, ids[i]);
    EXPECT_EQ(frame.id.size(), 41u);
    EXPECT_EQ(frame.timestamp, cases[i].timestamp);
    EXPECT_EQ(frame.timestamp,
              format_utc_timestamp(cases[i].time.unix_seconds, cases[i].time.nanoseconds));
    EXPECT_FALSE(frame.unwritten.has_value());
    EXPECT_EQ(frame.method, "read_file");
  }
  // Read again, the same text: the ring's own frames keep their raw values.
  const std::vector<McpFrame> again = ring.recent(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(again[i].id, frames[i].id);
}

// A frame recorded with its UUID left undrawn gets one when first read: a
// version-4 UUID of its own, the same for every later reading, however many
// readers meet on it. Readers on several threads race for the first
// readings; run under the tsan preset to check the locking.
TEST(RingBufferTest, AnUndrawnUuidIsDrawnOnceForEveryReader) {
  FrameRingBuffer ring;
  constexpr size_t kFrames = FrameRingBuffer::kCapacity;
  for (size_t n = 0; n < kFrames; ++n) {
    McpFrame frame;
    frame.id = "CALL-";
    frame.method = "m" + std::to_string(n);
    frame.unwritten.emplace();
    frame.unwritten->time = {1767225600, 0};
    ring.push(std::move(frame));
  }
  constexpr int kReaders = 4;
  std::vector<std::vector<McpFrame>> readings(kReaders);
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      ready.fetch_add(1);
      while (ready.load() < kReaders) std::this_thread::yield();
      readings[r] = ring.recent(kFrames);
    });
  }
  for (std::thread& reader : readers) reader.join();
  readings.push_back(ring.recent(kFrames));  // a later reading, once all are drawn

  std::set<std::string> ids;
  for (const std::vector<McpFrame>& reading : readings) {
    ASSERT_EQ(reading.size(), kFrames);
    for (size_t k = 0; k < kFrames; ++k) {
      ASSERT_EQ(reading[k].id, readings[0][k].id) << "frame " << reading[k].method;
      ASSERT_FALSE(reading[k].unwritten.has_value());
    }
  }
  for (const McpFrame& frame : readings[0]) {
    ASSERT_EQ(frame.id.size(), 41u) << frame.id;
    ASSERT_EQ(frame.id.substr(0, 5), "CALL-");
    ASSERT_EQ(frame.id[19], '4') << frame.id;  // the version
    ASSERT_NE(std::string_view("89AB").find(frame.id[24]), std::string_view::npos) << frame.id;  // the variant
    ASSERT_EQ(frame.timestamp, "2026-01-01T00:00:00+00:00");
    ids.insert(frame.id);
  }
  EXPECT_EQ(ids.size(), kFrames);
}

// Frames exchanged by pointer and by value share the ring: what each hands
// back is the frame 1024 pushes older, whichever way it went in.
TEST(RingBufferTest, ExchangeByPointerAndByValueMix) {
  FrameRingBuffer ring;
  auto held = std::make_unique<McpFrame>();
  McpFrame spare;
  for (uint64_t n = 0; n < 3 * FrameRingBuffer::kCapacity; ++n) {
    if (n % 3 == 0) {
      *held = frame_numbered(n);
      ring.exchange_in_place(held);
      if (n >= FrameRingBuffer::kCapacity) {
        EXPECT_EQ(held->id, "CALL-" + std::to_string(n - FrameRingBuffer::kCapacity));
      }
    } else {
      spare = frame_numbered(n);
      ring.exchange_in_place(spare);
      if (n >= FrameRingBuffer::kCapacity) {
        EXPECT_EQ(spare.id, "CALL-" + std::to_string(n - FrameRingBuffer::kCapacity));
      }
    }
  }
  EXPECT_EQ(ring.total_interceptions(), 3 * FrameRingBuffer::kCapacity);
  const std::vector<McpFrame> all = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(all.size(), FrameRingBuffer::kCapacity);
  EXPECT_EQ(all.front().id, "CALL-" + std::to_string(3 * FrameRingBuffer::kCapacity - 1));
  EXPECT_EQ(all.back().id, "CALL-" + std::to_string(2 * FrameRingBuffer::kCapacity));
}

// Frames recorded a batch at a time keep their order among single ones:
// each batch takes consecutive positions, every pointer gets back the frame
// 1024 positions older (an empty one while the ring fills), a batch longer
// than the ring included, and the counters count every frame.
TEST(RingBufferTest, BatchesTakeConsecutivePositions) {
  FrameRingBuffer ring;
  uint64_t next = 0;
  uint64_t latency = 0;
  uint64_t errors = 0;
  for (const size_t count : {1, 3, 16, 0, 1000, 1, 1500, 7}) {
    std::vector<std::unique_ptr<McpFrame>> batch;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t n = next + i;
      auto frame = std::make_unique<McpFrame>(frame_numbered(n, static_cast<uint32_t>(n % 7)));
      frame->is_error = n % 5 == 0;
      latency += n % 7;
      errors += n % 5 == 0 ? 1 : 0;
      batch.push_back(std::move(frame));
    }
    if (count == 1) {
      ring.exchange_in_place(batch[0]);  // the single form, between batches
    } else {
      ring.exchange_in_place(batch.data(), count);
    }
    for (size_t i = 0; i < count; ++i) {
      ASSERT_NE(batch[i], nullptr);
      const uint64_t n = next + i;
      const std::string displaced =
          n >= FrameRingBuffer::kCapacity ? "CALL-" + std::to_string(n - FrameRingBuffer::kCapacity) : "";
      ASSERT_EQ(batch[i]->id, displaced) << n;
    }
    next += count;
  }
  EXPECT_EQ(ring.total_interceptions(), next);
  EXPECT_EQ(ring.total_latency_us(), latency);
  EXPECT_EQ(ring.error_count(), errors);
  const std::vector<McpFrame> all = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(all.size(), FrameRingBuffer::kCapacity);
  for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k].id, "CALL-" + std::to_string(next - 1 - k));
}

TEST(RingBufferTest, RecentIsNewestFirst) {
  FrameRingBuffer ring;
  for (uint64_t n = 1; n <= 3; ++n) ring.push(frame_numbered(n, 100));
  EXPECT_EQ(ids_of(ring.recent(5)), (std::vector<std::string>{"CALL-3", "CALL-2", "CALL-1"}));
  EXPECT_EQ(ids_of(ring.recent(2)), (std::vector<std::string>{"CALL-3", "CALL-2"}));
  EXPECT_TRUE(ring.recent(0).empty());
  EXPECT_EQ(ring.total_interceptions(), 3u);
  EXPECT_EQ(ring.total_latency_us(), 300u);
  EXPECT_DOUBLE_EQ(ring.average_latency_ms(), 0.1);
}

TEST(RingBufferTest, RecentCopiesWholeFrames) {
  FrameRingBuffer ring;
  McpFrame frame = frame_numbered(7, 12);
  frame.timestamp = "2026-12-15T17:05:12.123+00:00";
  frame.result = JsonValue::object({{"result", "success"}});
  frame.is_error = true;
  frame.security_alerts = {"A", "B"};
  ring.push(frame);
  const std::vector<McpFrame> copies = ring.recent(1);
  ASSERT_EQ(copies.size(), 1u);
  const McpFrame& copy = copies[0];
  EXPECT_EQ(copy.id, frame.id);
  EXPECT_EQ(copy.timestamp, frame.timestamp);
  EXPECT_EQ(copy.method, frame.method);
  EXPECT_EQ(copy.params, frame.params);
  EXPECT_EQ(copy.result, frame.result);
  EXPECT_EQ(copy.latency_us, 12u);
  EXPECT_TRUE(copy.is_error);
  EXPECT_EQ(copy.security_alerts, frame.security_alerts);
}

TEST(RingBufferTest, OverwritesTheOldestOnceFull) {
  FrameRingBuffer ring;
  for (uint64_t n = 1; n <= 1025; ++n) ring.push(frame_numbered(n));
  EXPECT_EQ(ids_of(ring.recent(5)),
            (std::vector<std::string>{"CALL-1025", "CALL-1024", "CALL-1023", "CALL-1022", "CALL-1021"}));
  const std::vector<McpFrame> all = ring.recent(5000);  // capped at the capacity
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front().id, "CALL-1025");
  EXPECT_EQ(all.back().id, "CALL-2");  // frame 1 is gone
  EXPECT_EQ(ring.total_interceptions(), 1025u);
}

// exchange_in_place records like push and leaves in its frame what it
// displaced: nothing until the ring is full, then the frame from kCapacity
// pushes earlier.
TEST(RingBufferTest, ExchangeHandsBackTheDisplacedFrame) {
  FrameRingBuffer ring;
  for (uint64_t n = 0; n < FrameRingBuffer::kCapacity; ++n) {
    McpFrame displaced = frame_numbered(n);
    ring.exchange_in_place(displaced);
    ASSERT_EQ(displaced.id, "");
    ASSERT_EQ(displaced.params, "");
    ASSERT_FALSE(displaced.result.has_value());
  }
  for (uint64_t n = FrameRingBuffer::kCapacity; n < 3 * FrameRingBuffer::kCapacity; ++n) {
    McpFrame displaced = frame_numbered(n, 1);
    ring.exchange_in_place(displaced);
    ASSERT_EQ(displaced.id, "CALL-" + std::to_string(n - FrameRingBuffer::kCapacity));
    ASSERT_EQ(displaced.params, R"({"n":)" + std::to_string(n - FrameRingBuffer::kCapacity) + "}");
  }
  EXPECT_EQ(ids_of(ring.recent(2)), (std::vector<std::string>{"CALL-3071", "CALL-3070"}));
  EXPECT_EQ(ring.total_interceptions(), 3 * FrameRingBuffer::kCapacity);
  EXPECT_EQ(ring.total_latency_us(), 2 * FrameRingBuffer::kCapacity);
}

TEST(RingBufferTest, CountsErrorsByFlagOnly) {
  FrameRingBuffer ring;
  McpFrame error = frame_numbered(1);
  error.is_error = true;
  McpFrame alerted = frame_numbered(2);
  alerted.security_alerts = {"PATH_TRAVERSAL"};
  ring.push(std::move(error));
  ring.push(std::move(alerted));
  ring.push(frame_numbered(3));
  EXPECT_EQ(ring.error_count(), 1u);
  EXPECT_EQ(ring.total_interceptions(), 3u);
}

TEST(RingBufferTest, LargeLatencyIsAddedInFull) {
  FrameRingBuffer ring;
  ring.push(frame_numbered(1, 4294967295u));
  ring.push(frame_numbered(2, 4294967295u));
  EXPECT_EQ(ring.total_latency_us(), uint64_t{2} * 4294967295u);
  EXPECT_DOUBLE_EQ(ring.average_latency_ms(), 4294967.295);
}

// Several threads push while a reader takes copies. Every copy must be a frame
// exactly as pushed (checked through fields that must agree), and no frame or
// count may be lost. Each pusher stops halfway until the reader has checked a
// round of copies taken then, so the reader provably looks while pushes are
// in flight. Run under the tsan preset to check the locking.
TEST(RingBufferTest, ConcurrentPushesAndReads) {
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 5000;
  FrameRingBuffer ring;
  std::atomic<int> running{kThreads};
  std::atomic<int> halfway{0};
  std::atomic<bool> reader_looked{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (uint64_t n = 0; n < kPerThread; ++n) {
        if (n == kPerThread / 2) {
          halfway.fetch_add(1);
          while (!reader_looked.load()) std::this_thread::yield();
        }
        McpFrame frame;
        frame.id = "T" + std::to_string(t) + "-" + std::to_string(n);
        frame.method = frame.id;
        frame.params = std::to_string(t) + " " + std::to_string(n);
        frame.latency_us = static_cast<uint32_t>(n % 100);
        frame.is_error = n % 10 == 0;
        ring.push(std::move(frame));
      }
      running.fetch_sub(1);
    });
  }

  uint64_t copies_checked = 0;
  uint64_t last_count = 0;
  while (running.load() > 0) {
    const bool all_halfway = halfway.load() == kThreads;
    const std::vector<McpFrame> copies = ring.recent(64);
    for (const McpFrame& frame : copies) {
      const size_t space = frame.params.find(' ');
      ASSERT_NE(space, std::string::npos) << frame.params;
      const int t = std::stoi(frame.params.substr(0, space));
      const uint64_t n = std::stoull(frame.params.substr(space + 1));
      ASSERT_EQ(frame.id, "T" + std::to_string(t) + "-" + std::to_string(n));
      ASSERT_EQ(frame.method, frame.id);
      ASSERT_EQ(frame.latency_us, n % 100);
      ASSERT_EQ(frame.is_error, n % 10 == 0);
      ++copies_checked;
    }
    if (all_halfway && !copies.empty()) reader_looked.store(true);
    const uint64_t count = ring.total_interceptions();
    ASSERT_GE(count, last_count);  // counters never go back
    last_count = count;
  }
  for (std::thread& pusher : pushers) pusher.join();

  EXPECT_TRUE(reader_looked.load());
  EXPECT_GT(copies_checked, 0u);
  EXPECT_EQ(ring.total_interceptions(), kThreads * kPerThread);
  EXPECT_EQ(ring.error_count(), kThreads * kPerThread / 10);
  EXPECT_EQ(ring.total_latency_us(), kThreads * (kPerThread / 100) * 4950);
  EXPECT_EQ(ring.recent(FrameRingBuffer::kCapacity).size(), FrameRingBuffer::kCapacity);
}

}  // namespace

// Holds one slot's lock as a reader would, so that a push that claims this
// slot waits between its claim and its fill for as long as the test likes.
class FrameRingBufferTestPeer {
 public:
  static SlotLock& slot_lock(FrameRingBuffer& ring, uint64_t position) {
    return ring.slots_[position & FrameRingBuffer::kMask].lock;
  }
  // Claims a position as a push does, and leaves it unfilled, as a push
  // preempted right after its claim would.
  static uint64_t claim_only(FrameRingBuffer& ring, const McpFrame& frame) {
    return ring.claim(1, frame.latency_us, frame.is_error ? 1 : 0);
  }
  // Fills a claim as a push preempted since its claim would.
  static McpFrame fill_late(FrameRingBuffer& ring, uint64_t claimed, McpFrame frame) {
    ring.fill(claimed, frame);
    return frame;
  }
};

namespace {

// After the first wrap, a push that has claimed its position but not yet
// filled it leaves the frame from 1024 pushes earlier in the slot; recent()
// must skip that position rather than show the old frame as the newest.
TEST(RingBufferTest, WrapWithAPushInFlight) {
  FrameRingBuffer ring;
  for (uint64_t n = 0; n < FrameRingBuffer::kCapacity; ++n) ring.push(frame_numbered(n));

  SlotLock& slot = FrameRingBufferTestPeer::slot_lock(ring, FrameRingBuffer::kCapacity);
  slot.lock_shared();
  std::thread pusher([&ring] { ring.push(frame_numbered(FrameRingBuffer::kCapacity)); });
  // The counters rise after the claim and before the fill, which now waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ring.total_interceptions() <= FrameRingBuffer::kCapacity &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(ring.total_interceptions(), FrameRingBuffer::kCapacity + 1);

  EXPECT_EQ(ids_of(ring.recent(3)), (std::vector<std::string>{"CALL-1023", "CALL-1022"}));
  const std::vector<McpFrame> all = ring.recent(FrameRingBuffer::kCapacity);
  EXPECT_EQ(all.size(), FrameRingBuffer::kCapacity - 1);
  EXPECT_EQ(all.back().id, "CALL-1");  // CALL-0 is never shown, though still in its slot

  slot.unlock_shared();
  pusher.join();
  EXPECT_EQ(ids_of(ring.recent(2)), (std::vector<std::string>{"CALL-1024", "CALL-1023"}));
}

// A push that claimed its position and was preempted until the push 1024
// claims later had filled the same slot must not put its older frame over
// the newer one: the newest 1024 frames stay in the ring.
TEST(RingBufferTest, ALateFillDoesNotOverwriteANewerFrame) {
  FrameRingBuffer ring;
  for (uint64_t n = 0; n < 2 * FrameRingBuffer::kCapacity; ++n) ring.push(frame_numbered(n));

  const McpFrame displaced = FrameRingBufferTestPeer::fill_late(ring, 0, frame_numbered(0));
  EXPECT_EQ(displaced.id, "CALL-0");  // handed back, not stored

  const std::vector<McpFrame> all = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(all.size(), FrameRingBuffer::kCapacity);
  EXPECT_EQ(all.front().id, "CALL-2047");
  EXPECT_EQ(all.back().id, "CALL-1024");
}

// The first push into a slot can be preempted after its claim for so long
// that the push 1024 claims later finds the slot still empty: that push, by
// value or by pointer, stores its frame and gets an empty one back, and the
// late fill then leaves the newer frame in place.
TEST(RingBufferTest, APushFindingItsSlotNeverFilledStoresItsFrame) {
  for (const bool by_pointer : {false, true}) {
    SCOPED_TRACE(by_pointer ? "by pointer" : "by value");
    FrameRingBuffer ring;
    const uint64_t first = FrameRingBufferTestPeer::claim_only(ring, frame_numbered(0));
    ASSERT_EQ(first, 0u);
    for (uint64_t n = 1; n < FrameRingBuffer::kCapacity; ++n) ring.push(frame_numbered(n));
    if (by_pointer) {
      auto frame = std::make_unique<McpFrame>(frame_numbered(FrameRingBuffer::kCapacity));
      ring.exchange_in_place(frame);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->id, "");
    } else {
      McpFrame frame = frame_numbered(FrameRingBuffer::kCapacity);
      ring.exchange_in_place(frame);
      EXPECT_EQ(frame.id, "");
    }
    EXPECT_EQ(FrameRingBufferTestPeer::fill_late(ring, first, frame_numbered(0)).id, "CALL-0");
    const std::vector<McpFrame> all = ring.recent(FrameRingBuffer::kCapacity);
    ASSERT_EQ(all.size(), FrameRingBuffer::kCapacity);
    EXPECT_EQ(all.front().id, "CALL-1024");
    EXPECT_EQ(all.back().id, "CALL-1");
  }
}

}  // namespace
}  // namespace kmi
