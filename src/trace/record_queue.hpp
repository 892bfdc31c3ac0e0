#pragma once

// The record's queue: the lines the relays hand over, waiting for the
// writer. It is bounded in lines and bytes; a relay that finds it full
// waits until the writer takes it, so that nothing is lost to a slow
// writer. The one exception is a stalled file (RecordFlusher::stalled):
// then lines that find the queue full are dropped and counted, and so is
// every later line until the writer takes the queue, so that the writer's
// gap record stands where they were.
//
// submit and room are called by the relays, from any thread and
// concurrently; wait_and_take and recycle by the writer; begin_finishing,
// wake_writer, take and end_finishing by the thread that finishes the
// record, which after the writer has stopped also takes what is left.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "trace/record.hpp"
#include "trace/record_flusher.hpp"

namespace kmi {

// The lines of one read, as they wait in the queue.
struct QueuedBatch {
  Direction direction;
  MonotonicClock::time_point arrival;
  LineBatch lines;
  size_t formatted = 0;  // lines already formatted, from the first
  // The forwarding proxy's batches of one line: its HTTP side, and for an
  // exchange record (its one line empty) the exchange's latency.
  std::shared_ptr<const HttpTag> http;
  bool exchange = false;
  uint64_t latency_us = 0;
};

// What the formatting thread took from the queue: the batches, and the
// count of lines dropped after them and when the first of those arrived,
// until they are formatted.
struct TakenLines {
  std::deque<QueuedBatch> batches;
  uint64_t dropped = 0;
  MonotonicClock::time_point first_dropped;

  // The lines of the batches not yet formatted.
  uint64_t lines_left() const;
};

class RecordQueue {
 public:
  // At most `max_lines` lines and `max_bytes` bytes of them wait; beyond
  // either, submit waits (or, while `flusher` stalls, drops).
  RecordQueue(size_t max_lines, size_t max_bytes, const RecordFlusher& flusher);
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // How many lines the queue would take now; a hint (see Recorder::room).
  size_t room() const;

  // Queues the lines (Recorder::submit), waiting while there is no room for
  // them, and leaves `lines` empty with room for as many. `left_out` lines
  // that came after them are counted as dropped. Once finishing has begun,
  // lines are no longer taken.
  void submit(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival, uint64_t left_out,
              std::shared_ptr<const HttpTag> http, bool exchange, uint64_t latency_us);

  // The writer: waits until there are lines (or lines were dropped) or
  // finishing has begun, then, when it had to wait and the queue is far
  // from full, lets more lines gather for a millisecond. False when
  // finishing has begun; else moves the queue, and the count of
  // lines dropped since it was last taken, into `taken` (which is empty)
  // and wakes the relays waiting for room.
  bool wait_and_take(TakenLines& taken);

  // Keeps the emptied batches of `taken` for the relays to fill again, and
  // empties it.
  void recycle(TakenLines& taken);

  // The finishing thread: false when the record is already finished (then
  // nothing more is to be done); else stops taking lines and wakes the
  // relays waiting for room.
  bool begin_finishing();
  // Wakes the writer waiting in wait_and_take.
  void wake_writer();
  // As wait_and_take, without waiting, into an emptied `taken`; false when
  // there was nothing.
  bool take(TakenLines& taken);

  // What is left at the end: all the lines dropped, the lines still queued,
  // and whether lines were dropped since the queue was last taken.
  struct Left {
    uint64_t dropped_total = 0;
    uint64_t queued_lines = 0;
    bool dropped_since_taken = false;
  };
  // Marks the record finished and says what is left.
  Left end_finishing();

 private:
  // Under `mutex_`.
  bool take_locked(TakenLines& taken);
  void lines_lost(uint64_t count, MonotonicClock::time_point arrival);

  const size_t max_lines_;
  const size_t max_bytes_;
  const RecordFlusher& flusher_;
  std::mutex mutex_;
  std::condition_variable wake_;       // the writer: lines queued, or finishing
  std::condition_variable room_wake_;  // submitters: the queue was taken
  std::deque<QueuedBatch> queue_;
  // Written under `mutex_`; read without it by room().
  std::atomic<size_t> queued_lines_{0};
  size_t queued_bytes_ = 0;
  std::vector<LineBatch> spares_;  // emptied batches, capacity kept
  // Lines dropped while a write stalled, since the queue was last taken,
  // and when the first of them arrived.
  uint64_t dropped_since_taken_ = 0;
  MonotonicClock::time_point first_dropped_;
  uint64_t dropped_total_ = 0;
  bool finishing_ = false;
  bool finished_ = false;
  bool writer_waiting_ = false;  // in wait_and_take's wait: submit wakes it
};

}  // namespace kmi
