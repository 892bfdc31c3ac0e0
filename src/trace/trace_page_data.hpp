#pragma once

// What the HTML page of a trace shows beside the report's figures, collected
// one record at a time as TraceSummary reads the file: the sessions and
// their handshakes, the newest requests as timeline bars, notifications and
// the server's own requests as marks, the request rate over the whole file
// as a density strip, the newest messages whole, and the alerts and findings
// with the record they belong to.
//
// Memory is bounded whatever the file's length: fixed rings for bars, marks
// and messages, at most kPageMessageBytes of each kept line and 1 KiB of
// each kept name or text, a fixed number of density bins whose width doubles
// as the file goes on, and capped lists.
//
// Records are numbered in file order from 1 (the "record number"), across
// sessions; the page links findings, bars and messages by that number.
//
// A TracePageData belongs to one thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trace/view.hpp"

namespace kmi {

inline constexpr size_t kPageBars = 5000;               // newest requests drawn as bars
inline constexpr size_t kPageMarks = 5000;              // newest notifications and server requests
inline constexpr size_t kPageMessages = 2000;           // newest messages in the table
inline constexpr size_t kPageMessageBytes = 16 * 1024;  // of one kept line
inline constexpr size_t kPageSessions = 64;             // sessions described; beyond, only counted
inline constexpr size_t kPageNotes = 1000;              // alerts, and findings, each
inline constexpr size_t kPageNoteBytes = 2 * 1024 * 1024;  // lines kept for them, together
inline constexpr size_t kDensityBins = 480;
inline constexpr size_t kLatencyNames = 1000;  // methods, and tools, with a histogram

// Answers by latency on a logarithmic scale: bins 0 to 3 hold 0 to 3 µs,
// bin 4(k - 1) + j (k >= 2) latencies from 2^k * (1 + j/4) µs up to the next.
using LatencyBins = std::array<uint32_t, 256>;
size_t latency_bin(uint64_t latency_us);
// The smallest latency of a bin.
uint64_t latency_bin_floor(size_t bin);

// One run of the inspector in the file, from its start record.
struct PageSession {
  uint64_t number = 0;  // 1, 2, ... in the file
  uint64_t key = 0;     // as session_key gives it
  uint64_t record = 0;  // number of its start record
  std::string ts;
  std::string run;
  std::string version;
  std::string transport;
  std::string upstream;
  std::vector<std::string> argv;
  std::string client_name;
  std::string client_version;
  std::string server_name;
  std::string server_version;
  std::string protocol;  // the server's answer, else the client's request
};

// A request sent to the server, drawn from its arrival to its answer.
struct PageBar {
  uint64_t record = 0;
  uint64_t answer = 0;  // record number of the answer; 0 while unanswered
  int64_t start_ns = 0;
  std::optional<uint64_t> latency_us;
  std::string label;  // the tool, else the method
  bool error = false;
  bool alert = false;    // alerts or findings on the request or its answer
  uint64_t session = 0;  // with seq, what its answer names
  uint64_t seq = 0;
};

enum class MarkKind : uint8_t { kToServer = 0, kToAgent = 1, kServerRequest = 2 };

// A notification, or a request of the server to the agent, drawn at its time.
struct PageMark {
  uint64_t record = 0;
  int64_t at_ns = 0;
  MarkKind kind = MarkKind::kToServer;
  std::string label;
};

// A record kept whole (up to kPageMessageBytes) for the messages table.
struct PageLine {
  uint64_t record = 0;
  uint64_t session = 0;  // its session: its run's key, or that of its start record
  std::string line;
  bool cut = false;                    // longer than kPageMessageBytes
  std::optional<RecordFields> fields;  // read when the line was cut and cannot be read again
};

// An alert or a finding, with the record it was found in.
struct PageNote {
  uint64_t record = 0;
  bool alert = false;
  std::string ts;
  std::string subject;  // the tool, else the method
  std::string rule;     // an alert's text, or the finding's rule
  std::string where;
  std::string excerpt;
};

// Requests per time bin over the whole file.
struct DensityStrip {
  int64_t start_ns = 0;
  int64_t bin_ns = 1'000'000;
  size_t used = 0;  // bins holding anything, from the first
  std::array<uint32_t, kDensityBins> requests{};
  std::array<uint32_t, kDensityBins> errors{};
  std::array<uint32_t, kDensityBins> alerts{};
};

class TracePageData {
 public:
  // Adds one record read whole; `line` is the line it was read from.
  void add(const RecordFields& record, std::string_view line);

  const std::vector<PageSession>& sessions() const { return sessions_; }
  uint64_t session_count() const { return session_count_; }
  // The time the page counts from: the first record's, or an earlier one
  // that the page places (a record may carry a time before the start's).
  std::optional<int64_t> zero_ns() const {
    if (zero_ns_ && earliest_ns_) return std::min(*zero_ns_, *earliest_ns_);
    return zero_ns_ ? zero_ns_ : earliest_ns_;
  }
  uint64_t requests() const { return requests_; }
  uint64_t gaps() const { return gaps_; }  // records lost, as "gap" records count them
  uint64_t exchanges() const { return exchanges_; }

  // Oldest first.
  std::vector<const PageBar*> bars() const { return in_order(bars_, bar_count_); }
  std::vector<const PageMark*> marks() const { return in_order(marks_, mark_count_); }
  std::vector<const PageLine*> messages() const { return in_order(messages_, message_count_); }
  uint64_t message_count() const { return message_count_; }
  uint64_t mark_count() const { return mark_count_; }
  const DensityStrip& density() const { return density_; }
  const std::vector<PageNote>& notes() const { return notes_; }
  // Lines of records that alerts and findings were found in, by record number.
  const std::map<uint64_t, std::string>& note_lines() const { return note_lines_; }
  // The answers' latencies by method and by tool, for the histograms.
  const std::map<std::string, LatencyBins, std::less<>>& method_latencies() const {
    return method_latencies_;
  }
  const std::map<std::string, LatencyBins, std::less<>>& tool_latencies() const {
    return tool_latencies_;
  }

 private:
  template <typename T>
  static std::vector<const T*> in_order(const std::vector<T>& ring, uint64_t count) {
    std::vector<const T*> out;
    const size_t held = ring.size();
    out.reserve(held);
    for (size_t i = 0; i < held; ++i) out.push_back(&ring[(count - held + i) % held]);
    return out;
  }
  std::optional<int64_t> time_of(std::string_view ts);
  std::optional<int64_t> read_time(std::string_view ts);
  void start_session(const RecordFields& record, std::string_view line);
  void read_handshake(const RecordFields& record, uint64_t key, std::string_view line);
  void add_request_bar(const RecordFields& record, uint64_t session, int64_t at_ns);
  void add_answer(const RecordFields& record, uint64_t session);
  static uint64_t bar_key(uint64_t session, uint64_t seq);
  PageBar* find_bar(uint64_t session, uint64_t seq);
  void add_mark(const RecordFields& record, int64_t at_ns, MarkKind kind);
  void add_message(const RecordFields& record, uint64_t session, std::string_view line);
  void add_notes(const RecordFields& record, std::string_view line);
  void count_in_density(int64_t at_ns, bool error, bool alert);
  uint64_t session_key(const RecordFields& record);

  uint64_t record_number_ = 0;
  std::string minute_;  // the start of the last time read, to its minute
  std::optional<int64_t> minute_ns_;
  uint64_t session_count_ = 0;  // start records seen
  std::vector<PageSession> sessions_;
  std::optional<int64_t> zero_ns_;
  std::optional<int64_t> earliest_ns_;  // of the times read
  bool density_started_ = false;
  uint64_t requests_ = 0;
  uint64_t gaps_ = 0;
  uint64_t exchanges_ = 0;

  std::vector<PageBar> bars_;
  uint64_t bar_count_ = 0;
  // The bars by session and seq (bar_key), to their ring slot.
  std::unordered_map<uint64_t, size_t> bar_slots_;
  std::vector<PageMark> marks_;
  uint64_t mark_count_ = 0;
  std::vector<PageLine> messages_;
  uint64_t message_count_ = 0;
  DensityStrip density_;
  std::vector<PageNote> notes_;
  size_t alert_notes_ = 0;
  size_t finding_notes_ = 0;
  std::map<uint64_t, std::string> note_lines_;
  std::map<std::string, LatencyBins, std::less<>> method_latencies_;
  std::map<std::string, LatencyBins, std::less<>> tool_latencies_;
  std::map<std::string, uint64_t, std::less<>> runs_;  // run id to its key
  size_t note_line_bytes_ = 0;
};

}  // namespace kmi
