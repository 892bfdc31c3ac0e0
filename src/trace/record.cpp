#include "trace/record.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/display_text.hpp"
#include "base/clock.hpp"
#include "platform/os.hpp"
#include "platform/trace_file.hpp"
#include "platform/uuid.hpp"
#include "detect/redact.hpp"
#include "detect/threat_scan.hpp"
#include "base/utf8.hpp"

namespace kmi {

namespace {

using WallClock = std::chrono::system_clock;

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

// One line as the writer formats it.
struct QueuedLine {
  Direction direction;
  std::string_view line;
  MonotonicClock::time_point arrival;
  uint64_t bytes;  // the line's length as it came; more than line.size() when cut
  const QueuedBatch* batch = nullptr;  // for its HTTP side, if any
};

// A write to the trace that has not returned for this long is a stalled
// disk: from then on, until it returns, lines that find the queue full are
// dropped and counted rather than holding the relays.
constexpr std::chrono::milliseconds kStalledWrite{1000};
// How often a relay waiting for room looks again whether the write it
// waits behind has stalled.
constexpr std::chrono::milliseconds kRoomPoll{50};
// Taken lines from which on the writer shares the work with its helper.
constexpr size_t kShareLines = 64;

// What formatting a message line needs that does not depend on the lines
// before it: the line read (its outline and its compact text, redacted) and
// a tools/call's threat alerts. In a burst the writer's helper prepares
// lines ahead of the writer (see Recorder::State::format_taken).
struct PreparedLine {
  std::atomic<bool> ready{false};
  bool read = false;  // a request, response or notification
  MessageOutline outline;
  std::string message_text;
  std::vector<std::string> alerts;
  // The findings of an agent's request, when `scanned` (by the helper's
  // request scanner, see RecordScanner::request_scanner).
  bool scanned = false;
  JsonValue findings;
};

// Prepares `line`, which travelled `direction`; with a `scanner`, also
// scans an agent's tools/call request with it.
void prepare_line(Direction direction, std::string_view line, const CompactRewriter* rewriter,
                  RecordScanner* scanner, PreparedLine& prepared) {
  prepared.message_text.clear();
  prepared.alerts.clear();
  prepared.scanned = false;
  // A message that is neither a request, a notification nor a response (no
  // method, no result, no error) is of the wrong shape like any other.
  prepared.read = read_message_outline(line, rewriter, prepared.outline, prepared.message_text) &&
                  (prepared.outline.method || prepared.outline.has_result || prepared.outline.has_error);
  if (!prepared.read || prepared.outline.method != "tools/call") return;
  prepared.alerts = scan_threats(line);
  if (scanner != nullptr && direction == Direction::kToServer && !prepared.outline.id.empty() &&
      scanner->wants(direction, "request", "tools/call")) {
    prepared.findings = JsonValue::array();
    scanner->scan({direction, line, "request", "tools/call"}, prepared.findings);
    prepared.scanned = true;
  }
}

// Spare batches kept for the relays to fill next; more are freed.
constexpr size_t kSpareBatches = 64;
// The writer writes what it has formatted at least this often, in bytes.
constexpr size_t kWriteChunk = 1 << 20;

// A request waiting for its answer.
struct PendingRequest {
  uint64_t seq;
  MonotonicClock::time_point arrival;
  std::string method;
  std::string tool;  // empty unless a tools/call
};

// Requests waiting for their answers, by the direction they travelled and
// their id's text, the oldest evicted past a limit. An id that is a small
// non-negative integer, as most clients count them, is kept by its number:
// ids counting up then fall into neighbouring buckets, which keeps a table
// of tens of thousands of requests cheap to use at every line.
class PendingTable {
 public:
  explicit PendingTable(size_t limit) : limit_(limit) {}

  // Remembers `request`, in place of one with the same key (the answer that
  // comes is taken to be the newer one's). Returns how many older requests
  // it evicted.
  uint64_t remember(Direction travelled, std::string_view id, PendingRequest request,
                    std::string_view scope = {}) {
    const Key key = key_of(travelled, id, scope);
    ages_.push_back({request.seq, key});
    if (key.text.empty()) {
      numbers_.insert_or_assign(key.number, std::move(request));
    } else {
      texts_.insert_or_assign(key.text, std::move(request));
    }
    uint64_t evicted = 0;
    while (size() > limit_) {
      if (erase_if_live(ages_.front())) ++evicted;
      ages_.pop_front();
    }
    // Answered requests leave their entries behind; drop them now and then
    // so that the deque stays within a constant factor of the table.
    if (ages_.size() > 2 * size() + 1024) {
      std::erase_if(ages_, [this](const Age& age) { return find(age.key) != age.seq; });
    }
    return evicted;
  }

  // Takes out the request that a response travelling `answer` with `id`
  // answers, if one is pending.
  std::optional<PendingRequest> take(Direction answer, std::string_view id, std::string_view scope = {}) {
    const Key key =
        key_of(answer == Direction::kToServer ? Direction::kToAgent : Direction::kToServer, id, scope);
    std::optional<PendingRequest> found;
    if (key.text.empty()) {
      const auto entry = numbers_.find(key.number);
      if (entry == numbers_.end()) return found;
      found = std::move(entry->second);
      numbers_.erase(entry);
    } else {
      const auto entry = texts_.find(key.text);
      if (entry == texts_.end()) return found;
      found = std::move(entry->second);
      texts_.erase(entry);
    }
    return found;
  }

 private:
  // A number (id * 2 + direction) when `text` is empty.
  struct Key {
    uint64_t number = 0;
    std::string text;
  };
  struct Age {
    uint64_t seq;
    Key key;
  };

  // Ids within a scope (an HTTP session or connection) are keyed by text:
  // the scope, a separator no scope holds, then the id.
  static Key key_of(Direction travelled, std::string_view id, std::string_view scope = {}) {
    const uint64_t bit = travelled == Direction::kToServer ? 0 : 1;
    Key key;
    const bool small_number = scope.empty() && !id.empty() && id.size() <= 18 && (id[0] != '0' || id.size() == 1) &&
                              id.find_first_not_of("0123456789") == std::string_view::npos;
    if (small_number) {
      uint64_t number = 0;
      for (const char c : id) number = number * 10 + static_cast<uint64_t>(c - '0');
      key.number = number * 2 + bit;
    } else {
      key.text.reserve(scope.size() + id.size() + 2);
      key.text += bit == 0 ? 's' : 'a';
      if (!scope.empty()) {
        key.text += scope;
        key.text += '\x1f';
      }
      key.text += id;
    }
    return key;
  }

  size_t size() const { return numbers_.size() + texts_.size(); }

  // The seq of the pending request under `key`, or 0 when there is none.
  uint64_t find(const Key& key) const {
    if (key.text.empty()) {
      const auto entry = numbers_.find(key.number);
      return entry == numbers_.end() ? 0 : entry->second.seq;
    }
    const auto entry = texts_.find(key.text);
    return entry == texts_.end() ? 0 : entry->second.seq;
  }

  bool erase_if_live(const Age& age) {
    if (find(age.key) != age.seq) return false;
    if (age.key.text.empty()) {
      numbers_.erase(age.key.number);
    } else {
      texts_.erase(age.key.text);
    }
    return true;
  }

  size_t limit_;
  std::unordered_map<uint64_t, PendingRequest> numbers_;
  std::unordered_map<std::string, PendingRequest> texts_;
  std::deque<Age> ages_;  // oldest first
};

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::kToServer:
      return "to_server";
    case Direction::kToAgent:
      return "to_agent";
    case Direction::kStderr:
      break;
  }
  return "stderr";
}

// The record's time text of `since_epoch` nanoseconds since the Unix epoch,
// always with nine digits of fraction.
std::string timestamp_text(int64_t since_epoch) {
  int64_t seconds = since_epoch / 1'000'000'000;
  int64_t nanoseconds = since_epoch % 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  return format_utc_timestamp_nanoseconds(seconds, static_cast<uint32_t>(nanoseconds));
}

// Eight lowercase hexadecimal digits, random, naming one recording run.
std::string new_run_id() {
  unsigned char raw[16];
  draw_random_uuid_bytes(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    id += kHex[raw[i] >> 4];
    id += kHex[raw[i] & 15];
  }
  return id;
}

int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             MonotonicClock::now().time_since_epoch())
      .count();
}

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  append_json_escaped(out, value);
  out += '"';
}

void append_number_member(std::string& out, std::string_view key, uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += fmt::format_int(value).c_str();
}

// The record's opening: {"seq":N,"ts":"...","run":"..." with the time's
// text and the run's id.
void append_head(std::string& out, uint64_t seq, std::string_view ts, std::string_view run) {
  out += "{\"seq\":";
  out += fmt::format_int(seq).c_str();
  append_string_member(out, "ts", ts);
  append_string_member(out, "run", run);
}

}  // namespace

struct Recorder::State {
  std::string path;
  RecorderOptions options;
  std::unique_ptr<TraceOutput> file;
  std::string run;  // the run's id
  // The wall clock at `anchor_monotonic`: every time stamp is placed from
  // it by the monotonic time of its line's arrival, so that the difference
  // of two time stamps is exactly the span between the two arrivals.
  int64_t anchor_wall_ns = 0;
  MonotonicClock::time_point anchor_monotonic;

  // Shared between the submitting threads and the writer, under `mutex`.
  std::mutex mutex;
  std::condition_variable wake;       // the writer: lines queued, or finishing
  std::condition_variable room_wake;  // submitters: the queue was taken
  std::deque<QueuedBatch> queue;
  // Written under `mutex`; read without it by room().
  std::atomic<size_t> queued_lines{0};
  size_t queued_bytes = 0;
  std::vector<LineBatch> spares;  // emptied batches, capacity kept
  // Lines dropped while a write stalled, since the queue was last taken,
  // and when the first of them arrived.
  uint64_t dropped_since_written = 0;
  MonotonicClock::time_point first_dropped;
  uint64_t dropped_total = 0;
  bool finishing = false;
  bool finished = false;
  // Set by the flusher when a write fails; from then on the writer formats
  // nothing and submit discards.
  std::atomic<bool> stopped{false};

  // Formatted records on their way to the file: the writer hands a buffer
  // over and formats the next while the flusher thread writes this one.
  std::mutex io_mutex;
  std::condition_variable io_wake;
  std::string io_pending;  // handed over, not yet taken by the flusher
  uint64_t io_pending_last_seq = 0;  // the seq of its last record
  std::string io_write_error;  // set by the flusher when a write fails
  bool io_closing = false;
  bool flusher_done = false;
  // Set by finish(): past it, handing a buffer over no longer waits for the
  // flusher, and what could not be written is given up (`abandoned`).
  MonotonicClock::time_point io_deadline = MonotonicClock::time_point::max();
  std::atomic<bool> abandoned{false};
  std::thread flusher;
  // When the flusher's write in progress began (steady nanoseconds), 0
  // while it is not writing.
  std::atomic<int64_t> write_began_ns{0};
  // The seq of the last record the flusher has written.
  std::atomic<uint64_t> written_seq{0};


  // Set by finish(): the writer stops between two lines and returns, and
  // the finishing thread, already running, formats the rest.
  std::atomic<bool> handing_over{false};

  // The formatting thread's own: the writer's, and after the hand-over the
  // finishing thread's.
  uint64_t seq = 0;
  std::unique_ptr<PendingTable> pending;
  RecorderSummary summary;
  RedactingRewriter rewriter;
  // A private key on standard error or in invalid lines spans lines: one
  // redactor for each stream, indexed by Direction.
  std::array<LineStreamRedactor, 3> text_redactors;
  // The batches taken from the queue, and the count of lines dropped after
  // them and when the first of those arrived, until they are formatted.
  std::deque<QueuedBatch> taken;
  uint64_t taken_dropped = 0;
  MonotonicClock::time_point taken_first_dropped;
  // Reused from line to line.
  MessageOutline outline;
  std::string message_text;
  std::string out;
  std::string ts;  // the text of `ts_arrival`, the current batch's arrival time
  MonotonicClock::time_point ts_arrival;
  std::thread writer;

  // The writer's helper, started at the first burst: it prepares the taken
  // lines `shared` in order, taking each by advancing `claim`, while the
  // writer formats them; the writer prepares a line itself when it gets to
  // one nobody has claimed. Under `share_mutex`: the job's start and end.
  std::thread helper;
  std::mutex share_mutex;
  std::condition_variable share_wake;
  uint64_t share_job = 0;     // counts jobs; a new value starts one
  bool helper_busy = false;   // the helper is inside a job
  bool helper_quit = false;
  std::vector<QueuedLine> shared;
  std::deque<PreparedLine> prepared;  // one per line of `shared`
  std::atomic<size_t> claim{0};
  RedactingRewriter helper_rewriter;
  std::unique_ptr<RecordScanner> helper_scanner;
  PreparedLine stolen;  // the writer's, for a line the helper has not finished

  std::string timestamp_of(MonotonicClock::time_point arrival) const {
    return timestamp_text(anchor_wall_ns +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - anchor_monotonic)
                              .count());
  }
  // Whether the flusher's write in progress has been blocked too long.
  bool write_stalled() const {
    const int64_t began = write_began_ns.load(std::memory_order_relaxed);
    return began != 0 && steady_nanoseconds() - began >
                             std::chrono::duration_cast<std::chrono::nanoseconds>(kStalledWrite).count();
  }

  void run_writer();
  bool take_queue();
  bool format_taken(bool on_writer);
  void recycle_taken();
  uint64_t lines_left() const;
  void lines_lost(uint64_t count, MonotonicClock::time_point arrival);
  void format_line(const QueuedLine& queued, std::string& out, PreparedLine* prepared = nullptr);
  void format_message(const QueuedLine& queued, std::string& out, PreparedLine* prepared);
  void run_helper();
  size_t share_taken();
  PreparedLine* prepared_for(size_t index);
  void end_sharing();
  void stop_helper();
  void format_text(const QueuedLine& queued, std::string_view kind, std::string& out);
  void append_http(const HttpTag& tag, std::string& out);
  void format_exchange(const QueuedBatch& batch, std::string& out);
  void append_findings(const ScannedLine& line, std::string& out);
  void write_findings(JsonValue& findings, std::string& out);
  void write(std::string& bytes);
  void run_flusher();
  bool close_flusher();
};

// On the formatting thread: hands `bytes` to the flusher, waiting only while
// the buffer before is still untaken, and leaves `bytes` empty. Past the
// deadline that finish() sets, gives the records up instead.
void Recorder::State::write(std::string& bytes) {
  if (bytes.empty()) return;
  {
    std::unique_lock<std::mutex> lock(io_mutex);
    // The deadline may be set while this waits (finish() wakes it then).
    while (!io_pending.empty() && !abandoned.load(std::memory_order_relaxed)) {
      if (io_deadline == MonotonicClock::time_point::max()) {
        io_wake.wait(lock);
      } else if (io_wake.wait_until(lock, io_deadline) == std::cv_status::timeout &&
                 !io_pending.empty()) {
        abandoned.store(true, std::memory_order_relaxed);
      }
    }
    if (abandoned.load(std::memory_order_relaxed)) {
      // Given up: these records are not written.
    } else {
      io_pending.swap(bytes);
      io_pending_last_seq = seq;
    }
  }
  io_wake.notify_all();
  bytes.clear();
}

void Recorder::State::run_flusher() {
  std::string bytes;
  std::unique_lock<std::mutex> lock(io_mutex);
  for (;;) {
    io_wake.wait(lock, [this] { return !io_pending.empty() || io_closing; });
    if (io_pending.empty()) break;  // closing, and all written
    bytes.swap(io_pending);
    const uint64_t last_seq = io_pending_last_seq;
    lock.unlock();
    io_wake.notify_all();
    if (!stopped.load(std::memory_order_relaxed)) {
      write_began_ns.store(std::max<int64_t>(1, steady_nanoseconds()), std::memory_order_relaxed);
      const Status status = file->append(bytes);
      write_began_ns.store(0, std::memory_order_relaxed);
      if (status.ok()) {
        written_seq.store(last_seq, std::memory_order_relaxed);
      } else {
        // Under io_mutex: finish() copies it from there, also when it gave
        // this write up and the write fails only after it returned.
        lock.lock();
        io_write_error = status.message();
        lock.unlock();
        stopped.store(true, std::memory_order_relaxed);
        write_stderr("Error: writing the record " + display_escaped(path) + ": " +
                     display_escaped(status.message()) + "; recording stopped\n");
      }
    }
    bytes.clear();
    lock.lock();
  }
  flusher_done = true;
  lock.unlock();
  io_wake.notify_all();
}

// After the writer has stopped: lets the flusher write what it holds and
// end, until the deadline. False when the flusher was still writing then;
// it is left to itself.
bool Recorder::State::close_flusher() {
  std::unique_lock<std::mutex> lock(io_mutex);
  io_closing = true;
  io_wake.notify_all();
  if (!io_wake.wait_until(lock, io_deadline, [this] { return flusher_done; })) {
    abandoned.store(true, std::memory_order_relaxed);
    lock.unlock();
    flusher.detach();
    return false;
  }
  lock.unlock();
  flusher.join();
  return true;
}

void Recorder::State::append_findings(const ScannedLine& line, std::string& out) {
  if (options.scanner == nullptr) return;
  JsonValue findings = JsonValue::array();
  options.scanner->scan(line, findings);
  write_findings(findings, out);
}

void Recorder::State::write_findings(JsonValue& findings, std::string& out) {
  if (!findings.is_array() || findings.empty()) return;
  summary.findings += findings.size();
  if (options.redact) redact_value(findings);
  out += ",\"findings\":";
  append_compact(out, findings);
}

void Recorder::State::format_text(const QueuedLine& queued, std::string_view kind,
                                  std::string& out) {
  append_head(out, ++seq, ts, run);
  append_string_member(out, "dir", direction_name(queued.direction));
  append_string_member(out, "kind", kind);
  if (kind == "invalid") append_findings({queued.direction, queued.line, kind, {}}, out);
  append_number_member(out, "bytes", queued.bytes);
  std::string text = to_utf8_lossy(queued.line);
  if (options.redact) text = text_redactors[static_cast<size_t>(queued.direction)].redact(text);
  append_string_member(out, "text", text);
  out += "}\n";
}

// Called once the line has been read into `outline` and `message_text`.
void Recorder::State::append_http(const HttpTag& tag, std::string& out) {
  out += ",\"http\":{\"exchange\":";
  out += fmt::format_int(tag.exchange).c_str();
  append_string_member(out, "method", tag.method);
  append_string_member(out, "path", options.redact ? redact_text(tag.path) : tag.path);
  if (tag.status != 0) append_number_member(out, "status", static_cast<uint64_t>(tag.status));
  if (!tag.via.empty()) append_string_member(out, "via", tag.via);
  if (!tag.session.empty()) append_string_member(out, "session", tag.session);
  if (!tag.cause.empty()) append_string_member(out, "cause", tag.cause);
  out += '}';
}

void Recorder::State::format_exchange(const QueuedBatch& batch, std::string& out) {
  append_head(out, ++seq, ts, run);
  append_string_member(out, "dir", direction_name(Direction::kToAgent));
  append_string_member(out, "kind", "exchange");
  append_http(*batch.http, out);
  append_number_member(out, "latency_us", batch.latency_us);
  out += "}\n";
}

void Recorder::State::format_message(const QueuedLine& queued, std::string& out,
                                     PreparedLine* prepared) {
  const uint64_t record_seq = ++seq;
  const HttpTag* http = queued.batch != nullptr ? queued.batch->http.get() : nullptr;
  const std::string_view scope = http != nullptr ? std::string_view(http->scope) : std::string_view();
  std::string_view kind;
  if (outline.method) {
    kind = outline.id.empty() ? "notification" : "request";
  } else {
    kind = "response";
  }
  append_head(out, record_seq, ts, run);
  append_string_member(out, "dir", direction_name(queued.direction));
  append_string_member(out, "kind", kind);
  ++summary.messages;

  if (!outline.id.empty()) {
    out += ",\"id\":";
    out += outline.id;
  }
  std::vector<std::string> alerts;
  std::string_view method;
  if (kind == "request" || kind == "notification") {
    method = *outline.method;
    append_string_member(out, "method", method);
    if (!outline.tool.empty()) {
      append_string_member(out, "tool", outline.tool);
      if (kind == "request") ++summary.tool_calls;
    }
    if (method == "tools/call") {
      alerts = prepared != nullptr ? std::move(prepared->alerts) : scan_threats(queued.line);
    }
    if (kind == "request") {
      summary.evicted += pending->remember(
          queued.direction, outline.id, {record_seq, queued.arrival, *outline.method, outline.tool}, scope);
    }
  } else {
    std::optional<PendingRequest> asked;
    if (!outline.id.empty()) asked = pending->take(queued.direction, outline.id, scope);
    if (asked) {
      append_string_member(out, "method", asked->method);
      if (!asked->tool.empty()) append_string_member(out, "tool", asked->tool);
      // The difference of the two time stamps, which come from the same
      // readings, in whole microseconds.
      const int64_t latency_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(queued.arrival - asked->arrival).count();
      append_number_member(out, "latency_us", latency_ns < 0 ? 0 : static_cast<uint64_t>(latency_ns) / 1000);
      append_number_member(out, "req_seq", asked->seq);
    }
    if (outline.has_error || outline.is_error_result) {
      out += ",\"error\":true";
      ++summary.errors;
    }
    if (!asked) {
      out += ",\"unmatched\":true";
    } else {
      // The answered request's method, for the detection rules.
      outline.method = std::move(asked->method);
      method = *outline.method;
    }
  }
  if (!alerts.empty()) {
    summary.alerts += alerts.size();
    out += ",\"alerts\":[";
    for (size_t i = 0; i < alerts.size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      append_json_escaped(out, alerts[i]);
      out += '"';
    }
    out += ']';
  }
  if (prepared != nullptr && prepared->scanned) {
    write_findings(prepared->findings, out);
  } else if (options.scanner != nullptr && options.scanner->wants(queued.direction, kind, method)) {
    // The detection rules read the line as it came, before redaction.
    append_findings({queued.direction, queued.line, kind, method}, out);
  }
  if (http != nullptr) append_http(*http, out);
  append_number_member(out, "bytes", queued.bytes);
  out += ",\"message\":";
  out += message_text;
  out += "}\n";
}

void Recorder::State::format_line(const QueuedLine& queued, std::string& out,
                                  PreparedLine* prepared) {
  if (queued.direction == Direction::kStderr) {
    ++summary.stderr_lines;
    format_text(queued, "stderr", out);
    return;
  }
  bool read = false;
  if (prepared != nullptr) {
    // Swapped, so that both sides keep their storage for the next line.
    std::swap(outline, prepared->outline);
    std::swap(message_text, prepared->message_text);
    read = prepared->read;
  } else {
    message_text.clear();
    // A message that is neither a request, a notification nor a response (no
    // method, no result, no error) is of the wrong shape like any other.
    read = read_message_outline(queued.line, options.redact ? &rewriter : nullptr, outline,
                                message_text) &&
           (outline.method || outline.has_result || outline.has_error);
  }
  if (!read) {
    ++summary.invalid_lines;
    format_text(queued, "invalid", out);
    return;
  }
  format_message(queued, out, prepared);
}

void Recorder::State::run_helper() {
  std::unique_lock<std::mutex> lock(share_mutex);
  uint64_t done = 0;
  for (;;) {
    share_wake.wait(lock, [&] { return share_job != done || helper_quit; });
    if (helper_quit) return;
    done = share_job;
    helper_busy = true;
    const size_t end = shared.size();
    lock.unlock();
    const CompactRewriter* with = options.redact ? &helper_rewriter : nullptr;
    for (size_t i; (i = claim.fetch_add(1)) < end;) {
      if (shared[i].direction != Direction::kStderr) {
        prepare_line(shared[i].direction, shared[i].line, with, helper_scanner.get(), prepared[i]);
      }
      prepared[i].ready.store(true, std::memory_order_release);
    }
    lock.lock();
    helper_busy = false;
    share_wake.notify_all();
  }
}

// On the writer: lays the taken lines not yet formatted out for the helper
// and starts its job. Returns how many there are.
size_t Recorder::State::share_taken() {
  std::unique_lock<std::mutex> lock(share_mutex);
  // A helper that woke late for the job before finds nothing left to claim
  // in it; it must be out of it before the lines change.
  share_wake.wait(lock, [this] { return !helper_busy; });
  shared.clear();
  for (const QueuedBatch& batch : taken) {
    for (size_t i = batch.formatted; i < batch.lines.size(); ++i) {
      shared.push_back({batch.direction, batch.lines.line(i), batch.arrival, batch.lines.full_size(i)});
    }
  }
  while (prepared.size() < shared.size()) prepared.emplace_back();
  for (size_t i = 0; i < shared.size(); ++i) prepared[i].ready.store(false, std::memory_order_relaxed);
  claim.store(0);
  ++share_job;
  if (!helper.joinable()) {
    if (options.scanner != nullptr) helper_scanner = options.scanner->request_scanner();
    helper = std::thread([this] { run_helper(); });
  }
  share_wake.notify_all();
  return shared.size();
}

// On the writer: the prepared line `index` of the shared ones, prepared
// here when the helper has not claimed it yet.
PreparedLine* Recorder::State::prepared_for(size_t index) {
  PreparedLine& line = prepared[index];
  if (line.ready.load(std::memory_order_acquire)) return &line;
  size_t unclaimed = index;
  if (claim.compare_exchange_strong(unclaimed, index + 1)) {
    // Its detection is left to the formatting, on this thread.
    if (shared[index].direction != Direction::kStderr) {
      prepare_line(shared[index].direction, shared[index].line,
                   options.redact ? &rewriter : nullptr, nullptr, line);
    }
    return &line;
  }
  // The helper is at it, but may not be running (a busy machine): rather
  // than wait for it, this thread prepares the line again on its own.
  if (line.ready.load(std::memory_order_acquire)) return &line;
  prepare_line(shared[index].direction, shared[index].line, options.redact ? &rewriter : nullptr,
               nullptr, stolen);
  return &stolen;
}

// On the writer: ends the job, leaving the lines not claimed unprepared,
// and waits until the helper no longer touches them.
void Recorder::State::end_sharing() {
  claim.store(shared.size());
  std::unique_lock<std::mutex> lock(share_mutex);
  share_wake.wait(lock, [this] { return !helper_busy; });
}

void Recorder::State::stop_helper() {
  {
    std::lock_guard<std::mutex> lock(share_mutex);
    helper_quit = true;
  }
  share_wake.notify_all();
  if (helper.joinable()) helper.join();
}

void Recorder::State::run_writer() {
  ts_arrival = anchor_monotonic;
  ts = timestamp_of(anchor_monotonic);
  // A file that another program left without a final line feed: the start
  // record begins a line of its own.
  if (file->ends_in_partial_line()) out += '\n';
  append_head(out, ++seq, ts, run);
  out += ",\"kind\":\"start\",\"argv\":[";
  const std::vector<std::string> argv =
      options.redact ? redact_arguments(options.argv) : options.argv;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    append_json_escaped(out, argv[i]);
    out += '"';
  }
  out += ']';
  append_string_member(out, "version", options.version);
  if (!options.transport.empty()) {
    append_string_member(out, "transport", options.transport);
    append_string_member(out, "upstream", options.upstream);
  }
  out += "}\n";
  write(out);

  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return !queue.empty() || dropped_since_written > 0 || finishing; });
    if (finishing) break;  // finish() formats what is left
    take_queue();
    lock.unlock();
    room_wake.notify_all();
    const bool done = format_taken(/*on_writer=*/true);
    lock.lock();
    if (!done) break;  // handed over midway; finish() goes on from there
    recycle_taken();
  }
}

// Under `mutex`: moves the queue and the count of lines dropped since to
// `taken`. False when there was nothing.
bool Recorder::State::take_queue() {
  taken.swap(queue);
  queued_lines.store(0, std::memory_order_relaxed);
  queued_bytes = 0;
  taken_dropped = std::exchange(dropped_since_written, 0);
  taken_first_dropped = first_dropped;
  return !taken.empty() || taken_dropped > 0;
}

// Under `mutex`, or once no other thread formats: the lines taken or queued
// that have not been formatted.
uint64_t Recorder::State::lines_left() const {
  uint64_t left = 0;
  for (const QueuedBatch& batch : taken) left += batch.lines.size() - batch.formatted;
  for (const QueuedBatch& batch : queue) left += batch.lines.size();
  return left;
}

// Under `mutex`: counts `count` lines that arrived at `arrival` as dropped.
void Recorder::State::lines_lost(uint64_t count, MonotonicClock::time_point arrival) {
  if (count == 0) return;
  if (dropped_since_written == 0) first_dropped = arrival;
  dropped_since_written += count;
  dropped_total += count;
}

// Formats the taken lines from where formatting stopped, then the gap
// record, and hands the text to the flusher. `on_writer` when called on the
// writer thread, which stops between two lines once finish() has asked for
// the rest, and then returns false.
bool Recorder::State::format_taken(bool on_writer) {
  // The writer never gives way to other threads on purpose: in a burst the
  // relays wait for it, and on a machine that other work keeps busy it
  // needs its full share of the CPU.
  // Many lines at once (a burst, where the relays wait for the writer): the
  // helper prepares lines ahead while this thread formats them.
  size_t taken_lines = 0;
  for (const QueuedBatch& batch : taken) taken_lines += batch.lines.size() - batch.formatted;
  const bool sharing = on_writer && !stopped.load(std::memory_order_relaxed) &&
                       taken_lines >= kShareLines && share_taken() > 0;
  size_t shared_index = 0;
  if (!stopped.load(std::memory_order_relaxed)) {
    for (QueuedBatch& batch : taken) {
      // The lines of a read share their arrival, and so their time's text.
      if (batch.formatted < batch.lines.size() && batch.arrival != ts_arrival) {
        ts_arrival = batch.arrival;
        ts = timestamp_of(batch.arrival);
      }
      for (; batch.formatted < batch.lines.size(); ++batch.formatted) {
        // Given up at the end (see finish): what is left stays unwritten.
        if (abandoned.load(std::memory_order_relaxed)) {
          if (sharing) end_sharing();
          return true;
        }
        if (on_writer && handing_over.load(std::memory_order_relaxed)) {
          if (sharing) end_sharing();
          write(out);
          return false;
        }
        PreparedLine* prepared = sharing ? prepared_for(shared_index++) : nullptr;
        if (batch.exchange) {
          format_exchange(batch, out);
        } else {
          format_line({batch.direction, batch.lines.line(batch.formatted), batch.arrival,
                       batch.lines.full_size(batch.formatted), &batch},
                      out, prepared);
        }
        if (out.size() >= kWriteChunk) write(out);
      }
    }
    if (sharing) end_sharing();
    // Lines are dropped only while the queue is full, and then until it is
    // taken, so every line of the batches came before them.
    if (taken_dropped > 0) {
      append_head(out, ++seq, timestamp_of(taken_first_dropped), run);
      out += ",\"kind\":\"gap\"";
      append_number_member(out, "count", taken_dropped);
      out += "}\n";
      taken_dropped = 0;
    }
    write(out);
  }
  taken_dropped = 0;
  return true;
}

// Under `mutex`: keeps the emptied batches for the relays to fill again.
void Recorder::State::recycle_taken() {
  for (QueuedBatch& batch : taken) {
    if (spares.size() >= kSpareBatches) break;
    batch.lines.clear();
    spares.push_back(std::move(batch.lines));
  }
  taken.clear();
}

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Recorder::~Recorder() {
  finish();
  // A flusher still blocked in a write that was given up holds the state:
  // it stays, for the little while until the process ends, kept where leak
  // checkers see it is still in use.
  if (state_->abandoned.load()) {
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<State*>();
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept->push_back(state_.release());
  }
}

Status Recorder::open(const std::string& path, RecorderOptions options,
                      std::unique_ptr<Recorder>& out) {
  auto state = std::make_unique<State>();
  Status status = TraceOutput::open(path, state->file);
  if (!status.ok()) return status;
  state->path = path;
  state->options = std::move(options);
  state->pending = std::make_unique<PendingTable>(state->options.max_pending);
  state->run = new_run_id();
  state->anchor_monotonic = MonotonicClock::now();
  state->anchor_wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              WallClock::now().time_since_epoch())
                              .count();
  State* raw = state.get();
  state->flusher = std::thread([raw] { raw->run_flusher(); });
  state->writer = std::thread([raw] { raw->run_writer(); });
  out.reset(new Recorder(std::move(state)));
  return Status::success();
}

size_t Recorder::room() const {
  const State& state = *state_;
  const size_t queued = state.queued_lines.load(std::memory_order_relaxed);
  return state.options.queue_lines - std::min(state.options.queue_lines, queued);
}

const std::string& Recorder::run_id() const { return state_->run; }

void Recorder::submit(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival,
                      uint64_t left_out) {
  submit_tagged(direction, lines, arrival, left_out, nullptr, false, 0);
}

void Recorder::submit_http(Direction direction, std::string_view line, HttpTag tag,
                           MonotonicClock::time_point arrival) {
  LineBatch lines;
  lines.add(line);
  submit_tagged(direction, lines, arrival, 0, std::make_shared<const HttpTag>(std::move(tag)), false, 0);
}

void Recorder::submit_exchange(HttpTag tag, uint64_t latency_us, MonotonicClock::time_point arrival) {
  LineBatch lines;
  lines.add({});
  submit_tagged(Direction::kToAgent, lines, arrival, 0, std::make_shared<const HttpTag>(std::move(tag)), true,
                latency_us);
}

void Recorder::submit_tagged(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival,
                             uint64_t left_out, std::shared_ptr<const HttpTag> http, bool exchange,
                             uint64_t latency_us) {
  State& state = *state_;
  if (lines.empty() && left_out == 0) return;
  if (state.stopped.load(std::memory_order_relaxed)) {
    lines.clear();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
      if (state.finishing) break;
      // Once lines were dropped, every later one is too until the queue is
      // taken, so that the gap record stands where they were.
      const bool dropping = state.dropped_since_written > 0;
      const size_t queued = state.queued_lines.load(std::memory_order_relaxed);
      // A batch larger than the whole queue goes into an empty one.
      const bool fits =
          !dropping && (state.queue.empty() ||
                        (queued + lines.size() <= state.options.queue_lines &&
                         state.queued_bytes + lines.bytes() <= state.options.queue_bytes));
      if (fits) {
        if (!lines.empty()) {
          state.queued_lines.store(queued + lines.size(), std::memory_order_relaxed);
          state.queued_bytes += lines.bytes();
          const size_t line_count = lines.size();
          const size_t byte_count = lines.bytes();
          state.queue.push_back({direction, arrival, std::move(lines), 0, std::move(http), exchange, latency_us});
          if (!state.spares.empty()) {
            lines = std::move(state.spares.back());
            state.spares.pop_back();
          } else {
            // The next read is likely as large as this one: room for it now
            // saves growing a fresh batch step by step.
            lines = LineBatch();
            lines.reserve(byte_count, line_count);
          }
        }
        // Lines of the read that the caller never handed over are lost;
        // they came after these.
        state.lines_lost(left_out, arrival);
        break;
      }
      if (state.write_stalled()) {
        state.lines_lost(lines.size() + left_out, arrival);
        break;
      }
      // The writer is behind: wait for it, for as long as the file takes
      // what it writes.
      state.room_wake.wait_for(lock, kRoomPoll);
    }
    lines.clear();
  }
  state.wake.notify_one();
}

void Recorder::submit(Direction direction, std::string_view line,
                      MonotonicClock::time_point arrival) {
  LineBatch lines;
  lines.add(line);
  submit(direction, lines, arrival);
}

RecorderSummary Recorder::finish(std::chrono::milliseconds write_out_limit) {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finished) return state.summary;
    state.finishing = true;
  }
  state.room_wake.notify_all();
  {
    std::lock_guard<std::mutex> lock(state.io_mutex);
    state.io_deadline = MonotonicClock::now() + write_out_limit;
  }
  state.io_wake.notify_all();
  state.handing_over.store(true, std::memory_order_relaxed);
  state.wake.notify_one();
  // The writer returns between two lines, or once handing text over has
  // waited past the deadline.
  state.writer.join();
  state.stop_helper();
  // This thread now formats: first what the writer had taken and not
  // finished, then what is still queued. Nothing more is submitted.
  state.format_taken(/*on_writer=*/false);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.abandoned.load()) {
      state.recycle_taken();
      more = state.take_queue();
    }
  }
  if (more) state.format_taken(/*on_writer=*/false);
  const bool flushed = state.close_flusher();
  {
    std::lock_guard<std::mutex> io_lock(state.io_mutex);
    state.summary.write_error = state.io_write_error;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.finished = true;
  state.summary.dropped = state.dropped_total;
  if (!flushed || state.abandoned.load()) {
    // Everything after the last record written: those formatted, and the
    // lines never formatted, numbered as they would have been.
    const uint64_t first = state.written_seq.load() + 1;
    const uint64_t last = state.seq + state.lines_left() +
                          (state.taken_dropped + state.dropped_since_written > 0 ? 1 : 0);
    if (last >= first) {
      state.summary.unwritten_first = first;
      state.summary.unwritten_count = last - first + 1;
    }
  }
  state.summary.file_deleted = state.file->deleted();
  return state.summary;
}

std::string summary_line(const RecorderSummary& summary, const std::string& path) {
  const auto count = [](uint64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  if (summary.file_deleted) {
    return fmt::format("  [*] Recorded nothing to {}: the file was deleted during the run ({} lost)\n",
                       display_escaped(path), count(summary.messages, "message", "messages"));
  }
  return fmt::format("  [*] Recorded {} to {}: {}, {}, {}, {}, {}, {}\n",
                     count(summary.messages, "message", "messages"), display_escaped(path),
                     count(summary.tool_calls, "tool call", "tool calls"),
                     count(summary.errors, "error", "errors"),
                     count(summary.alerts, "alert", "alerts"),
                     count(summary.findings, "finding", "findings"),
                     count(summary.invalid_lines, "invalid line", "invalid lines"),
                     count(summary.dropped, "dropped record", "dropped records"));
}

std::string unwritten_line(const RecorderSummary& summary, const std::string& path) {
  if (summary.unwritten_count == 0) return {};
  const uint64_t last = summary.unwritten_first + summary.unwritten_count - 1;
  return fmt::format("Error: writing the record {}: the file took too long; {} not written\n", path,
                     summary.unwritten_count == 1
                         ? fmt::format("record {}", summary.unwritten_first)
                         : fmt::format("records {} to {} ({} records)", summary.unwritten_first,
                                       last, summary.unwritten_count));
}

}  // namespace kmi
