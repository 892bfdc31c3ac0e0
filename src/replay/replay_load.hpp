#pragma once

// `replay load TRACE [--sessions N] [--rate R | --speed X] [--duration D]
// -- CMD [ARGS]...`: how fast is a server under the trace's traffic?
//
// Starts N copies of the server, one stdio session each, and opens each
// session with the trace's handshake (its client messages up to the
// initialized notification, each request waited for; not measured). Then,
// open loop, it sends the trace's client requests and notifications at
// their scheduled times whether or not earlier ones were answered, and
// measures each answer's latency from the time the request was scheduled,
// so that a server that falls behind shows its queueing delay instead of
// slowing the sender (no coordinated omission). Schedules:
//   --speed X  each session plays the recorded times X times as fast
//              (default 1); by default the trace is played once, with
//              --duration it is played again until the time is up;
//   --rate R   R requests per second over all sessions, the trace's
//              requests in turn, dealt to the sessions in turn; 10 s by
//              default.
// Each request then has --timeout (default 10 s) to be answered.
//
// The report: achieved rate, latency quantiles (p50, p90, p99, p99.9, max)
// overall, per method and per tool (LatencyHistogram: constant memory),
// errors by code, timeouts, answers that differ from the recorded ones
// (under the matching rules), requests missing because a server ended, and
// each server's peak memory and exit. A progress line (bar, elapsed time,
// rate, p99 so far) is drawn on standard error when it is a terminal, and
// never on a pipe. --json writes the report as one JSON document.
//
// The workload (the trace's client requests of the chosen session) is held
// in memory. Runs on the main thread, which sends the requests and reads
// the answers itself (no thread hand-off between an answer and its timing),
// with one more thread that samples the servers' memory.

#include "replay/replay_command.hpp"
#include "base/status.hpp"

namespace kmi {

// Exit status 1 when a server could not be started or ended before the
// load did; 0 otherwise (the report says how the server fared).
Status run_replay_load(const ReplayCommand& command, int& exit_code);

}  // namespace kmi
