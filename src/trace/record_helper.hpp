#pragma once

// The record writer's helper: in a burst, a second thread prepares the
// lines the writer has taken (reads each message, redacts it, runs the
// threat scan and, for the agent's tool calls, the detection rules) while
// the writer formats them in order. The lines are laid out as one job; the
// helper claims them one at a time from the first, and the writer prepares
// a line itself when it gets to one nobody has claimed, or again on its own
// when the helper has claimed it but not finished (on a busy machine the
// helper may not be running), so the writer never waits for it.
//
// share, prepared_for and end_sharing are called by the writer thread
// only; stop by the thread that finishes the record, once the writer has
// returned. The helper thread starts at the first job.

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

// What formatting a message line needs that does not depend on the lines
// before it: the line read (its outline and its compact text, redacted) and
// a tools/call's threat alerts.
struct PreparedLine {
  std::atomic<bool> ready{false};
  bool read = false;  // a request, response or notification
  bool secrets_ruled_out = false;  // as ScannedLine has it
  MessageOutline outline;
  std::string message_text;
  std::vector<std::string> alerts;
  // The findings of an agent's request, when `scanned` (by the helper's
  // request scanner, see RecordScanner::request_scanner).
  bool scanned = false;
  JsonValue findings;
};

// Prepares `line`, which travelled `direction`, redacting with `rewriter`
// when there is one; with a `scanner`, also scans an agent's tools/call
// request with it.
void prepare_line(Direction direction, std::string_view line, const CompactRewriter* rewriter,
                  RecordScanner* scanner, PreparedLine& prepared);

class RecordHelper {
 public:
  // Prepares lines redacted when `redact`; with a `scanner`, its
  // request_scanner scans the agent's tool calls on the helper thread.
  RecordHelper(bool redact, std::shared_ptr<RecordScanner> scanner);
  ~RecordHelper();
  RecordHelper(const RecordHelper&) = delete;
  RecordHelper& operator=(const RecordHelper&) = delete;

  // Lays the lines of `taken` not yet formatted out for the helper, in
  // order, and starts its job. Returns how many there are.
  size_t share(const TakenLines& taken);
  // The prepared line `index` of the job, prepared here with `rewriter`
  // (and without detection, which the formatting then does) when the
  // helper has not finished it.
  PreparedLine* prepared_for(size_t index, const CompactRewriter* rewriter);
  // Ends the job, leaving the lines not claimed unprepared, and waits until
  // the helper no longer touches them.
  void end_sharing();
  // Ends the helper thread.
  void stop();

 private:
  void run();

  const bool redact_;
  const std::shared_ptr<RecordScanner> scanner_;
  std::thread thread_;
  // Under `mutex_`: the job's start and end.
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t job_ = 0;   // counts jobs; a new value starts one
  bool busy_ = false;  // the helper is inside a job
  bool quit_ = false;
  std::vector<QueuedLine> shared_;
  std::deque<PreparedLine> prepared_;  // one per line of `shared_`
  std::atomic<size_t> claim_{0};
  RedactingRewriter rewriter_;
  std::unique_ptr<RecordScanner> request_scanner_;
  PreparedLine stolen_;  // the writer's, for a line the helper has not finished
};

}  // namespace kmi
