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

// The relays below pass every line on unchanged apart from its terminator,
// whatever its bytes (invalid UTF-8 included). Each read's complete lines
// are recorded first and then written with one gathered write (two for a
// big read upstream, see below), before the next read, so no complete line
// waits for more input. A line longer than
// kMaxLineBytes is passed on in pieces as it arrives and never held; it is
// not parsed, and the record gets its first 4 KiB followed by
// "…[truncated N bytes]" (its "bytes" the whole length). With a `recorder`,
// every line is handed to it, in the relay's direction, with the time its
// read returned; the relay waits there while the record is a queue behind. Once `stop` (not
// owned) is fired, a relay stops waiting for input and returns.

// The upstream relay: reads the agent's lines from `input` (standard input
// in a run, not owned) until it ends, fails or `stop` fires; records each
// tool call in `ring` before forwarding its line to `child_stdin`. The
// tool calls of a read of many lines are shared with a helper thread of the
// relay's own (BatchHelper), which reads those of the read's second part
// while the relay records and writes the first; their frames still go into
// the ring in the order of the lines. After a failed write it goes on
// reading and recording, writing nothing more.
// Closes `child_stdin` on leaving, so that the child sees the end of its
// input. Runs on a thread of its own.
void relay_agent_to_child(NativeHandle input, UniqueHandle child_stdin,
                          std::shared_ptr<FrameRingBuffer> ring, Recorder* recorder = nullptr,
                          StopSwitch* stop = nullptr);

// The downstream relay: copies the lines of `child_stdout` to `output`
// (standard output in a run, not owned) until the child's output ends,
// fails or `stop` fires. Returns false when a write to `output` failed (the
// agent stopped reading), which ends it at once. `waits`, when given, goes up
// by one as the relay begins to wait for input and again as the wait ends
// (odd while it waits), so that another thread can tell when the output has
// gone quiet. Runs on a thread of its own.
bool relay_child_to_agent(UniqueHandle child_stdout, NativeHandle output,
                          Recorder* recorder = nullptr, StopSwitch* stop = nullptr,
                          std::atomic<uint64_t>* waits = nullptr);

// With a record: copies what each read of the child's standard error
// yields to `output` (standard error in a run, not owned) at once, a line
// not yet ended included, and hands each whole line to `recorder` (the last
// one also without a line feed; past kMaxLineBytes, cut as above). `waits`
// as for relay_child_to_agent. Runs on a thread of its own.
void relay_child_stderr(UniqueHandle child_stderr, NativeHandle output, Recorder& recorder,
                        StopSwitch* stop = nullptr, std::atomic<uint64_t>* waits = nullptr);

// The upstream relay's recording step for one line (without terminator).
// A line is recorded when it reads as a JSON-RPC message whose method is
// exactly "tools/call" and whose params is an object with a string "name";
// notifications count as well. The frame carries the tool name, the params
// as compact text capped at kMaxFrameParamsBytes, the threat findings of the
// raw line (is_error when there are any), a "CALL-" id and the time. A line
// holding neither "tools/call" nor a backslash is not parsed, nor is one
// that is not UTF-8. Returns whether
// a frame was pushed.
bool record_tool_call(std::string_view line, FrameRingBuffer& ring);

// The same, building the frame in `spare` and leaving there the frame the
// ring handed back, so that a relay that passes the same spare every time
// reuses the storage of frames the ring has let go of instead of allocating.
bool record_tool_call(std::string_view line, FrameRingBuffer& ring, McpFrame& spare);

}  // namespace kmi
