/*
 * Turns trace lines into the figures of a report in two stages. Reading a line strips and parses
 * it into a slot and depends on no other line, so a long batch is split between two threads.
 * Adding then runs on the calling thread in file order, because session assignment, the ring of
 * newest tool calls and the totals all depend on what came before. Records that the session filter
 * takes are summed in one Totals, which starts afresh when a newer session replaces the chosen
 * one. The figures are derived from those totals on request.
 */
#include "trace/trace_summary.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/percentiles.hpp"
#include "trace/report_text.hpp"

namespace kmi {
namespace {

// The stats of `rows` named `name`, made when missing.
template <typename Stats>
Stats& row(std::map<std::string, Stats, std::less<>>& rows, std::string_view name) {
  // The maps compare transparently, so a name already present is found without building a
  // std::string; only a new name allocates.
  const auto found = rows.find(name);
  if (found != rows.end()) return found->second;
  return rows.emplace(std::string(name), Stats{}).first->second;
}

}  // namespace

// Touches only its arguments, which lets two threads run it at once as long as each has its own
// slots and its own scratch string.
void TraceSummary::read_line(std::string_view line, ReadLine& read, std::string& scratch) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  read.line = line;
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    read.state = LineState::kBlank;
  } else if (parse_record_into(line, read.fields, scratch)) {
    read.state = LineState::kRead;
  } else {
    read.state = LineState::kMalformed;
  }
}

void TraceSummary::add_line(std::string_view line) {
  read_line(line, line_, scratch_);
  add_read(line_);
}

void TraceSummary::add_lines(const std::vector<std::string_view>& lines) {
  // Fewer lines than this are not worth a thread.
  constexpr size_t kSplitAt = 1024;
  // Grown before the helper starts, since a resize during reading would move the slots under both
  // threads. It never shrinks, so the slots are reused by later calls.
  if (lines_.size() < lines.size()) lines_.resize(lines.size());
  const auto read_range = [this, &lines](size_t begin, size_t end, std::string& scratch) {
    for (size_t i = begin; i < end; ++i) read_line(lines[i], lines_[i], scratch);
  };
  // 1023 lines stay whole on this thread; 3001 lines give 1500 to this thread and 1501 to the
  // helper.
  const size_t half = lines.size() < kSplitAt ? lines.size() : lines.size() / 2;
  std::thread helper;
  size_t mine = half;
  if (half < lines.size()) {
    try {
      helper = std::thread([&read_range, half, &lines] {
        std::string scratch;
        read_range(half, lines.size(), scratch);
      });
    } catch (const std::system_error&) {
      mine = lines.size();  // no thread to be had: all of it here
    }
  }
  read_range(0, mine, scratch_);
  // The helper refers to locals of this call and writes slots that the loop below reads, so it
  // must end first. When no thread was started, helper is not joinable and the join is skipped.
  if (helper.joinable()) helper.join();
  // Bounded by this call's lines, not by lines_, which may still hold slots from an earlier,
  // longer call.
  for (size_t i = 0; i < lines.size(); ++i) add_read(lines_[i]);
}

void TraceSummary::add_skipped_line(std::string_view head) {
  // Counted with its session when its first bytes name one that is not
  // reported; with the report otherwise.
  if (filter_.choice().kind != SessionChoice::Kind::kAll) {
    const std::string run = run_in_head(head);
    const std::optional<size_t> chosen = filter_.chosen();
    // While no session is chosen yet, a line that names a run belongs to none that is reported and
    // is left out. A line whose run cannot be read is counted.
    if (!run.empty() && (!chosen || sessions_.sessions()[*chosen].run != run)) return;
  }
  ++totals_.oversized;
}

void TraceSummary::add_read(ReadLine& read) {
  if (read.state == LineState::kBlank) return;
  if (read.state == LineState::kMalformed) {
    // Kept outside Totals, as is unknown_: both cover the whole file whichever session is chosen,
    // and survive the reset for a newer session.
    ++malformed_;
    return;
  }
  RecordFields& r = read.fields;
  // Called before the filter and before the findings are moved out below, so the observer gets
  // each parsed record complete, including those the report leaves out.
  if (observer_) observer_(r, read.line);
  if (!is_record(r)) {
    ++unknown_;
    return;
  }
  bool began = false;
  const size_t session = sessions_.session_of(r, began);
  // Counted ahead of the filter, so the session table also covers sessions that are not reported.
  sessions_.count(session, r);
  bool switched = false;
  if (!filter_.takes(sessions_, session, began, switched)) return;
  // The newest session replaces the one before as it starts.
  if (switched && filter_.choice().kind == SessionChoice::Kind::kNewest) totals_ = Totals{};

  Totals& t = totals_;
  ++t.records;
  // The earliest and latest time, which interleaved sessions need not
  // write in order. Record times compare as text: fixed fields, and a
  // shorter fraction's end ("+" or "Z") sorts before any further digit.
  if (t.first_ts.empty() || r.ts < t.first_ts) t.first_ts = r.ts;
  if (r.ts > t.last_ts) t.last_ts = r.ts;
  using K = RecordKind;
  const K kind = r.known_kind;
  if (kind == K::kStart) return;
  if (kind == K::kDropped || kind == K::kGap) {
    t.lost += r.count;
    return;
  }
  // Must come before the return for exchanges, which may carry an HTTP status to count though they
  // are not messages.
  if (r.http.present) add_http(t, r);
  if (kind == K::kExchange) return;
  const std::string_view dir = r.dir;
  DirectionTotals* direction = dir == "to_server"  ? &t.to_server
                               : dir == "to_agent" ? &t.to_agent
                                                   : nullptr;
  if (direction != nullptr) {
    if (kind == K::kRequest) ++direction->requests;
    if (kind == K::kResponse) ++direction->responses;
    if (kind == K::kNotification) ++direction->notifications;
    if (kind == K::kInvalid) ++direction->invalid;
  } else if (dir == "stderr" && kind == K::kStderr) {
    ++t.stderr_lines;
  }
  if (kind == K::kInvalid) {
    ++t.invalid;
    if (t.invalid_shown.size() < kMaxShownInvalidLines) t.invalid_shown.push_back({r.dir, r.text});
    return;
  }
  if (kind == K::kRequest) {
    if (!r.method.empty()) ++row(t.methods, r.method).calls;
    if (!r.tool.empty()) {
      ++row(t.tools, r.tool).calls;
      ToolCall& call = t.newest[t.newest_count++ % t.newest.size()];
      call.session = session;
      call.seq = *r.seq;
      call.shown.ts = r.ts;
      call.shown.tool = r.tool;
      call.shown.alerts = r.alerts;
      // The slot may still hold an older call's answer; without these resets an unanswered call
      // would show that call's latency, error and status.
      call.shown.latency_us.reset();
      call.shown.error = false;
      call.shown.http_status = 0;
    }
  }
  for (const std::string& rule : r.alerts) {
    ++t.alert_count;
    if (t.alerts.size() < kMaxShownAlerts) t.alerts.push_back({r.ts, r.tool, rule});
  }
  for (RecordFinding& finding : r.findings) {
    ++t.finding_count;
    if (t.findings.size() < kMaxShownFindings) {
      // Moving is allowed because the record's slot is overwritten by a later read. Findings
      // beyond the cap are counted but not kept.
      t.findings.push_back({r.ts, r.tool.empty() ? r.method : r.tool, std::move(finding)});
    }
  }
  if (kind != K::kResponse) return;
  if (r.unmatched) ++t.unmatched;
  if (r.req_seq) ++t.paired;
  const auto add_answer = [&r](LatencyStats& stats) {
    if (r.error) ++stats.errors;
    if (r.latency_us) stats.latencies_us.push_back(*r.latency_us);
  };
  if (!r.method.empty()) add_answer(row(t.methods, r.method));
  if (!r.tool.empty()) add_answer(row(t.tools, r.tool));
  if (r.req_seq) {
    // Sequence numbers count each run's own records: the answer's request
    // is the one of the same session.
    const size_t held = std::min(t.newest_count, t.newest.size());
    // A call whose slot has since been reused matches nothing here; its answer still counts in the
    // rows above.
    for (size_t i = 0; i < held; ++i) {
      ToolCall& call = t.newest[i];
      if (call.session == session && call.seq == *r.req_seq) {
        call.shown.latency_us = r.latency_us;
        call.shown.error = r.error;
        call.shown.http_status = r.http.status;
      }
    }
  }
}

void TraceSummary::add_http(Totals& t, const RecordFields& r) {
  auto found = t.http_sessions.find(std::string_view(r.http.session));
  if (found == t.http_sessions.end()) found = t.http_sessions.emplace(r.http.session, HttpSessionStats()).first;
  HttpSessionStats& session = found->second;
  if (r.known_kind != RecordKind::kExchange) ++session.messages;
  if (r.known_kind == RecordKind::kRequest && !r.tool.empty()) ++session.tool_calls;
  // The messages of one answer share its exchange: its status counts once.
  if (r.http.status != 0 && r.http.exchange != session.last_answer_exchange) {
    session.last_answer_exchange = r.http.exchange;
    ++session.statuses[r.http.status];
  }
}

ReportFigures TraceSummary::figures() {
  Totals& t = totals_;
  ReportFigures f;
  f.records = t.records;
  f.malformed = malformed_;
  f.unknown = unknown_;
  f.oversized = t.oversized;
  f.first_ts = t.first_ts;
  f.last_ts = t.last_ts;
  const auto first = parse_utc_nanoseconds(t.first_ts);
  const auto last = parse_utc_nanoseconds(t.last_ts);
  if (first && last) f.span_ns = *last - *first;
  f.to_server = t.to_server;
  f.to_agent = t.to_agent;
  f.stderr_lines = t.stderr_lines;
  const uint64_t requests = t.to_server.requests + t.to_agent.requests;
  // Guards the unsigned subtraction: with 3 requests and 5 paired answers it gives 0 instead of
  // wrapping round to a huge number.
  f.unanswered = requests > t.paired ? requests - t.paired : 0;
  f.unmatched = t.unmatched;
  f.lost = t.lost;
  f.invalid = t.invalid;
  f.invalid_shown = t.invalid_shown;
  const auto rows = [](std::map<std::string, LatencyStats, std::less<>>& stats) {
    std::vector<LatencyRow> out;
    out.reserve(stats.size());
    for (auto& [name, s] : stats) {
      LatencyRow& row = out.emplace_back();
      row.name = name;
      row.calls = s.calls;
      row.errors = s.errors;
      // Counts answers that carried a latency. An error answer without one raises errors but not
      // this figure.
      row.answered = s.latencies_us.size();
      if (!s.latencies_us.empty()) {
        // May reorder the latencies in place, which is harmless as nothing relies on their order.
        const std::array<uint64_t, 4> p = percentiles(s.latencies_us);
        row.p50_us = p[0];
        row.p95_us = p[1];
        row.p99_us = p[2];
        row.max_us = p[3];
      }
    }
    return out;
  };
  f.methods = rows(t.methods);
  f.tools = rows(t.tools);
  f.alert_count = t.alert_count;
  f.alerts = t.alerts;
  f.finding_count = t.finding_count;
  f.findings = t.findings;
  const size_t held = std::min(t.newest_count, t.newest.size());
  for (size_t back = 0; back < held; ++back) {
    // Walks back from the newest call. With a ring of 5 and 7 calls seen, it reads slots 1, 0, 4,
    // 3, 2, so the result is newest first.
    f.newest_tool_calls.push_back(t.newest[(t.newest_count - 1 - back) % t.newest.size()].shown);
  }
  for (const auto& [session, stats] : t.http_sessions) {
    f.http_sessions.push_back({session, stats.messages, stats.tool_calls, stats.statuses});
  }
  f.sessions = sessions_.sessions();
  // The chosen index refers to the session table, so f.sessions has to be filled first.
  if (filter_.chosen()) f.chosen = f.sessions[*filter_.chosen()];
  return f;
}

std::string TraceSummary::report(std::string_view path, bool colours) {
  return format_report(figures(), path, colours);
}

}  // namespace kmi
