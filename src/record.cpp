#include "record.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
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

struct QueuedLine {
  Direction direction;
  std::string line;
  MonotonicClock::time_point arrival;
  WallClock::time_point wall;
};

// A request waiting for its answer.
struct PendingRequest {
  uint64_t seq;
  MonotonicClock::time_point arrival;
  std::string method;
  std::string tool;  // empty unless a tools/call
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

// The record's opening: {"seq":N,"ts":"..."
void append_head(std::string& out, uint64_t seq, WallClock::time_point wall) {
  out += "{\"seq\":";
  out += fmt::format_int(seq).c_str();
  append_string_member(out, "ts", timestamp_text(wall));
}

bool is_error_response(const JsonRpcMessage& message) {
  if (message.error) return true;
  if (!message.result || !message.result->is_object()) return false;
  const auto flag = message.result->find("isError");
  return flag != message.result->end() && flag->is_boolean() && flag->get<bool>();
}

std::string tool_name(const JsonRpcMessage& message) {
  if (message.method != "tools/call" || !message.params || !message.params->is_object()) return {};
  const auto name = message.params->find("name");
  if (name == message.params->end() || !name->is_string()) return {};
  return name->get<std::string>();
}

}  // namespace

struct Recorder::State {
  std::string path;
  RecorderOptions options;
  std::unique_ptr<TraceOutput> file;

  // Shared between the submitting threads and the writer, under `mutex`.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedLine> queue;
  size_t queued_bytes = 0;
  uint64_t dropped_since_written = 0;
  uint64_t dropped_total = 0;
  bool finishing = false;
  bool finished = false;
  // Set by the writer when a write fails; from then on submit discards.
  std::atomic<bool> stopped{false};

  // The writer thread's own.
  uint64_t seq = 0;
  bool failed = false;
  std::unordered_map<std::string, PendingRequest> pending;
  std::map<uint64_t, std::string> pending_by_age;  // request seq -> pending key
  RecorderSummary summary;
  std::thread writer;

  void run_writer(WallClock::time_point started);
  void format_line(const QueuedLine& queued, std::string& out);
  void format_message(const QueuedLine& queued, const JsonRpcMessage& message, std::string& out);
  void format_text(const QueuedLine& queued, std::string_view kind, std::string& out);
  void append_findings(const ScannedLine& line, std::string& out);
  void remember_request(std::string key, PendingRequest request);
  void write(const std::string& bytes);
};

void Recorder::State::write(const std::string& bytes) {
  if (failed || bytes.empty()) return;
  const Status status = file->append(bytes);
  if (status.ok()) return;
  failed = true;
  stopped.store(true, std::memory_order_relaxed);
  summary.write_error = status.message();
  write_stderr("Error: writing the record " + path + ": " + status.message() +
               "; recording stopped\n");
}

void Recorder::State::remember_request(std::string key, PendingRequest request) {
  const auto previous = pending.find(key);
  if (previous != pending.end()) {
    // A second request with the same id while the first is unanswered: the
    // answer that comes is taken to be the newer one's.
    pending_by_age.erase(previous->second.seq);
    pending.erase(previous);
  }
  pending_by_age.emplace(request.seq, key);
  pending.emplace(std::move(key), std::move(request));
  while (pending.size() > options.max_pending) {
    const auto oldest = pending_by_age.begin();
    pending.erase(oldest->second);
    pending_by_age.erase(oldest);
    ++summary.evicted;
  }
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
  append_head(out, ++seq, queued.wall);
  append_string_member(out, "dir", direction_name(queued.direction));
  append_string_member(out, "kind", kind);
  if (kind == "invalid") append_findings({queued.direction, queued.line, nullptr, nullptr, kind, {}}, out);
  append_number_member(out, "bytes", queued.line.size());
  std::string text = to_utf8_lossy(queued.line);
  if (options.redact) text = redact_text(text);
  append_string_member(out, "text", text);
  out += "}\n";
}

void Recorder::State::format_message(const QueuedLine& queued, const JsonRpcMessage& message,
                                     std::string& out) {
  const uint64_t record_seq = ++seq;
  std::string_view kind;
  if (message.method) {
    kind = message.id ? "request" : "notification";
  } else {
    kind = "response";
  }
  append_head(out, record_seq, queued.wall);
  append_string_member(out, "dir", direction_name(queued.direction));
  append_string_member(out, "kind", kind);
  ++summary.messages;

  std::string id_text;
  if (message.id) {
    id_text = write_compact(*message.id);
    out += ",\"id\":";
    out += id_text;
  }
  const std::string_view dir_key = queued.direction == Direction::kToServer ? "s" : "a";
  const std::string_view answered_dir_key = queued.direction == Direction::kToServer ? "a" : "s";

  std::vector<std::string> alerts;
  std::string answered_method;
  if (kind == "request" || kind == "notification") {
    append_string_member(out, "method", *message.method);
    const std::string tool = tool_name(message);
    if (!tool.empty()) {
      append_string_member(out, "tool", tool);
      if (kind == "request") ++summary.tool_calls;
    }
    if (!tool.empty() || message.method == "tools/call") alerts = scan_threats(queued.line);
    if (kind == "request") {
      remember_request(std::string(dir_key) + id_text,
                       {record_seq, queued.arrival, *message.method, tool});
    }
  } else {
    const auto request =
        message.id ? pending.find(std::string(answered_dir_key) + id_text) : pending.end();
    const bool paired = request != pending.end();
    if (paired) {
      const PendingRequest& asked = request->second;
      answered_method = asked.method;
      append_string_member(out, "method", asked.method);
      if (!asked.tool.empty()) append_string_member(out, "tool", asked.tool);
      const auto latency =
          std::chrono::duration_cast<std::chrono::microseconds>(queued.arrival - asked.arrival);
      append_number_member(out, "latency_us", latency.count() < 0 ? 0 : latency.count());
      append_number_member(out, "req_seq", asked.seq);
      pending_by_age.erase(asked.seq);
      pending.erase(request);
    }
    if (is_error_response(message)) {
      out += ",\"error\":true";
      ++summary.errors;
    }
    if (!paired) out += ",\"unmatched\":true";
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
  std::optional<JsonValue> value = read_value(queued.line);
  const std::string_view method = message.method ? std::string_view(*message.method)
                                                 : std::string_view(answered_method);
  append_findings({queued.direction, queued.line, value ? &*value : nullptr, &message, kind, method},
                  out);
  append_number_member(out, "bytes", queued.line.size());
  out += ",\"message\":";
  if (value && options.redact) redact_value(*value);
  if (value) {
    append_compact(out, *value);
  } else {
    out += "null";  // not reached: a line read as a message is a JSON value
  }
  out += "}\n";
}

void Recorder::State::format_line(const QueuedLine& queued, std::string& out) {
  if (queued.direction == Direction::kStderr) {
    ++summary.stderr_lines;
    format_text(queued, "stderr", out);
    return;
  }
  const std::optional<JsonRpcMessage> message = read_message(queued.line);
  // A message that is neither a request, a notification nor a response (no
  // method, no result, no error) is of the wrong shape like any other.
  if (!message || (!message->method && !message->result && !message->error)) {
    ++summary.invalid_lines;
    format_text(queued, "invalid", out);
    return;
  }
  format_message(queued, *message, out);
}

void Recorder::State::run_writer(WallClock::time_point started) {
  std::string out;
  append_head(out, ++seq, started);
  out += ",\"kind\":\"start\",\"argv\":[";
  for (size_t i = 0; i < options.argv.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    append_json_escaped(out, options.redact ? redact_text(options.argv[i]) : options.argv[i]);
    out += '"';
  }
  out += ']';
  append_string_member(out, "version", options.version);
  out += "}\n";
  write(out);

  std::deque<QueuedLine> batch;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return !queue.empty() || dropped_since_written > 0 || finishing; });
    batch.swap(queue);
    queued_bytes = 0;
    const uint64_t dropped = std::exchange(dropped_since_written, 0);
    const bool last = finishing && batch.empty() && dropped == 0;
    lock.unlock();

    if (last) break;
    out.clear();
    if (!failed) {
      for (const QueuedLine& queued : batch) format_line(queued, out);
      // The queue was full when these were dropped, so every line of the
      // batch came before them.
      if (dropped > 0) {
        append_head(out, ++seq, WallClock::now());
        out += ",\"kind\":\"dropped\"";
        append_number_member(out, "count", dropped);
        out += "}\n";
      }
      write(out);
    }
    batch.clear();
    lock.lock();
  }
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
  State* raw = state.get();
  const WallClock::time_point started = WallClock::now();
  state->writer = std::thread([raw, started] { raw->run_writer(started); });
  out.reset(new Recorder(std::move(state)));
  return Status::success();
}

void Recorder::submit(Direction direction, std::string_view line,
                      MonotonicClock::time_point arrival) {
  State& state = *state_;
  if (state.stopped.load(std::memory_order_relaxed)) return;
  // Copy outside the lock so that the relays contend only for the push.
  QueuedLine queued{direction, std::string(line), arrival, WallClock::now()};
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finishing) return;
    if (state.queue.size() >= state.options.queue_lines ||
        state.queued_bytes + line.size() > state.options.queue_bytes) {
      ++state.dropped_since_written;
      ++state.dropped_total;
      return;
    }
    state.queued_bytes += line.size();
    state.queue.push_back(std::move(queued));
  }
  state.wake.notify_one();
}

RecorderSummary Recorder::finish() {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finished) return state.summary;
    state.finishing = true;
  }
  state.wake.notify_one();
  state.writer.join();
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
