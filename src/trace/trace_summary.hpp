#pragma once

// The figures of a trace's report, accumulated one line at a time.
//
// Memory grows only with the latencies the percentiles need (one number per
// answered request), the distinct methods and tools and sessions, and at
// most kMaxShownAlerts alerts and kMaxShownFindings findings. Latencies are
// 64-bit throughout.
//
// A TraceSummary belongs to one thread; add_lines lends part of its work to
// a helper thread for the length of the call.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "trace/record_fields.hpp"
#include "trace/report_figures.hpp"
#include "trace/sessions.hpp"

namespace kmi {

// Everything the report shows, accumulated one line at a time.
class TraceSummary {
 public:
  explicit TraceSummary(SessionChoice choice = {}) : filter_(std::move(choice)) {}

  // Adds one line of the file (without its line feed).
  void add_line(std::string_view line);
  // Adds many lines, in order. Reading the lines is most of the work and
  // depends on nothing before them, so a long list is read on two threads
  // (this one and a helper for the call), then added in order.
  void add_lines(const std::vector<std::string_view>& lines);
  // Counts a line too long to be read (TraceLineReader), by its first bytes.
  void add_skipped_line(std::string_view head);

  // The figures of the report. Selects the percentiles among the latencies
  // it holds, which reorders them, so it is not const.
  ReportFigures figures();
  // The report, each line ending in a line feed. `path` names the file in
  // the heading.
  std::string report(std::string_view path, bool colours);

  uint64_t records() const { return totals_.records; }
  uint64_t malformed() const { return malformed_; }
  uint64_t unknown() const { return unknown_; }
  const SessionTable& sessions() const { return sessions_; }
  const SessionFilter& filter() const { return filter_; }
  void set_observer(RecordObserver observer) { observer_ = std::move(observer); }

 private:
  struct LatencyStats {
    uint64_t calls = 0;
    uint64_t errors = 0;
    std::vector<uint64_t> latencies_us;
  };
  struct ToolCall {
    size_t session = 0;
    uint64_t seq = 0;
    ShownToolCall shown;
  };
  // An HTTP trace's session as it is counted.
  struct HttpSessionStats {
    uint64_t messages = 0;
    uint64_t tool_calls = 0;
    uint64_t last_answer_exchange = 0;  // an answer's exchange is counted once
    std::map<uint64_t, uint64_t> statuses;
  };
  // What the chosen sessions add up to; started afresh when the newest
  // session is chosen and another starts.
  struct Totals {
    uint64_t records = 0;
    uint64_t oversized = 0;
    uint64_t lost = 0;
    uint64_t paired = 0;
    uint64_t unmatched = 0;
    uint64_t invalid = 0;
    uint64_t alert_count = 0;
    uint64_t finding_count = 0;
    std::string first_ts;
    std::string last_ts;
    DirectionTotals to_server;
    DirectionTotals to_agent;
    uint64_t stderr_lines = 0;
    std::map<std::string, LatencyStats, std::less<>> methods;
    std::map<std::string, LatencyStats, std::less<>> tools;
    std::vector<ShownInvalidLine> invalid_shown;
    std::vector<ShownAlert> alerts;
    std::vector<ShownFinding> findings;
    // The newest tool calls, oldest first: a ring whose entries are reused.
    std::array<ToolCall, kNewestToolCalls> newest;
    size_t newest_count = 0;  // calls seen; newest[(count - 1) % size] is the newest
    std::map<std::string, HttpSessionStats, std::less<>> http_sessions;
  };

  // A line as read, before it is added.
  enum class LineState { kBlank, kMalformed, kRead };
  struct ReadLine {
    LineState state = LineState::kBlank;
    RecordFields fields;
    std::string_view line;  // as read, for the observer
  };
  static void read_line(std::string_view line, ReadLine& read, std::string& scratch);
  void add_read(ReadLine& read);
  static void add_http(Totals& totals, const RecordFields& r);

  SessionFilter filter_;
  SessionTable sessions_;
  uint64_t malformed_ = 0;
  uint64_t unknown_ = 0;
  Totals totals_;

  // Lines being read, reused from line to line and call to call.
  ReadLine line_;
  std::vector<ReadLine> lines_;
  std::string scratch_;
  RecordObserver observer_;
};

}  // namespace kmi
