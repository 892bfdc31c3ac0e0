#pragma once

// The report of `replay verify`, written as it goes: one line per request
// (and a line per shown difference) as text, or, with --json, one JSON
// document whose "requests" array is written element by element. Either
// way nothing is held but the totals. Used by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "replay/replay_command.hpp"
#include "replay/replay_match.hpp"
#include "replay/replay_trace.hpp"

namespace kmi {

enum class Verdict { kSame, kChanged, kErrorShapeChanged, kMissing, kExtra };

// "same", "changed", "error shape changed", "missing", "extra".
std::string_view verdict_name(Verdict verdict);

struct VerifyEntry {
  uint64_t seq = 0;    // the request's seq in the trace; 0 for an answer to no request
  std::string label;   // method and tool
  Verdict verdict = Verdict::kSame;
  std::vector<ValueDifference> differences;  // the first few
  size_t difference_count = 0;
  std::string note;  // why missing or extra
};

struct VerifyServerFacts {
  std::string exit;          // describe_exit
  bool ended_early = false;  // the server's output ended before the trace did
  uint64_t asked = 0;        // its own requests, answered from the trace
  uint64_t asked_unanswered = 0;
  uint64_t invalid = 0;      // lines that were no JSON-RPC message
  std::string skipped;       // describe_skips of the trace
};

// A value for a report line: made safe for a terminal and cut to `limit`
// bytes (at a character boundary) with "…" after it.
std::string shown_value(const std::string& text, size_t limit);

class VerifyReport {
 public:
  VerifyReport(const ReplayCommand& command, const TraceRun& run);
  void begin();
  void add(const VerifyEntry& entry);
  void end(const VerifyServerFacts& facts);
  // Nothing changed, missing or extra (a trace without requests passes).
  bool all_same() const { return counts_[0] == total(); }

 private:
  uint64_t total() const;
  void write(const std::string& text);

  const ReplayCommand& command_;
  TraceRun run_;
  uint64_t counts_[5] = {};
  bool first_entry_ = true;
};

}  // namespace kmi
