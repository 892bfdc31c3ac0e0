#pragma once

// Internal to replay/: what `replay load` measured, and its report as text
// or as one JSON document. Plain values and pure functions: the load's
// sending thread fills a LoadReport once every server has ended, and writes
// it out; nothing here is shared between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/latency_histogram.hpp"
#include "platform/child_process.hpp"
#include "replay/replay_command.hpp"

namespace kmi {

// What one session (or, merged, all of them) measured of its answers.
struct LoadStats {
  LatencyHistogram all;
  std::vector<LatencyHistogram> methods;  // by the workload's method index
  std::vector<LatencyHistogram> tools;    // by the workload's tool index
  std::map<int64_t, uint64_t> error_codes;
  uint64_t tool_errors = 0;  // results with isError
  uint64_t answered = 0;
  uint64_t differing = 0;
  uint64_t timeouts = 0;
  uint64_t late = 0;  // answers after their timeout
  MonotonicClock::time_point last_answer{};
};

// Adds `from` to `into`, whose method and tool lists are at least as long.
void merge_stats(LoadStats& into, const LoadStats& from);

// How one server came out of the load.
struct LoadServerOutcome {
  uint64_t peak_bytes = 0;  // 0: unknown
  std::optional<ChildProcess::ExitStatus> exit;
  uint64_t missing = 0;  // requests not sent or not answered because it ended
};

struct LoadReport {
  std::string session;    // the trace's session played
  std::string transport;  // the transport it was recorded over
  uint32_t sessions = 0;  // servers started
  bool by_rate = false;   // --rate, else --speed
  double speed = 1.0;
  const std::vector<std::string>* methods = nullptr;  // the workload's names
  const std::vector<std::string>* tools = nullptr;
  LoadStats total;
  uint64_t sent = 0;
  uint64_t missing = 0;
  uint64_t invalid = 0;  // server lines that were no message
  double sending_s = 0;  // how long the sending took
  double achieved = 0;   // answers per second, to the last answer
  std::string skipped;   // describe_skips of the trace
  std::vector<LoadServerOutcome> servers;
};

// The report for people and the one JSON document of --json, each ending
// in a line feed.
std::string load_report_text(const LoadReport& report, const ReplayCommand& command);
std::string load_report_json(const LoadReport& report, const ReplayCommand& command);

// The figures as the report and the progress line write them: a count with
// thousands separators, a time from nanoseconds, a rate with one decimal.
std::string format_count(uint64_t n);
std::string format_ns(uint64_t ns);
std::string format_rate(double rate);

}  // namespace kmi
