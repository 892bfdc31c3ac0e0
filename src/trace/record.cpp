#include "trace/record.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/display_text.hpp"
#include "base/clock.hpp"
#include "platform/os.hpp"
#include "platform/trace_file.hpp"
#include "platform/uuid.hpp"
#include "detect/redact.hpp"
#include "detect/threat_scan.hpp"
#include "trace/pending_table.hpp"
#include "trace/record_flusher.hpp"
#include "trace/record_format.hpp"
#include "trace/record_helper.hpp"
#include "trace/record_queue.hpp"
#include "base/utf8.hpp"

namespace kmi {

namespace {

using WallClock = std::chrono::system_clock;

// Taken lines from which on the writer shares the work with its helpers.
constexpr size_t kShareLines = 64;

// The writer writes what it has formatted at least this often, in bytes.
constexpr size_t kWriteChunk = 1 << 20;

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

// The record's opening: {"seq":N,"ts":"...","run":"..." with the time's
// text and the run's id.
void append_head(std::string& out, uint64_t seq, std::string_view ts, std::string_view run) {
  out += "{\"seq\":";
  append_number(out, seq);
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

  // Writes what the writer formats; its failure stops the recording.
  RecordFlusher flusher;
  // The lines the relays hand over, on their way to the writer.
  std::unique_ptr<RecordQueue> queue;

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
  // What was taken from the queue, until it is formatted.
  TakenLines taken;
  // Reused from line to line: a line this thread prepares, and what the
  // detection hook found in a line.
  PreparedLine own;
  JsonValue findings;
  std::string out;
  MonotonicClock::time_point ts_arrival;  // the current batch's arrival
  std::string ts_and_run;  // the head's members after seq: its time's text and the run
  std::thread writer;

  // Prepares lines ahead of the writer in a burst.
  std::unique_ptr<RecordHelper> helper;

  std::string timestamp_of(MonotonicClock::time_point arrival) const {
    return timestamp_text(anchor_wall_ns +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - anchor_monotonic)
                              .count());
  }
  // Sets the time of the records that follow to `arrival`'s.
  void set_time(MonotonicClock::time_point arrival) {
    ts_arrival = arrival;
    ts_and_run.clear();
    append_string_member(ts_and_run, "ts", timestamp_of(arrival));
    append_string_member(ts_and_run, "run", run);
  }
  // append_head with the current time, which a batch's lines share.
  void append_current_head(std::string& out, uint64_t record_seq) const {
    out += "{\"seq\":";
    append_number(out, record_seq);
    out += ts_and_run;
  }
  void run_writer();
  bool format_taken(bool on_writer);
  void format_line(const QueuedLine& queued, std::string& out, PreparedLine* prepared = nullptr);
  void format_message(const QueuedLine& queued, PreparedLine& prepared, std::string& out);
  void format_text(const QueuedLine& queued, std::string_view kind, std::string& out);
  void append_http(const HttpTag& tag, std::string& out);
  void format_exchange(const QueuedBatch& batch, std::string& out);
  void append_findings(const ScannedLine& line, std::string& out);
  void write_findings(JsonValue& findings, std::string& out);
  void write(std::string& bytes);
};

// On the formatting thread: hands `bytes` to the flusher (see
// RecordFlusher::hand_over) and leaves it empty.
void Recorder::State::write(std::string& bytes) { flusher.hand_over(bytes, seq); }

void Recorder::State::append_findings(const ScannedLine& line, std::string& out) {
  if (options.scanner == nullptr) return;
  // Emptied rather than made anew, so that its storage is kept.
  if (findings.is_array()) {
    findings.clear();
  } else {
    findings = JsonValue::array();
  }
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
  append_current_head(out, ++seq);
  append_string_member(out, "dir", direction_name(queued.direction));
  append_string_member(out, "kind", kind);
  if (kind == "invalid") append_findings({queued.direction, queued.line, kind, {}}, out);
  append_number_member(out, "bytes", queued.bytes);
  std::string text = to_utf8_lossy(queued.line);
  if (options.redact) text = text_redactors[static_cast<size_t>(queued.direction)].redact(text);
  append_string_member(out, "text", text);
  out += "}\n";
}

void Recorder::State::append_http(const HttpTag& tag, std::string& out) {
  out += ",\"http\":{\"exchange\":";
  append_number(out, tag.exchange);
  append_string_member(out, "method", tag.method);
  append_string_member(out, "path", options.redact ? redact_text(tag.path) : tag.path);
  if (tag.status != 0) append_number_member(out, "status", static_cast<uint64_t>(tag.status));
  if (!tag.via.empty()) append_string_member(out, "via", tag.via);
  if (!tag.session.empty()) append_string_member(out, "session", tag.session);
  if (!tag.cause.empty()) append_string_member(out, "cause", tag.cause);
  out += '}';
}

void Recorder::State::format_exchange(const QueuedBatch& batch, std::string& out) {
  append_current_head(out, ++seq);
  append_string_member(out, "dir", direction_name(Direction::kToAgent));
  append_string_member(out, "kind", "exchange");
  append_http(*batch.http, out);
  append_number_member(out, "latency_us", batch.latency_us);
  out += "}\n";
}

// Joins the prepared parts of a message's record with its number and
// pairing, and the findings the helpers did not look for.
void Recorder::State::format_message(const QueuedLine& queued, PreparedLine& prepared, std::string& out) {
  const uint64_t record_seq = ++seq;
  const MessageOutline& outline = prepared.outline;
  const std::string_view kind = prepared.kind;
  const HttpTag* http = queued.batch != nullptr ? queued.batch->http.get() : nullptr;
  const std::string_view scope = http != nullptr ? std::string_view(http->scope) : std::string_view();
  append_current_head(out, record_seq);
  out += prepared.front;
  ++summary.messages;

  // The method the detection rules read: a response's is its request's.
  std::string_view method;
  std::optional<PendingRequest> asked;
  if (outline.method) {
    method = *outline.method;
    summary.alerts += prepared.alerts;
    if (kind == "request") {
      if (!outline.tool.empty()) ++summary.tool_calls;
      summary.evicted += pending->remember(
          queued.direction, outline.id, {record_seq, queued.arrival, *outline.method, outline.tool}, scope);
    }
  } else {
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
      method = asked->method;
    }
    if (outline.has_error || outline.is_error_result) {
      out += ",\"error\":true";
      ++summary.errors;
    }
    if (!asked) out += ",\"unmatched\":true";
  }
  // A helper scanned an answer as the answer to a tools/call: its findings
  // hold when it is one.
  if (prepared.scanned && (outline.method || method == "tools/call")) {
    write_findings(prepared.findings, out);
  } else if (options.scanner != nullptr && options.scanner->wants(queued.direction, kind, method)) {
    // The detection rules read the line as it came, before redaction.
    append_findings({queued.direction, queued.line, kind, method, prepared.secrets_ruled_out,
                     prepared.uploads_ruled_out},
                    out);
  }
  if (http != nullptr) append_http(*http, out);
  out += prepared.back;
}

void Recorder::State::format_line(const QueuedLine& queued, std::string& out,
                                  PreparedLine* prepared) {
  if (queued.direction == Direction::kStderr) {
    ++summary.stderr_lines;
    format_text(queued, "stderr", out);
    return;
  }
  if (prepared == nullptr) {
    prepare_line(queued, options.redact ? &rewriter : nullptr, options.scanner != nullptr, nullptr, own);
    prepared = &own;
  }
  if (!prepared->read) {
    ++summary.invalid_lines;
    format_text(queued, "invalid", out);
    return;
  }
  format_message(queued, *prepared, out);
}

void Recorder::State::run_writer() {
  set_time(anchor_monotonic);
  // A file that another program left without a final line feed: the start
  // record begins a line of its own.
  if (file->ends_in_partial_line()) out += '\n';
  append_current_head(out, ++seq);
  out += ",\"kind\":\"start\",\"argv\":";
  append_string_array(out, options.redact ? redact_arguments(options.argv) : options.argv);
  append_string_member(out, "version", options.version);
  if (!options.transport.empty()) {
    append_string_member(out, "transport", options.transport);
    append_string_member(out, "upstream", options.upstream);
  }
  out += "}\n";
  write(out);

  // Until finish() begins, when it formats what is left.
  while (queue->wait_and_take(taken)) {
    if (!format_taken(/*on_writer=*/true)) break;  // handed over midway; finish() goes on from there
    queue->recycle(taken);
  }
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
  // helpers prepare lines ahead while this thread formats them.
  size_t taken_lines = 0;
  for (const QueuedBatch& batch : taken.batches) taken_lines += batch.lines.size() - batch.formatted;
  // Whether the flusher still writes is read once: it may stop at any
  // moment (a full disk), and a job shared with the helpers must be ended on
  // every way out of here, or the lines would be recycled under them.
  const bool writing = !flusher.stopped();
  const bool sharing =
      on_writer && writing && helper != nullptr && taken_lines >= kShareLines && helper->share(taken) > 0;
  size_t shared_index = 0;
  if (writing) {
    for (QueuedBatch& batch : taken.batches) {
      // The lines of a read share their arrival, and so their time's text.
      if (batch.formatted < batch.lines.size() && batch.arrival != ts_arrival) set_time(batch.arrival);
      for (; batch.formatted < batch.lines.size(); ++batch.formatted) {
        // Given up at the end (see finish): what is left stays unwritten,
        // and stays taken, so that finish() counts it.
        if (flusher.abandoned()) {
          if (sharing) helper->end_sharing();
          return !on_writer;
        }
        if (on_writer && handing_over.load(std::memory_order_relaxed)) {
          if (sharing) helper->end_sharing();
          write(out);
          return false;
        }
        PreparedLine* prepared =
            sharing ? helper->prepared_for(shared_index++, options.redact ? &rewriter : nullptr) : nullptr;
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
    if (sharing) helper->end_sharing();
    // Lines are dropped only while the queue is full, and then until it is
    // taken, so every line of the batches came before them.
    if (taken.dropped > 0) {
      append_head(out, ++seq, timestamp_of(taken.first_dropped), run);
      out += ",\"kind\":\"gap\"";
      append_number_member(out, "count", taken.dropped);
      out += "}\n";
      taken.dropped = 0;
    }
    write(out);
  }
  taken.dropped = 0;
  return true;
}

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Recorder::~Recorder() {
  finish();
  // A flusher still blocked in a write that was given up holds the state:
  // it stays, for the little while until the process ends, kept where leak
  // checkers see it is still in use.
  if (state_->flusher.abandoned()) {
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
  const int preparers = state->options.preparers;
  if (preparers != 0) {
    state->helper = std::make_unique<RecordHelper>(
        state->options.redact, state->options.scanner,
        preparers < 0 ? RecordHelper::threads_for(usable_processors()) : static_cast<size_t>(preparers));
  }
  state->queue = std::make_unique<RecordQueue>(state->options.queue_lines, state->options.queue_bytes, state->flusher);
  state->run = new_run_id();
  state->anchor_monotonic = MonotonicClock::now();
  state->anchor_wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              WallClock::now().time_since_epoch())
                              .count();
  State* raw = state.get();
  state->flusher.start(*state->file, state->path);
  state->writer = std::thread([raw] { raw->run_writer(); });
  out.reset(new Recorder(std::move(state)));
  return Status::success();
}

size_t Recorder::room() const { return state_->queue->room(); }

const std::string& Recorder::run_id() const { return state_->run; }

void Recorder::submit(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival,
                      uint64_t left_out) {
  submit_tagged(direction, lines, arrival, left_out, nullptr, false, 0);
}

void Recorder::submit_http(Direction direction, std::string_view line, std::shared_ptr<const HttpTag> tag,
                           MonotonicClock::time_point arrival, LineBatch& lines) {
  lines.add(line);
  submit_tagged(direction, lines, arrival, 0, std::move(tag), false, 0);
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
  if (state.flusher.stopped()) {
    lines.clear();
    return;
  }
  state.queue->submit(direction, lines, arrival, left_out, std::move(http), exchange, latency_us);
}

void Recorder::submit(Direction direction, std::string_view line,
                      MonotonicClock::time_point arrival) {
  LineBatch lines;
  lines.add(line);
  submit(direction, lines, arrival);
}

RecorderSummary Recorder::finish(std::chrono::milliseconds write_out_limit) {
  State& state = *state_;
  if (!state.queue->begin_finishing()) return state.summary;
  state.flusher.set_deadline(MonotonicClock::now() + write_out_limit);
  state.handing_over.store(true, std::memory_order_relaxed);
  state.queue->wake_writer();
  if (state.options.on_finish_asked) state.options.on_finish_asked();
  // The writer returns between two lines, or once handing text over has
  // waited past the deadline.
  state.writer.join();
  if (state.helper != nullptr) state.helper->stop();
  // This thread now formats: first what the writer had taken and not
  // finished, then what is still queued. Nothing more is submitted.
  state.format_taken(/*on_writer=*/false);
  bool more = false;
  if (!state.flusher.abandoned()) {
    state.queue->recycle(state.taken);
    more = state.queue->take(state.taken);
  }
  if (more) state.format_taken(/*on_writer=*/false);
  const bool flushed = state.flusher.close();
  state.summary.write_error = state.flusher.write_error();
  const RecordQueue::Left left = state.queue->end_finishing();
  state.summary.dropped = left.dropped_total;
  if (!flushed || state.flusher.abandoned()) {
    // Everything after the last record written: those formatted, and the
    // lines never formatted, numbered as they would have been.
    const uint64_t first = state.flusher.written_seq() + 1;
    const uint64_t last = state.seq + state.taken.lines_left() + left.queued_lines +
                          (state.taken.dropped > 0 || left.dropped_since_taken ? 1 : 0);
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
