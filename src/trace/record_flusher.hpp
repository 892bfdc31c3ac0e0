#pragma once

// The record's flusher: a thread of its own that writes formatted records to
// the trace file, so that the writer formats the next ones while the file
// takes these. The writer hands over one buffer at a time; handing over the
// next waits only until the flusher has taken the one before.
//
// A write that fails (a full disk) is reported once on standard error as
// "Error: writing the record <path>: <reason>; recording stopped", and from
// then on nothing more is written (stopped()). A write that does not return
// for more than 1 s makes stalled() true while it lasts, which lets the
// relays drop lines rather than wait for the disk. Once a deadline is set
// (at the end of the run), what the file has not taken by then is given up
// (abandoned()), and a thread still blocked in a write is left behind.
//
// hand_over is called by the thread formatting the record (the writer, and
// at the end the one that calls Recorder::finish, never both at once);
// set_deadline and close by the finishing thread; the rest from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "platform/trace_file.hpp"

namespace kmi {

class RecordFlusher {
 public:
  RecordFlusher() = default;
  RecordFlusher(const RecordFlusher&) = delete;
  RecordFlusher& operator=(const RecordFlusher&) = delete;

  // Starts the thread, which writes to `file` (named `path` in the error
  // line) until close(). Both must outlive it.
  void start(TraceOutput& file, const std::string& path);

  // Hands `bytes` (whole records, the last of them numbered `last_seq`)
  // over, waiting only while the buffer before is still untaken, and leaves
  // `bytes` empty. Past the deadline, gives the records up instead.
  void hand_over(std::string& bytes, uint64_t last_seq);

  // From now on, handing over and closing wait for the file only until
  // `deadline`.
  void set_deadline(MonotonicClock::time_point deadline);

  // After the last hand_over: lets the thread write what it holds and end,
  // until the deadline. False when it was still writing then: it is left to
  // itself (and must find this object alive while it lasts), and the records
  // it held are given up.
  bool close();

  // Whether the write in progress has been blocked for more than 1 s.
  bool stalled() const;
  // Whether a write failed, after which nothing more is written.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Whether records were given up at the deadline.
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }
  // The seq of the last record written.
  uint64_t written_seq() const { return written_seq_.load(std::memory_order_relaxed); }
  // Why a write failed, or "" when none did. A write given up at the
  // deadline may still fail later and set it.
  std::string write_error();

 private:
  void run();

  TraceOutput* file_ = nullptr;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;  // handed over, not yet taken by the thread
  uint64_t pending_last_seq_ = 0;  // the seq of its last record
  std::string write_error_;
  bool closing_ = false;
  bool done_ = false;
  MonotonicClock::time_point deadline_ = MonotonicClock::time_point::max();
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> stopped_{false};
  // When the write in progress began (steady nanoseconds), 0 while the
  // thread is not writing.
  std::atomic<int64_t> write_began_ns_{0};
  std::atomic<uint64_t> written_seq_{0};
  std::thread thread_;
};

}  // namespace kmi
