#pragma once

// The line relays of `inspect`: the agent's lines to the server (recording
// every tool call in the ring on the way), the server's lines back, and,
// with a record, the server's standard error. run_inspector (inspector.hpp)
// runs each on a thread of its own; any thread may run one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "mcp/ring_buffer.hpp"
#include "platform/handle.hpp"
#include "platform/stream.hpp"
#include "trace/record.hpp"

namespace kmi {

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
// that does not begin, after white space, with '{' or '[', or holds neither
// "tools/call" nor a backslash, is not parsed, nor is one that is not
// UTF-8. Returns whether a frame was pushed. The relays stamp the tool calls
// of one read with one time, read as the first of them is recorded.
bool record_tool_call(std::string_view line, FrameRingBuffer& ring);

// The same, building the frame in `spare` and leaving there the frame the
// ring handed back, so that a relay that passes the same spare every time
// reuses the storage of frames the ring has let go of instead of allocating.
bool record_tool_call(std::string_view line, FrameRingBuffer& ring, McpFrame& spare);

}  // namespace kmi
