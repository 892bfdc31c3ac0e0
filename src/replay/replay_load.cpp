#include "replay/replay_load.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/latency_histogram.hpp"
#include "platform/os.hpp"
#include "platform/process_memory.hpp"
#include "platform/terminal.hpp"
#include "replay/replay_answers.hpp"
#include "replay/replay_load_report.hpp"
#include "replay/replay_session.hpp"
#include "replay/replay_trace.hpp"
#include "trace/view.hpp"

namespace kmi {
namespace {

using Clock = MonotonicClock;
using std::chrono::nanoseconds;

constexpr uint64_t kDefaultRateDurationMs = 10'000;
constexpr std::chrono::milliseconds kExitGrace(2000);
constexpr std::chrono::milliseconds kProgressEvery(250);
constexpr std::chrono::milliseconds kMemoryEvery(200);
// The last stretch before a request's time is waited for by spinning (still
// reading answers as they come), as a wait with a timeout may overshoot by
// more than the latency being measured.
constexpr nanoseconds kSpinBefore(150'000);
// The longest wait for answers between two looks at timeouts and progress.
constexpr std::chrono::milliseconds kLongestWait(10);

// One client message of the workload.
struct WorkItem {
  SlottedText line;  // compact; the slot is the id (requests only)
  bool is_request = false;
  int64_t offset_ns = 0;      // from the first message after the handshake
  uint32_t method = 0;        // into Workload::methods
  int32_t tool = -1;          // into Workload::tools; -1 for none
  std::string recorded;       // the recorded answer, normalised; empty when none
};

struct Workload {
  std::vector<WorkItem> handshake;
  std::vector<WorkItem> items;
  std::vector<std::string> methods;
  std::vector<std::string> tools;
  size_t requests = 0;  // items that are requests
  int64_t span_ns = 0;  // offset of the last item
};

uint32_t index_of(std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<uint32_t>(it - names.begin());
  names.push_back(name);
  return static_cast<uint32_t>(names.size() - 1);
}

// Reads the client's messages of the chosen run: the handshake (up to the
// initialized notification), then everything after it, with the recorded
// answers of its requests.
Status read_workload(ReplayTraceReader& reader, const MatchRules& rules, Workload& work,
                     uint64_t& orphans) {
  bool handshaking = true;
  int64_t first_ts = -1;
  std::unordered_map<uint64_t, std::pair<bool, size_t>> by_seq;  // request seq -> (handshake, index)
  TraceMessage record;
  for (;;) {
    bool got = false;
    if (Status status = reader.next(record, got); !status.ok()) return status;
    if (!got) break;
    if (record.flow == TraceFlow::kToAgent) {
      if (record.kind != "response") continue;
      const auto it = record.req_seq ? by_seq.find(*record.req_seq) : by_seq.end();
      if (it == by_seq.end()) {
        ++orphans;
        continue;
      }
      WorkItem& item = it->second.first ? work.handshake[it->second.second] : work.items[it->second.second];
      item.recorded = write_compact(normalise_message(record.message, rules));
      by_seq.erase(it);
      continue;
    }
    if (record.kind == "response") continue;  // answers to the server: given live
    WorkItem item;
    item.is_request = record.kind == "request";
    item.line = item.is_request ? slotted_compact(record.message, {"id"})
                                : SlottedText{write_compact(record.message), {}, false};
    const RequestKey key = request_key(record.message, rules);
    item.method = index_of(work.methods, key.method);
    if (key.label.size() > key.method.size())
      item.tool = static_cast<int32_t>(index_of(work.tools, key.label.substr(key.method.size() + 1)));
    const bool initialized = !item.is_request && key.method == "notifications/initialized";
    if (handshaking) {
      if (item.is_request) by_seq[record.seq] = {true, work.handshake.size()};
      work.handshake.push_back(std::move(item));
      if (initialized) handshaking = false;
      continue;
    }
    const int64_t ts_ns = parse_utc_nanoseconds(record.ts).value_or(0);
    if (first_ts < 0) first_ts = ts_ns;
    item.offset_ns = std::max<int64_t>(0, ts_ns - first_ts);
    if (item.is_request) {
      by_seq[record.seq] = {false, work.items.size()};
      ++work.requests;
    }
    work.items.push_back(std::move(item));
  }
  if (handshaking) {
    // No initialized notification: the handshake is the initialize request
    // alone, if the trace begins with one; the rest is the workload.
    std::vector<WorkItem> all = std::move(work.handshake);
    work.handshake.clear();
    size_t start = 0;
    if (!all.empty() && all[0].is_request && work.methods[all[0].method] == "initialize") {
      work.handshake.push_back(std::move(all[0]));
      start = 1;
    }
    // Times were not kept while handshaking: these go out evenly, 1 ms apart.
    std::vector<WorkItem> rest;
    for (size_t i = start; i < all.size(); ++i) {
      all[i].offset_ns = static_cast<int64_t>(i - start) * 1'000'000;
      if (all[i].is_request) ++work.requests;
      rest.push_back(std::move(all[i]));
    }
    for (WorkItem& item : work.items) {
      item.offset_ns += static_cast<int64_t>(rest.size()) * 1'000'000;
      rest.push_back(std::move(item));
    }
    work.items = std::move(rest);
  }
  for (const WorkItem& item : work.items) work.span_ns = std::max(work.span_ns, item.offset_ns);
  return Status::success();
}

struct Pending {
  Clock::time_point scheduled;
  const WorkItem* item;
  bool measured;
};

// One server and what is known of its answers.
struct LoadSession {
  ServerSession server;
  std::mutex mutex;  // guards what follows
  std::map<uint64_t, Pending> pending;  // by our id, which counts up
  LoadStats stats;
  uint64_t invalid = 0;
  uint64_t next_id = 1;
  // The schedule: the j-th message of this session.
  uint64_t sent_index = 0;
  uint64_t sent = 0;     // requests sent (measured)
  uint64_t missing = 0;  // requests not sent or not answered because the server ended
  bool done = false;
  std::atomic<bool> ended{false};
  std::atomic<uint64_t> peak{0};
  std::optional<ChildProcess::ExitStatus> exit;
  int pid = -1;
};

void handle_line(LoadSession& session, const MatchRules& rules,
                 AnswerBook& client_answers, std::mutex& book_mutex, std::string_view line,
                 Clock::time_point at) {
  std::optional<JsonValue> value = read_value(line);
  if (!value || !value->is_object()) {
    std::lock_guard<std::mutex> lock(session.mutex);
    ++session.invalid;
    return;
  }
  const auto method = value->find("method");
  const auto id = value->find("id");
  if (method != value->end() && method->is_string()) {
    if (id == value->end()) return;  // the server's notification
    const RequestKey key = request_key(*value, rules);
    std::string out;
    {
      std::lock_guard<std::mutex> lock(book_mutex);
      if (const std::optional<uint32_t> answer = client_answers.table().take(key.key)) {
        client_answers.write(*answer, write_compact(*id), "", out);
      }
    }
    if (out.empty()) {
      out = R"({"error":{"code":-32601,"message":"replay: the trace holds no answer to this request"},"id":)" +
            write_compact(*id) + R"(,"jsonrpc":"2.0"})" + "\n";
    }
    (void)session.server.send(out);
    return;
  }
  if (id == value->end() || !id->is_number_unsigned()) {
    std::lock_guard<std::mutex> lock(session.mutex);
    ++session.invalid;
    return;
  }
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    const auto it = session.pending.find(id->get<uint64_t>());
    if (it == session.pending.end()) {
      ++session.stats.late;
      return;
    }
    pending = it->second;
    session.pending.erase(it);
  }
  // Compared outside the lock: the sender never waits for it.
  const bool differs = !pending.item->recorded.empty() &&
                       write_compact(normalise_message(*value, rules)) != pending.item->recorded;
  std::optional<int64_t> code;
  if (const auto error = value->find("error"); error != value->end() && error->is_object()) {
    const auto c = error->find("code");
    code = c != error->end() && c->is_number_integer() ? c->get<int64_t>() : 0;
  }
  const bool tool_error = !code && answer_is_error(*value);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!pending.measured) return;
  LoadStats& stats = session.stats;
  const uint64_t latency = at > pending.scheduled
                               ? static_cast<uint64_t>(nanoseconds(at - pending.scheduled).count())
                               : 0;
  stats.all.record(latency);
  stats.methods[pending.item->method].record(latency);
  if (pending.item->tool >= 0) stats.tools[static_cast<size_t>(pending.item->tool)].record(latency);
  if (code) ++stats.error_codes[*code];
  if (tool_error) ++stats.tool_errors;
  if (differs) ++stats.differing;
  ++stats.answered;
  stats.last_answer = std::max(stats.last_answer, at);
}

// Moves requests that waited longer than `timeout` out of `pending`.
void expire(LoadSession& session, Clock::time_point now, nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(session.mutex);
  while (!session.pending.empty() && now - session.pending.begin()->second.scheduled > timeout) {
    if (session.pending.begin()->second.measured) ++session.stats.timeouts;
    session.pending.erase(session.pending.begin());
  }
}

// Reads what the servers have written, each line handled as it is read,
// waiting for it no longer than until `until` (which may have passed: then
// only what is there is read). The sending thread reads the answers itself:
// a reader thread per server would put a thread's wake-up between each
// answer and the instant it is timed.
class AnswerReader {
 public:
  explicit AnswerReader(std::vector<std::unique_ptr<LoadSession>>& sessions) : sessions_(sessions) {}

  void read_until(Clock::time_point until) {
    outputs_.clear();
    open_.clear();
    for (auto& s : sessions_) {
      if (s->server.ended()) continue;
      outputs_.push_back(s->server.output());
      open_.push_back(s.get());
    }
    if (open_.empty()) {
      if (until > Clock::now()) std::this_thread::sleep_until(until);
      return;
    }
    if (!wait_readable(outputs_, until, ready_)) return;
    for (size_t i = 0; i < open_.size(); ++i)
      if (ready_[i]) open_[i]->server.read_once();
  }

 private:
  std::vector<std::unique_ptr<LoadSession>>& sessions_;
  std::vector<NativeHandle> outputs_;
  std::vector<LoadSession*> open_;
  std::vector<bool> ready_;
};

}  // namespace

Status run_replay_load(const ReplayCommand& command, int& exit_code) {
  std::unique_ptr<ReplayTraceReader> reader;
  if (Status status = ReplayTraceReader::open(command.trace, command.session, reader); !status.ok())
    return status;
  const MatchRules rules{command.ignore, command.strict_order};
  AnswerBook client_answers(rules, TraceFlow::kToAgent, /*with_messages_around=*/false);
  if (Status status = client_answers.read(*reader); !status.ok()) return status;
  if (Status status = reader->rewind(); !status.ok()) return status;
  Workload work;
  uint64_t orphans = 0;
  if (Status status = read_workload(*reader, rules, work, orphans); !status.ok()) return status;
  if (work.requests == 0) {
    return Status::invalid_input(command.trace + ": session " + reader->run().id +
                                 " holds no client request after its handshake to send");
  }
  const bool by_rate = command.rate.has_value();
  const double speed = command.speed.value_or(1.0);
  const uint32_t count = command.sessions;
  // When the sending ends; for one play at a speed, after the last message.
  std::optional<nanoseconds> duration;
  if (command.duration_ms) {
    duration = std::chrono::milliseconds(*command.duration_ms);
  } else if (by_rate) {
    duration = std::chrono::milliseconds(kDefaultRateDurationMs);
  }
  const nanoseconds timeout = std::chrono::milliseconds(command.timeout_ms);
  // One play of the trace at this speed, and the pause before the next.
  const double play_ns = static_cast<double>(work.span_ns) / speed;
  const double loop_ns =
      play_ns + std::max(1e6, play_ns / static_cast<double>(std::max<size_t>(1, work.items.size())));

  std::mutex book_mutex;
  std::vector<std::unique_ptr<LoadSession>> sessions;
  for (uint32_t i = 0; i < count; ++i) {
    auto session = std::make_unique<LoadSession>();
    session->stats.methods.resize(work.methods.size());
    session->stats.tools.resize(work.tools.size());
    LoadSession* s = session.get();
    Status started = s->server.start_unthreaded(
        command.cmd, command.args,
        [s, &rules, &client_answers, &book_mutex](std::string_view line, Clock::time_point at) {
          handle_line(*s, rules, client_answers, book_mutex, line, at);
        });
    if (!started.ok()) {
      for (auto& other : sessions) other->server.finish(std::chrono::milliseconds(0));
      return Status::failure("cannot run the server " + describe_command(command.cmd, command.args) +
                             ": " + started.message());
    }
    s->pid = s->server.pid();
    sessions.push_back(std::move(session));
  }

  // The servers' memory, sampled while they run.
  std::mutex sampler_mutex;
  std::condition_variable sampler_wake;
  bool sampler_stop = false;
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(sampler_mutex);
    while (!sampler_stop) {
      lock.unlock();
      for (auto& s : sessions) {
        if (s->ended.load()) continue;
        if (const std::optional<uint64_t> peak = peak_memory_bytes(s->pid))
          s->peak.store(std::max(s->peak.load(), *peak));
      }
      lock.lock();
      sampler_wake.wait_for(lock, kMemoryEvery, [&] { return sampler_stop; });
    }
  });

  AnswerReader answers(sessions);

  // The handshake of every session, each request waited for.
  for (auto& s : sessions) {
    for (const WorkItem& item : work.handshake) {
      std::string line;
      uint64_t id = 0;
      if (item.is_request) {
        std::lock_guard<std::mutex> lock(s->mutex);
        id = s->next_id++;
        s->pending[id] = Pending{Clock::now(), &item, false};
      }
      item.line.write(line, std::to_string(id));
      line += '\n';
      (void)s->server.send(line);
      if (!item.is_request) continue;
      const Clock::time_point deadline = Clock::now() + timeout;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(s->mutex);
          if (s->pending.count(id) == 0) break;
        }
        if (Clock::now() > deadline || s->server.ended()) {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->pending.erase(id);
          break;
        }
        answers.read_until(std::min(deadline, Clock::now() + kLongestWait));
      }
    }
  }

  const bool progress = stderr_is_terminal() && !command.json;
  const Clock::time_point t0 = Clock::now() + std::chrono::milliseconds(10);
  const double total_ns = duration ? static_cast<double>(duration->count()) : play_ns;
  const double rate_step_ns = by_rate ? 1e9 / *command.rate : 0;
  uint64_t global_tick = 0;  // --rate: requests scheduled so far, over all sessions
  // --rate: each session's cursor into the workload.
  std::vector<size_t> cursor(count, 0);

  // The time of session `i`'s next message (speed), or of the next tick.
  const auto next_time = [&](size_t i) -> std::optional<Clock::time_point> {
    const LoadSession& s = *sessions[i];
    if (s.done) return std::nullopt;
    const uint64_t j = s.sent_index;
    const uint64_t loop = j / work.items.size();
    const WorkItem& item = work.items[j % work.items.size()];
    const double at = static_cast<double>(loop) * loop_ns + static_cast<double>(item.offset_ns) / speed;
    if (!duration && loop > 0) return std::nullopt;  // one play only
    if (duration && at >= total_ns) return std::nullopt;
    return t0 + nanoseconds(static_cast<int64_t>(at));
  };

  Clock::time_point last_check = Clock::now();
  Clock::time_point last_progress = Clock::now();
  const auto housekeeping = [&](Clock::time_point now, bool force) {
    if (!force && now - last_check < std::chrono::milliseconds(10)) return;
    last_check = now;
    for (auto& s : sessions) expire(*s, now, timeout);
    if (progress && (force || now - last_progress >= kProgressEvery)) {
      last_progress = now;
      LatencyHistogram all;
      uint64_t answered = 0;
      for (auto& s : sessions) {
        std::lock_guard<std::mutex> lock(s->mutex);
        all.merge(s->stats.all);
        answered += s->stats.answered;
      }
      const double elapsed = static_cast<double>(nanoseconds(now - t0).count());
      const double share = total_ns > 0 ? std::clamp(elapsed / total_ns, 0.0, 1.0) : 1.0;
      const int filled = static_cast<int>(share * 20);
      std::string bar;
      for (int k = 0; k < 20; ++k) bar += k < filled ? "█" : "░";
      const double seconds = std::max(elapsed, 1.0) / 1e9;
      write_stderr("\r  [*] ▕" + bar + "▏ " + format_duration(nanoseconds(static_cast<int64_t>(std::max(elapsed, 0.0)))) +
                   "  " + format_rate(static_cast<double>(answered) / seconds) + " requests/s  p99 " +
                   format_ns(all.quantile(0.99)) + "\x1b[K");
    }
  };

  std::string send_buffer;
  for (;;) {
    // The next message due, over all sessions.
    size_t chosen = 0;
    std::optional<Clock::time_point> due;
    if (by_rate) {
      const double at = static_cast<double>(global_tick) * rate_step_ns;
      if (at < total_ns) {
        due = t0 + nanoseconds(static_cast<int64_t>(at));
        chosen = global_tick % count;
      }
    } else {
      for (size_t i = 0; i < sessions.size(); ++i) {
        const std::optional<Clock::time_point> t = next_time(i);
        if (t && (!due || *t < *due)) {
          due = t;
          chosen = i;
        }
      }
    }
    if (!due) break;
    LoadSession& s = *sessions[chosen];
    // What goes out is made ready before its time, so that only the write
    // comes after it. --rate: the session's notifications up to its next
    // request go first.
    std::string& lines = send_buffer;
    lines.clear();
    const WorkItem* request = nullptr;
    if (by_rate) {
      ++global_tick;
      for (size_t guard = 0; guard <= work.items.size(); ++guard) {
        const WorkItem& item = work.items[cursor[chosen] % work.items.size()];
        ++cursor[chosen];
        if (item.is_request) {
          request = &item;
          break;
        }
        item.line.write(lines, "");
        lines += '\n';
      }
    } else {
      const WorkItem& item = work.items[s.sent_index % work.items.size()];
      ++s.sent_index;
      if (item.is_request) {
        request = &item;
      } else {
        item.line.write(lines, "");
        lines += '\n';
      }
    }
    uint64_t id = 0;
    if (request != nullptr) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        id = s.next_id++;
      }
      request->line.write(lines, std::to_string(id));
      lines += '\n';
    }
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (*due - now <= kSpinBefore) break;
      housekeeping(now, false);
      answers.read_until(std::min<Clock::time_point>(*due - kSpinBefore, now + kLongestWait));
    }
    while (Clock::now() < *due) answers.read_until(Clock::now());
    if (s.server.ended()) {
      if (request != nullptr) {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.missing;
      }
      continue;
    }
    (void)s.server.send(lines);
    // Its answer is read on this thread, after this.
    if (request != nullptr) {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.pending[id] = Pending{*due, request, true};
      ++s.sent;
    }
  }
  const Clock::time_point sending_ended = Clock::now();

  // The answers still on their way, each within its timeout.
  for (;;) {
    const Clock::time_point now = Clock::now();
    housekeeping(now, false);
    bool waiting = false;
    for (auto& s : sessions) {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!s->pending.empty() && !s->server.ended()) waiting = true;
    }
    if (!waiting) break;
    answers.read_until(now + kLongestWait);
  }
  // A server that has ended by now is noticed before it is asked to.
  answers.read_until(Clock::now());
  housekeeping(Clock::now(), true);
  if (progress) write_stderr("\r\x1b[K");

  // A server that ended before the load did: its unanswered requests are missing.
  bool any_died = false;
  for (auto& s : sessions) {
    const bool died = s->server.ended();
    if (const std::optional<uint64_t> peak = peak_memory_bytes(s->pid))
      s->peak.store(std::max(s->peak.load(), *peak));
    s->exit = s->server.finish(kExitGrace);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (died) {
      any_died = true;
      for (const auto& [id, pending] : s->pending)
        if (pending.measured) ++s->missing;
      s->pending.clear();
    }
  }
  {
    std::lock_guard<std::mutex> lock(sampler_mutex);
    sampler_stop = true;
  }
  sampler_wake.notify_all();
  sampler.join();

  // The report.
  LoadReport report;
  report.session = reader->run().id;
  report.transport = reader->run().transport;
  report.sessions = count;
  report.by_rate = by_rate;
  report.speed = speed;
  report.methods = &work.methods;
  report.tools = &work.tools;
  report.total.methods.resize(work.methods.size());
  report.total.tools.resize(work.tools.size());
  for (auto& s : sessions) {
    merge_stats(report.total, s->stats);
    report.sent += s->sent;
    report.missing += s->missing;
    report.invalid += s->invalid;
    report.servers.push_back({s->peak.load(), s->exit, s->missing});
  }
  report.sending_s = std::max(1e-9, static_cast<double>(nanoseconds(sending_ended - t0).count()) / 1e9);
  const Clock::time_point end = std::max(report.total.last_answer, sending_ended);
  const double elapsed_s = std::max(1e-9, static_cast<double>(nanoseconds(end - t0).count()) / 1e9);
  report.achieved = static_cast<double>(report.total.answered) / elapsed_s;
  report.skipped = describe_skips(reader->skips(), orphans + client_answers.orphans());
  (void)write_stdout(command.json ? load_report_json(report, command) : load_report_text(report, command));
  exit_code = any_died ? 1 : 0;
  return Status::success();
}

}  // namespace kmi
