#pragma once

// What a report on a trace shows, as numbers and raw texts (not yet made
// safe for any display): the text report (report_text.hpp) and the HTML
// page are drawn from these. Plain values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trace/record_fields.hpp"
#include "trace/sessions.hpp"

namespace kmi {

// Invalid lines and alerts kept for the report; beyond these only counted.
inline constexpr size_t kMaxShownInvalidLines = 5;
inline constexpr size_t kMaxShownAlerts = 1000;
inline constexpr size_t kMaxShownFindings = 1000;
inline constexpr size_t kNewestToolCalls = 5;

// The answers of one method or tool.
struct LatencyRow {
  std::string name;  // raw, as recorded
  uint64_t calls = 0;     // requests
  uint64_t errors = 0;    // answers flagged as errors
  uint64_t answered = 0;  // answers with a latency; the percentiles are 0 when none
  uint64_t p50_us = 0;
  uint64_t p95_us = 0;
  uint64_t p99_us = 0;
  uint64_t max_us = 0;
};

struct DirectionTotals {
  uint64_t requests = 0;
  uint64_t responses = 0;
  uint64_t notifications = 0;
  uint64_t invalid = 0;
};

struct ShownInvalidLine {
  std::string dir;
  std::string text;
};

struct ShownAlert {
  std::string ts;
  std::string tool;
  std::string rule;
};

struct ShownFinding {
  std::string ts;
  std::string subject;  // the tool, or else the method
  RecordFinding finding;
};

struct ShownToolCall {
  std::string ts;
  std::string tool;
  std::vector<std::string> alerts;
  std::optional<uint64_t> latency_us;  // absent while unanswered
  bool error = false;
  uint64_t http_status = 0;  // of its answer's exchange; 0 when not over HTTP
};

// The records of an HTTP trace that share one Mcp-Session-Id (by its short
// hash; "" for exchanges without one).
struct HttpSessionRow {
  std::string session;  // raw, as recorded
  uint64_t messages = 0;
  uint64_t tool_calls = 0;
  std::map<uint64_t, uint64_t> statuses;  // HTTP status -> exchanges answered with it
};

// Everything a report shows, as numbers and raw texts (not yet made safe
// for any display): what the text report and any other rendering of a trace
// are drawn from.
struct ReportFigures {
  uint64_t records = 0;     // records of the chosen sessions
  uint64_t malformed = 0;   // lines that are no JSON object
  uint64_t unknown = 0;     // JSON lines that are no record
  uint64_t oversized = 0;   // lines over kMaxTraceLine, skipped
  std::string first_ts;     // the earliest and latest record times
  std::string last_ts;
  std::optional<int64_t> span_ns;  // between them, when both read as times
  DirectionTotals to_server;
  DirectionTotals to_agent;
  uint64_t stderr_lines = 0;
  uint64_t unanswered = 0;
  uint64_t unmatched = 0;
  uint64_t lost = 0;        // records the recorder dropped or lost in a gap
  uint64_t invalid = 0;
  std::vector<ShownInvalidLine> invalid_shown;  // the first kMaxShownInvalidLines
  std::vector<LatencyRow> methods;  // by name
  std::vector<LatencyRow> tools;    // by name
  uint64_t alert_count = 0;
  std::vector<ShownAlert> alerts;  // the first kMaxShownAlerts
  uint64_t finding_count = 0;
  std::vector<ShownFinding> findings;  // the first kMaxShownFindings
  std::vector<ShownToolCall> newest_tool_calls;  // newest first, at most kNewestToolCalls
  std::vector<HttpSessionRow> http_sessions;     // by session; empty unless recorded over HTTP
  std::vector<SessionInfo> sessions;  // every session of the file, chosen or not
  std::optional<SessionInfo> chosen;  // the one session reported, when one was chosen
};

}  // namespace kmi
