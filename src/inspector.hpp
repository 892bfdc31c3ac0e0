#pragma once

// The stdio inspector: starts an MCP server as a child and relays the agent's
// lines to it and its lines back, recording every tool call on the way up.
//
//   agent (our stdin)  --upstream relay-->   child's stdin     tool calls recorded
//   agent (our stdout) <--downstream relay-- child's stdout    never parsed
//   our stderr         <--inherited--------- child's stderr    not handled at all
//
// Every line passes in both directions unchanged apart from its terminator:
// a line feed, with one carriage return before it, is replaced by a single
// line feed. Nothing is blocked, answered or rewritten.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "cli.hpp"
#include "ring_buffer.hpp"
#include "status.hpp"

namespace kmi {

// Prints the banner and the launch line on standard output, starts
// `command.cmd` with `command.args`, relays both directions on two threads until both have ended
// and waits for the child, which is never killed. Returns success once the
// child was started, whatever its exit status; otherwise the error of
// starting it (after the banner and launch line). Called on the main thread.
Status run_inspector(const InspectCommand& command, std::shared_ptr<FrameRingBuffer> ring);

// "  [*] Launching Child MCP Server: <cmd> <args as a quoted list>\n".
std::string launch_line(const std::string& cmd, const std::vector<std::string>& args);

// The upstream relay: reads the agent's lines from `input` (standard input
// in a run, not owned) until it ends, fails or holds a line that is not
// UTF-8; records each tool call in `ring` before forwarding the line; writes
// each line and a line feed to `child_stdin`, dropping write failures.
// Closes `child_stdin` on leaving, so that the child sees the end of its
// input. Runs on a thread of its own.
void relay_agent_to_child(NativeHandle input, UniqueHandle child_stdin,
                          std::shared_ptr<FrameRingBuffer> ring);

// The downstream relay: copies the lines of `child_stdout` to `output`
// (standard output in a run, not owned) until the child's output ends,
// fails or holds a line that is not UTF-8. Write failures are dropped. Runs
// on a thread of its own.
void relay_child_to_agent(UniqueHandle child_stdout, NativeHandle output);

// The upstream relay's recording step for one line (without terminator).
// A line is recorded when it reads as a JSON-RPC message whose method is
// exactly "tools/call" and whose params is an object with a string "name";
// notifications count as well. The frame carries the tool name, the params
// as compact text capped at kMaxFrameParamsBytes, the threat findings of the
// raw line (is_error when there are any), a "CALL-" id and the time. A line
// holding neither "tools/call" nor a backslash is not parsed. Returns whether
// a frame was pushed.
bool record_tool_call(std::string_view line, FrameRingBuffer& ring);

}  // namespace kmi
