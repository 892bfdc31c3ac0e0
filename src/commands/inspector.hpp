#pragma once

// The stdio inspector: starts an MCP server as a child and relays the agent's
// lines to it and its lines back, recording every tool call on the way up
// and, with --record, every line in the trace file.
//
//   agent (our stdin)  --upstream relay-->   child's stdin     tool calls recorded
//   agent (our stdout) <--downstream relay-- child's stdout    never parsed
//   our stderr         <--inherited--------- child's stderr    (without a record)
//   our stderr         <--stderr relay------ child's stderr    (with a record)
//
// Every line passes in both directions unchanged apart from its terminator:
// a line feed, with one carriage return before it, is replaced by a single
// line feed. Nothing is blocked, answered or rewritten.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/inspect_relay.hpp"
#include "platform/handle.hpp"
#include "platform/stream.hpp"
#include "trace/record.hpp"
#include "mcp/ring_buffer.hpp"
#include "base/status.hpp"

namespace kmi {

// What a run of `inspect` is asked to do; the command line fills one in.
struct InspectOptions {
  std::string cmd;                         // the program to start, unchanged
  std::vector<std::string> args;           // its arguments in order; empty when none
  std::optional<std::string> record_path;  // the trace file, when recording
  bool redact = true;                      // redact secrets in the record
  std::optional<std::string> pin_path;     // the tool baseline, when pinning
};

// Prints the banner and the launch line on standard output, opens the
// record when `command.record_path` is set, starts `command.cmd` with
// `command.args` (bound to die with this process) and relays until the
// session ends, which happens in one of these ways:
//   - the server exits: its output and standard error are relayed until
//     they end, or until they have been quiet for 1 s (a process the server
//     left behind may hold them open), the agent is no longer read, and
//     `exit_code` is the server's exit code, or 128 + the signal that ended
//     it;
//   - the agent stops reading (a write to standard output fails): the server
//     is stopped (SIGTERM, then SIGKILL after 2 s) and `exit_code` is
//     128 + SIGPIPE;
//   - SIGINT, SIGTERM or SIGHUP: the server is stopped the same way and
//     `exit_code` is 128 + that signal.
// The agent closing its input closes the server's; the run goes on until the
// server exits. With a record, the server's standard error is copied to ours
// and recorded, and the summary line goes to standard error at the end; the
// record then has 2 s to be written out, past which an error line names the
// records not written and `exit_code` is 1 unless the server's status was
// already a failure. A signal that comes during start-up ends the run before
// the server starts. Returns the error of opening the record or starting the
// child (after the banner and launch line; no child runs then). Called on
// the main thread, before any other thread was started.
Status run_inspector(const InspectOptions& command, std::shared_ptr<FrameRingBuffer> ring,
                     int& exit_code);

// "  [*] Launching Child MCP Server: <cmd> <args as a quoted list>\n", the
// command's control characters escaped.
std::string launch_line(const std::string& cmd, const std::vector<std::string>& args);

// The recorder's settings for a run of `command`: redaction, the start
// record's argv and version, and the detection rules with the pin file. The
// one place where a run's options become the record's. Fails when the pin
// file exists but cannot be read or is not one ("<path>: <reason>").
Status recorder_options_for(const InspectOptions& command, RecorderOptions& options);

}  // namespace kmi
