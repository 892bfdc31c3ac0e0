#pragma once

// Reading a traffic record: the report `view` prints, and the live modes of
// `view --follow`.
//
// Records are read with a scanner of their top-level members that decodes
// only the members the report uses and steps over the rest (the message
// above all) without building it, so a record of a million messages is read
// at the speed of the disk rather than of a JSON tree. Memory grows only with
// the latencies the percentiles need (one number per answered request), the
// distinct methods and tools, and at most kMaxShownAlerts alerts and
// kMaxShownFindings findings.
//
// Nothing taken from the record reaches the terminal raw: control
// characters, ESC and the C1 controls in names and texts are shown escaped
// (terminal_safe).
//
// A TraceSummary belongs to one thread (add_lines lends part of its work to
// a helper thread for the length of the call); run_view runs on the
// caller's.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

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
  std::string dir;
  std::string kind;
  std::string method;
  std::string tool;
  std::string text;
  std::optional<uint64_t> latency_us;
  std::optional<uint64_t> req_seq;
  uint64_t count = 0;  // of a "dropped" record
  bool error = false;
  bool unmatched = false;
  std::vector<std::string> alerts;
  std::vector<RecordFinding> findings;
  RecordHttp http;
};

// Reads `line` as one record object. Fails (nullopt) on a line that is not a
// single well-formed JSON object, such as one cut short while being written.
// Members of the wrong type are treated as absent.
std::optional<RecordFields> parse_record(std::string_view line);

// `text` for a terminal: ill-formed UTF-8 replaced by U+FFFD, and the
// controls below U+0020, DEL and U+0080 to U+009F written as "\n", "\r",
// "\t" or "\xHH" (ESC as "\x1b"), so that no escape sequence gets through.
std::string terminal_safe(std::string_view text);

struct LatencyStats {
  uint64_t calls = 0;   // requests
  uint64_t errors = 0;  // answers flagged error
  std::vector<uint32_t> latencies_us;
};

// Everything the report shows, accumulated one line at a time.
class TraceSummary {
 public:
  // Adds one line of the file (without its line feed).
  void add_line(std::string_view line);
  // Adds many lines, in order. Reading the lines is most of the work and
  // depends on nothing before them, so a long list is read on two threads
  // (this one and a helper for the call), then added in order.
  void add_lines(const std::vector<std::string_view>& lines);

  // The report, each line ending in a line feed. `path` names the file in
  // the heading. Sorts the latencies it has, so it is not const.
  std::string report(std::string_view path, bool colours);

  uint64_t records() const { return records_; }
  uint64_t malformed() const { return malformed_; }
  uint64_t unknown() const { return unknown_; }

 private:
  struct ToolCall {
    uint64_t http_status = 0;  // of its answer's exchange; 0 when not over HTTP
    uint64_t seq = 0;
    std::string ts;
    std::string tool;
    std::vector<std::string> alerts;
    std::optional<uint64_t> latency_us;
    bool error = false;
  };
  struct Alert {
    std::string ts;
    std::string tool;
    std::string rule;
  };
  struct ShownFinding {
    std::string ts;
    std::string subject;  // the tool, or else the method
    RecordFinding finding;
  };

  // An HTTP trace, by session ("" for exchanges without one).
  struct HttpSession {
    uint64_t messages = 0;
    uint64_t tool_calls = 0;
    uint64_t last_answer_exchange = 0;  // an answer's exchange is counted once
    std::map<uint64_t, uint64_t> statuses;  // HTTP status -> exchanges
  };
  std::map<std::string, HttpSession, std::less<>> http_sessions_;
  void add_http(const RecordFields& r);

  uint64_t records_ = 0;
  uint64_t malformed_ = 0;
  uint64_t unknown_ = 0;
  uint64_t dropped_ = 0;
  uint64_t paired_ = 0;
  uint64_t unmatched_ = 0;
  uint64_t invalid_ = 0;
  uint64_t alert_count_ = 0;
  uint64_t finding_count_ = 0;
  std::string first_ts_;
  std::string last_ts_;
  std::string start_argv_;  // not shown raw; already made terminal-safe
  // Counts by direction ("to_server", "to_agent", "stderr") and kind.
  std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> totals_;
  std::map<std::string, LatencyStats, std::less<>> methods_;
  std::map<std::string, LatencyStats, std::less<>> tools_;
  std::vector<std::pair<std::string, std::string>> invalid_shown_;  // dir, text
  std::vector<Alert> alerts_;
  std::vector<ShownFinding> findings_;
  // The newest tool calls, oldest first: a ring whose entries are reused.
  std::array<ToolCall, kNewestToolCalls> newest_;
  size_t newest_count_ = 0;  // calls seen; newest_[(count - 1) % size] is the newest
  // A line as read, before it is added.
  enum class LineState { kBlank, kMalformed, kRead };
  struct ReadLine {
    LineState state = LineState::kBlank;
    RecordFields fields;
  };
  static void read_line(std::string_view line, ReadLine& read, std::string& scratch);
  void add_read(ReadLine& read);

  // Lines being read, reused from line to line and call to call.
  ReadLine line_;
  std::vector<ReadLine> lines_;
  std::string scratch_;
};

// One line for a record in the piped follow mode: time, direction, kind,
// method and tool, latency, error, alerts and the rules of its findings;
// empty for the start record.
std::string follow_line(const RecordFields& record);

// `view FILE`: prints the report of the file as it stands. With `follow`,
// keeps reading as the file grows until interrupted (Ctrl-C): on a terminal,
// redrawing the report on the alternate screen at most 4 times a second and
// restoring the screen at the end; otherwise printing follow_line for each
// record as it arrives. Fails when the file cannot be opened or read.
Status run_view(const std::string& path, bool follow);

}  // namespace kmi
