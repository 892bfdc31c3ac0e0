#pragma once

// Reading a traffic record: the report `view` prints, its figures, and the
// live modes of `view --follow`.
//
// Records are read with a scanner of their top-level members that decodes
// only the members the report uses and steps over the rest (the message
// above all) without building it, so a record of a million messages is read
// at the speed of the disk rather than of a JSON tree. Memory grows only with
// the latencies the percentiles need (one number per answered request), the
// distinct methods and tools and sessions, and at most kMaxShownAlerts
// alerts and kMaxShownFindings findings. Latencies are 64-bit throughout.
//
// Nothing taken from the record reaches the terminal raw: control
// characters, ESC, the C1 controls, bidi controls, zero-width and tag
// characters in names and texts are shown escaped (terminal_safe), and
// tables align by the columns text takes (CJK, emoji, combining marks).
//
// A TraceSummary belongs to one thread (add_lines lends part of its work to
// a helper thread for the length of the call); run_view runs on the
// caller's.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "trace/trace_line_reader.hpp"

namespace kmi {

// Invalid lines and alerts kept for the report; beyond these only counted.
inline constexpr size_t kMaxShownInvalidLines = 5;
inline constexpr size_t kMaxShownAlerts = 1000;
inline constexpr size_t kMaxShownFindings = 1000;
inline constexpr size_t kNewestToolCalls = 5;

// One entry of a record's "findings": what a detection rule found, and where.
struct RecordFinding {
  std::string rule;
  std::string where;
  std::string excerpt;
  std::string subject;  // the listing entry it is in, e.g. `tool "add"`; may be empty
};

// The kinds of record the report knows; any other kind is kOther.
// kExchange is the forwarding proxy's record of an HTTP exchange that
// carried no JSON-RPC message.
enum class RecordKind {
  kStart, kRequest, kResponse, kNotification, kInvalid, kStderr, kDropped, kGap, kExchange, kOther
};

// The "http" member of a record written by the forwarding proxy.
struct RecordHttp {
  bool present = false;
  uint64_t exchange = 0;
  std::string method;
  std::string path;
  uint64_t status = 0;  // 0 on requests
  std::string via;
  std::string session;  // empty when the exchange had none
};

// The members of one record that the viewer uses, strings decoded.
struct RecordFields {
  std::optional<uint64_t> seq;
  std::string ts;
  std::string run;  // the recording run's short id; empty in older traces
  std::string dir;
  std::string kind;
  RecordKind known_kind = RecordKind::kOther;  // `kind`, classified as it is read
  std::string method;
  std::string tool;
  std::string text;
  std::optional<uint64_t> latency_us;
  std::optional<uint64_t> req_seq;
  uint64_t count = 0;  // of a "dropped" or "gap" record
  bool error = false;
  bool unmatched = false;
  std::vector<std::string> argv;  // of a "start" record
  std::vector<std::string> alerts;
  std::vector<RecordFinding> findings;
  RecordHttp http;
  // The "message" member's text as it stands in the line (its brackets
  // checked, the rest unread); empty when there is none. Valid while the
  // line is.
  std::string_view message;
};

// Reads `line` as one record object. Fails (nullopt) on a line that is not a
// single well-formed JSON object, such as one cut short while being written.
// Members of the wrong type are treated as absent.
std::optional<RecordFields> parse_record(std::string_view line);
// The same into `record`, whose strings and lists are reused from line to
// line so that reading a large file allocates almost nothing; `scratch`
// holds a key that had to be decoded. Returns whether `line` is a record.
bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch);

// `text` for a terminal, as display_escaped (display_text.hpp) shows it:
// ill-formed UTF-8 replaced by U+FFFD, controls written "\n", "\r", "\t",
// "\0" or "\u{..}" (ESC as "\u{1b}"), and the characters that hide or
// reorder text escaped the same way.
std::string terminal_safe(std::string_view text);

// A latency as the report writes it: "250.00µs", "12.50ms", "7200.00s".
std::string duration_text(uint64_t microseconds);

// Nanoseconds since the epoch of a record's time, written
// "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00" (or "Z"); nothing for anything else.
std::optional<int64_t> parse_utc_nanoseconds(std::string_view ts);

// Called with each record read whole (whatever its kind and session, before
// it is added) and the line it came from: other renderings of a trace, such
// as the HTML page, collect what they show beside the figures this way.
using RecordObserver = std::function<void(const RecordFields& record, std::string_view line)>;

// ---- Sessions ------------------------------------------------------------

// One recording run in a trace. Several runs may append to one file, one
// after another or at once, their lines interleaved; each record names its
// run. Traces written before runs were named hold one session per file,
// and their records no run: such a session's `run` is empty, and each of
// their "start" records begins another.
struct SessionInfo {
  std::string run;
  std::string started;            // its start record's time; empty when none was read
  std::vector<std::string> argv;  // the server's command line, raw
  uint64_t messages = 0;          // requests, responses and notifications
  uint64_t errors = 0;            // responses flagged as errors
};

// Which sessions of a trace a report takes.
struct SessionChoice {
  enum class Kind {
    kAll,     // every session, together
    kRun,     // the session whose run is `run`
    kNewest,  // the session that started last; a newer one replaces it as it starts
  };
  Kind kind = Kind::kAll;
  std::string run;

  // From the --session word: "last" is the newest, anything else a run id.
  static SessionChoice from_option(const std::optional<std::string>& session);
};

// The sessions of a trace in the order they began, and which one each
// record belongs to.
class SessionTable {
 public:
  // The index of the session of a record (already known to be one), made
  // when it is the first of its session; `began` tells whether it was.
  size_t session_of(const RecordFields& record, bool& began);
  // Adds what the listing counts of a record of session `index`.
  void count(size_t index, const RecordFields& record);

  const std::vector<SessionInfo>& sessions() const { return sessions_; }

 private:
  std::vector<SessionInfo> sessions_;
  std::map<std::string, size_t, std::less<>> by_run_;
  std::optional<size_t> unnamed_;  // the current session of records without a run
  std::string last_run_;           // the run met last, and its session
  size_t last_index_ = 0;
};

// Which records a choice of sessions takes, as their sessions are met.
class SessionFilter {
 public:
  // With kNewest, sessions before the `newest_from`th are passed over even
  // when newest when they start: a reader that knows how many sessions a
  // file holds starts with its last.
  explicit SessionFilter(SessionChoice choice, size_t newest_from = 0)
      : choice_(std::move(choice)), newest_from_(newest_from) {}

  // Whether a record of session `index` of `table` is taken; `began` as
  // SessionTable::session_of gave it. `switched` tells whether the chosen
  // session changed with it (a newer one started).
  bool takes(const SessionTable& table, size_t index, bool began, bool& switched);
  // Whether the choice has found its session (always, for kAll).
  bool found() const { return choice_.kind == SessionChoice::Kind::kAll || chosen_.has_value(); }
  std::optional<size_t> chosen() const { return chosen_; }
  const SessionChoice& choice() const { return choice_; }

 private:
  SessionChoice choice_;
  size_t newest_from_ = 0;
  std::optional<size_t> chosen_;
};

// ---- The report's figures ---------------------------------------------------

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

// The text report of `figures`, each line ending in a line feed. `path`
// names the file in the heading.
std::string format_report(const ReportFigures& figures, std::string_view path, bool colours);

// One line for a record in the piped follow mode: time, run, direction,
// kind, method and tool, latency, error, alerts and the rules of its
// findings. A start record with a run gives the run's command line; one
// without (an older trace, one session to a file) gives nothing.
std::string follow_line(const RecordFields& record);

struct ViewOptions {
  std::string path;
  bool follow = false;
  std::optional<std::string> session;  // --session: a run id, or "last"
};

// `view FILE`: prints the report of the file as it stands, of every session
// together (listing them when there are several) or of the one chosen. With
// `follow`, keeps reading as the file grows until interrupted (Ctrl-C): on
// a terminal, redrawing the report on the alternate screen at most 4 times
// a second and restoring the screen at the end; otherwise printing
// follow_line for each record as it arrives. A file cut back or replaced
// while followed is read again from its beginning. Fails when the file
// cannot be opened or read, or holds no session by the chosen id.
Status run_view(const ViewOptions& options);

}  // namespace kmi
