#pragma once

// The record writer's helpers: in a burst, a pool of threads prepares the
// lines the writer has taken (reads each message, redacts it, runs the
// threat scan and, for the agent's tool calls and the answers to them, the
// detection rules) while
// the writer numbers, pairs and formats them in order, so that the order of
// seq is the writer's alone. The lines are laid out as one job, cut into
// chunks of a few lines; each helper claims the next chunk nobody has
// claimed and prepares those of its lines nobody has taken, one at a time.
// The writer prepares a line itself when it gets to one nobody has taken
// (and claims the chunk, if nobody has), and again on its own when a helper
// has taken it but not finished (on a busy machine that helper may not be
// running), so the writer never waits for a helper inside a job and does a
// line twice at most once for each helper it catches up with.
//
// The pool is sized by the processors the process may use (threads_for):
// one helper on two cores, more where there are cores to spare.
//
// share, prepared_for and end_sharing are called by the writer thread
// only; stop by the thread that finishes the record, once the writer has
// returned. The helper threads start at the first job.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detect/redact.hpp"
#include "json/protocol.hpp"
#include "base/clock.hpp"
#include "trace/record.hpp"
#include "trace/record_queue.hpp"

namespace kmi {

// One line as the writer formats it.
struct QueuedLine {
  Direction direction;
  std::string_view line;
  MonotonicClock::time_point arrival;
  uint64_t bytes;  // the line's length as it came; more than line.size() when cut
  const QueuedBatch* batch = nullptr;  // for its HTTP side, if any
};

// A message line prepared for its record: read (its outline, and its
// compact text redacted), threat-scanned, and the parts of its record that
// do not depend on the lines before it formatted, so that the formatting
// thread only numbers it, pairs it and joins the parts.
struct PreparedLine {
  // Who prepares it: nobody yet, a helper, the writer; or prepared.
  enum State : uint8_t { kFree, kHelper, kWriter, kReady };
  std::atomic<uint8_t> state{kFree};
  bool read = false;  // a request, response or notification
  bool secrets_ruled_out = false;  // as ScannedLine has it
  bool uploads_ruled_out = false;  // as ScannedLine has it
  MessageOutline outline;
  // "request", "response" or "notification", when read.
  std::string_view kind;
  // The record's members from "dir" to where a response's pairing goes:
  // dir, kind and id, and for a request or notification also method, tool
  // and alerts.
  std::string front;
  // The "bytes" and "message" members and the record's end.
  std::string back;
  size_t alerts = 0;  // how many `front` holds
  // When `scanned` (by a helper's request scanner, see
  // RecordScanner::request_scanner): the findings of an agent's tools/call
  // request, or of an answer read as the answer to a tools/call, which hold
  // only when the writer pairs it with one.
  bool scanned = false;
  JsonValue findings;
};

// Prepares `line`, redacting with `rewriter` when there is one. `detecting`
// when the record has a detection scanner; with a `scanner`, also scans an
// agent's tools/call request with it, and an answer as if it answered a
// tools/call.
void prepare_line(const QueuedLine& line, const CompactRewriter* rewriter, bool detecting,
                  RecordScanner* scanner, PreparedLine& prepared);

class RecordHelper {
 public:
  // Lines in a chunk: enough that claiming one is rare beside preparing
  // it, few enough that a helper which stops running mid-chunk leaves the
  // writer little to prepare again.
  static constexpr size_t kChunkLines = 8;

  // Prepares lines redacted when `redact`, on `threads` threads (at least
  // one); with a `scanner`, a request_scanner of it for each thread scans
  // the agent's tool calls there.
  RecordHelper(bool redact, std::shared_ptr<RecordScanner> scanner, size_t threads);
  ~RecordHelper();
  RecordHelper(const RecordHelper&) = delete;
  RecordHelper& operator=(const RecordHelper&) = delete;

  // How many helpers a process that may use `processors` processors gets:
  // in a burst the two relays, the server and the writer each keep one
  // busy, and the helpers take what is left, at least one and at most
  // kMaxThreads.
  static size_t threads_for(unsigned processors);
  static constexpr size_t kMaxThreads = 6;

  // Lays the lines of `taken` not yet formatted out for the helpers, in
  // order, and starts their job. Returns how many there are.
  size_t share(const TakenLines& taken);
  // The prepared line `index` of the job, prepared here with `rewriter`
  // (and without detection, which the formatting then does) when no
  // helper has finished it. Called with `index` counting up from 0.
  PreparedLine* prepared_for(size_t index, const CompactRewriter* rewriter);
  // Ends the job, leaving the lines not claimed unprepared, and waits until
  // no helper touches them (a helper stops between two lines).
  void end_sharing();
  // Ends the helper threads.
  void stop();

 private:
  // One helper thread and what it prepares with.
  struct Helper {
    std::thread thread;
    RedactingRewriter rewriter;
    std::unique_ptr<RecordScanner> request_scanner;
  };
  void run(Helper& helper);

  const bool redact_;
  const std::shared_ptr<RecordScanner> scanner_;
  const size_t thread_count_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  // Under `mutex_`: the job's start and end.
  std::mutex mutex_;
  std::condition_variable wake_;  // the helpers: a job, or quit
  std::condition_variable idle_;  // the writer: a helper left its job
  uint64_t job_ = 0;   // counts jobs; a new value starts one
  size_t busy_ = 0;    // helpers inside a job
  bool quit_ = false;
  std::vector<QueuedLine> shared_;
  std::deque<PreparedLine> prepared_;  // one per line of `shared_`
  // The next chunk nobody has claimed; past the last once the job ends.
  std::atomic<size_t> claim_{0};
  // Set when the job ends: a helper stops between two lines.
  std::atomic<bool> ending_{false};
  PreparedLine stolen_;  // the writer's, for a line a helper has not finished
};

}  // namespace kmi
