#include "record.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/os.hpp"
#include "platform/trace_file.hpp"
#include "redact.hpp"
#include "threat_scan.hpp"
#include "utf8.hpp"

namespace kmi {

namespace {

using WallClock = std::chrono::system_clock;

// The lines of one read, as they wait in the queue.
struct QueuedBatch {
  Direction direction;
  MonotonicClock::time_point arrival;
  WallClock::time_point wall;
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
  const QueuedBatch* batch = nullptr;  // for its HTTP side, if any
};

// Spare batches kept for the relays to fill next; more are freed.
constexpr size_t kSpareBatches = 64;
// The writer writes what it has formatted at least this often, in bytes.
constexpr size_t kWriteChunk = 1 << 20;
// A read of this many lines or more is part of a burst (it is as big as the
// reads whose tool calls a relay shares with its helper thread). While such
// reads come, the writer gives way to other threads after every
// kYieldEvery records (see format_taken).
constexpr size_t kBurstReadLines = 32;
constexpr size_t kYieldEvery = 8;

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

std::string timestamp_text(WallClock::time_point wall) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  int64_t seconds = since_epoch / 1'000'000'000;
  int64_t nanoseconds = since_epoch % 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  return format_utc_timestamp(seconds, static_cast<uint32_t>(nanoseconds));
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

// The record's opening: {"seq":N,"ts":"..." with the time's text.
void append_head(std::string& out, uint64_t seq, std::string_view ts) {
  out += "{\"seq\":";
  out += fmt::format_int(seq).c_str();
  append_string_member(out, "ts", ts);
}

}  // namespace

struct Recorder::State {
  std::string path;
  RecorderOptions options;
  std::unique_ptr<TraceOutput> file;

  // Shared between the submitting threads and the writer, under `mutex`.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedBatch> queue;
  // Written under `mutex`; read without it by room().
  std::atomic<size_t> queued_lines{0};
  size_t queued_bytes = 0;
  std::vector<LineBatch> spares;  // emptied batches, capacity kept
  uint64_t dropped_since_written = 0;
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
  bool io_closing = false;
  std::thread flusher;

  // Set by submit when a read of kBurstReadLines or more came; taken back
  // by the writer with the queue.
  std::atomic<bool> burst_read{false};

  // Set by finish(): the writer stops between two lines and returns, and
  // the finishing thread, already running, formats the rest.
  std::atomic<bool> handing_over{false};

  // The formatting thread's own: the writer's, and after the hand-over the
  // finishing thread's.
  uint64_t seq = 0;
  std::unique_ptr<PendingTable> pending;
  RecorderSummary summary;
  RedactingRewriter rewriter;
  // The batches taken from the queue, and the count of lines dropped after
  // them, until they are formatted.
  std::deque<QueuedBatch> taken;
  uint64_t taken_dropped = 0;
  // Reused from line to line.
  MessageOutline outline;
  std::string message_text;
  std::string out;
  std::string ts;  // the text of `ts_wall`, the current batch's arrival time
  WallClock::time_point ts_wall;
  std::thread writer;

  void run_writer(WallClock::time_point started);
  bool take_queue();
  bool format_taken(bool on_writer);
  void recycle_taken();
  void format_line(const QueuedLine& queued, std::string& out);
  void format_message(const QueuedLine& queued, std::string& out);
  void format_text(const QueuedLine& queued, std::string_view kind, std::string& out);
  void append_http(const HttpTag& tag, std::string& out);
  void format_exchange(const QueuedBatch& batch, std::string& out);
  void append_findings(const ScannedLine& line, std::string& out);
  void write(std::string& bytes);
  void run_flusher();
  void close_flusher();
};

// On the formatting thread: hands `bytes` to the flusher, waiting only while
// the buffer before is still untaken, and leaves `bytes` empty.
void Recorder::State::write(std::string& bytes) {
  if (bytes.empty()) return;
  {
    std::unique_lock<std::mutex> lock(io_mutex);
    io_wake.wait(lock, [this] { return io_pending.empty(); });
    io_pending.swap(bytes);
  }
  io_wake.notify_all();
  bytes.clear();
}

void Recorder::State::run_flusher() {
  std::string bytes;
  std::unique_lock<std::mutex> lock(io_mutex);
  for (;;) {
    io_wake.wait(lock, [this] { return !io_pending.empty() || io_closing; });
    if (io_pending.empty()) return;  // closing, and all written
    bytes.swap(io_pending);
    lock.unlock();
    io_wake.notify_all();
    if (!stopped.load(std::memory_order_relaxed)) {
      const Status status = file->append(bytes);
      if (!status.ok()) {
        summary.write_error = status.message();
        stopped.store(true, std::memory_order_relaxed);
        write_stderr("Error: writing the record " + path + ": " + status.message() +
                     "; recording stopped\n");
      }
    }
    bytes.clear();
    lock.lock();
  }
}

// After the writer has stopped: lets the flusher write what it holds and end.
void Recorder::State::close_flusher() {
  {
    std::lock_guard<std::mutex> lock(io_mutex);
    io_closing = true;
  }
  io_wake.notify_all();
  flusher.join();
}

void Recorder::State::append_findings(const ScannedLine& line, std::string& out) {
  if (options.scanner == nullptr) return;
  JsonValue findings = JsonValue::array();
  options.scanner->scan(line, findings);
  if (!findings.is_array() || findings.empty()) return;
  summary.findings += findings.size();
  if (options.redact) redact_value(findings);
  out += ",\"findings\":";
  append_compact(out, findings);
}

void Recorder::State::format_text(const QueuedLine& queued, std::string_view kind,
                                  std::string& out) {
  append_head(out, ++seq, ts);
  append_string_member(out, "dir", direction_name(queued.direction));
  append_string_member(out, "kind", kind);
  if (kind == "invalid") append_findings({queued.direction, queued.line, kind, {}}, out);
  append_number_member(out, "bytes", queued.line.size());
  std::string text = to_utf8_lossy(queued.line);
  if (options.redact) text = redact_text(text);
  append_string_member(out, "text", text);
  out += "}\n";
}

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
  append_head(out, ++seq, ts);
  append_string_member(out, "dir", direction_name(Direction::kToAgent));
  append_string_member(out, "kind", "exchange");
  append_http(*batch.http, out);
  append_number_member(out, "latency_us", batch.latency_us);
  out += "}\n";
}

// Called once the line has been read into `outline` and `message_text`.
void Recorder::State::format_message(const QueuedLine& queued, std::string& out) {
  const uint64_t record_seq = ++seq;
  const HttpTag* http = queued.batch != nullptr ? queued.batch->http.get() : nullptr;
  const std::string_view scope = http != nullptr ? std::string_view(http->scope) : std::string_view();
  std::string_view kind;
  if (outline.method) {
    kind = outline.id.empty() ? "notification" : "request";
  } else {
    kind = "response";
  }
  append_head(out, record_seq, ts);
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
    if (method == "tools/call") alerts = scan_threats(queued.line);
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
      const auto latency =
          std::chrono::duration_cast<std::chrono::microseconds>(queued.arrival - asked->arrival);
      append_number_member(out, "latency_us", latency.count() < 0 ? 0 : latency.count());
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
  if (options.scanner != nullptr && options.scanner->wants(queued.direction, kind, method)) {
    // The detection rules read the line as it came, before redaction.
    append_findings({queued.direction, queued.line, kind, method}, out);
  }
  if (http != nullptr) append_http(*http, out);
  append_number_member(out, "bytes", queued.line.size());
  out += ",\"message\":";
  out += message_text;
  out += "}\n";
}

void Recorder::State::format_line(const QueuedLine& queued, std::string& out) {
  if (queued.direction == Direction::kStderr) {
    ++summary.stderr_lines;
    format_text(queued, "stderr", out);
    return;
  }
  message_text.clear();
  const bool read = read_message_outline(queued.line, options.redact ? &rewriter : nullptr,
                                         outline, message_text);
  // A message that is neither a request, a notification nor a response (no
  // method, no result, no error) is of the wrong shape like any other.
  if (!read || (!outline.method && !outline.has_result && !outline.has_error)) {
    ++summary.invalid_lines;
    format_text(queued, "invalid", out);
    return;
  }
  format_message(queued, out);
}

void Recorder::State::run_writer(WallClock::time_point started) {
  ts_wall = started;
  ts = timestamp_text(started);
  append_head(out, ++seq, ts);
  out += ",\"kind\":\"start\",\"argv\":[";
  for (size_t i = 0; i < options.argv.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    append_json_escaped(out, options.redact ? redact_text(options.argv[i]) : options.argv[i]);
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
    if (finishing) return;  // finish() formats what is left
    take_queue();
    lock.unlock();
    const bool done = format_taken(/*on_writer=*/true);
    lock.lock();
    if (!done) return;  // handed over midway; finish() goes on from there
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
  return !taken.empty() || taken_dropped > 0;
}

// Formats the taken lines from where formatting stopped, then the dropped
// record, and hands the text to the flusher. `on_writer` when called on the
// writer thread, which stops between two lines once finish() has asked for
// the rest, and then returns false.
bool Recorder::State::format_taken(bool on_writer) {
  // While the relays read big batches, a burst the writer cannot keep up
  // with anyway (it drops what the queue cannot hold), it gives way every
  // few records to a thread waiting for this core: a relay, or the relay's
  // helper, which is of use only if it starts within microseconds, would
  // otherwise wait for the end of the writer's time slice, milliseconds.
  // Traffic of a few lines at a time never makes it give way, so that on a
  // machine that other work keeps busy it keeps its full share of the CPU.
  const bool burst = on_writer && burst_read.exchange(false, std::memory_order_relaxed);
  size_t since_yield = 0;
  if (!stopped.load(std::memory_order_relaxed)) {
    for (QueuedBatch& batch : taken) {
      // The lines of a read share their arrival, and so their time's text.
      if (batch.formatted < batch.lines.size() && batch.wall != ts_wall) {
        ts_wall = batch.wall;
        ts = timestamp_text(batch.wall);
      }
      for (; batch.formatted < batch.lines.size(); ++batch.formatted) {
        if (on_writer && handing_over.load(std::memory_order_relaxed)) {
          write(out);
          return false;
        }
        if (burst && ++since_yield == kYieldEvery) {
          since_yield = 0;
          std::this_thread::yield();
        }
        if (batch.exchange) {
          format_exchange(batch, out);
        } else {
          format_line({batch.direction, batch.lines.line(batch.formatted), batch.arrival, &batch}, out);
        }
        if (out.size() >= kWriteChunk) write(out);
      }
    }
    // The queue was full when these were dropped, so every line of the
    // batches came before them.
    if (taken_dropped > 0) {
      append_head(out, ++seq, timestamp_text(WallClock::now()));
      out += ",\"kind\":\"dropped\"";
      append_number_member(out, "count", taken_dropped);
      out += "}\n";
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

Recorder::~Recorder() { finish(); }

Status Recorder::open(const std::string& path, RecorderOptions options,
                      std::unique_ptr<Recorder>& out) {
  auto state = std::make_unique<State>();
  Status status = TraceOutput::create(path, state->file);
  if (!status.ok()) return status;
  state->path = path;
  state->options = std::move(options);
  state->pending = std::make_unique<PendingTable>(state->options.max_pending);
  State* raw = state.get();
  const WallClock::time_point started = WallClock::now();
  state->flusher = std::thread([raw] { raw->run_flusher(); });
  state->writer = std::thread([raw, started] { raw->run_writer(started); });
  out.reset(new Recorder(std::move(state)));
  return Status::success();
}

size_t Recorder::room() const {
  const State& state = *state_;
  const size_t queued = state.queued_lines.load(std::memory_order_relaxed);
  return state.options.queue_lines - std::min(state.options.queue_lines, queued);
}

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
  if (lines.size() + left_out >= kBurstReadLines) state.burst_read.store(true, std::memory_order_relaxed);
  if (state.stopped.load(std::memory_order_relaxed)) {
    lines.clear();
    return;
  }
  const WallClock::time_point wall = WallClock::now();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finishing) {
      lines.clear();
      return;
    }
    // The lines that fit, in order; the rest are dropped.
    size_t fit = 0;
    size_t fit_bytes = 0;
    const size_t queued = state.queued_lines.load(std::memory_order_relaxed);
    const size_t room_lines = room();
    const size_t room_bytes = state.options.queue_bytes - std::min(state.options.queue_bytes, state.queued_bytes);
    while (fit < lines.size() && fit < room_lines &&
           fit_bytes + lines.line(fit).size() <= room_bytes) {
      fit_bytes += lines.line(fit).size();
      ++fit;
    }
    const size_t dropped = lines.size() - fit + left_out;
    state.dropped_since_written += dropped;
    state.dropped_total += dropped;
    lines.truncate(fit);
    if (fit > 0) {
      state.queued_lines.store(queued + fit, std::memory_order_relaxed);
      state.queued_bytes += fit_bytes;
      const size_t line_count = lines.size();
      state.queue.push_back({direction, arrival, wall, std::move(lines), 0, std::move(http), exchange, latency_us});
      if (!state.spares.empty()) {
        lines = std::move(state.spares.back());
        state.spares.pop_back();
      } else {
        // The next read is likely as large as this one: room for it now
        // saves growing a fresh batch step by step.
        lines = LineBatch();
        lines.reserve(fit_bytes, line_count);
      }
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

RecorderSummary Recorder::finish() {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finished) return state.summary;
    state.finishing = true;
  }
  state.handing_over.store(true, std::memory_order_relaxed);
  state.wake.notify_one();
  state.writer.join();
  // This thread now formats: first what the writer had taken and not
  // finished, then what is still queued. Nothing more is submitted.
  state.format_taken(/*on_writer=*/false);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.recycle_taken();
    more = state.take_queue();
  }
  if (more) state.format_taken(/*on_writer=*/false);
  state.close_flusher();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.finished = true;
  state.summary.dropped = state.dropped_total;
  return state.summary;
}

std::string summary_line(const RecorderSummary& summary, const std::string& path) {
  const auto count = [](uint64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  return fmt::format("  [*] Recorded {} to {}: {}, {}, {}, {}, {}, {}\n",
                     count(summary.messages, "message", "messages"), path,
                     count(summary.tool_calls, "tool call", "tool calls"),
                     count(summary.errors, "error", "errors"),
                     count(summary.alerts, "alert", "alerts"),
                     count(summary.findings, "finding", "findings"),
                     count(summary.invalid_lines, "invalid line", "invalid lines"),
                     count(summary.dropped, "dropped record", "dropped records"));
}

}  // namespace kmi
