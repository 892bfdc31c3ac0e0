#pragma once

// The built-in mock MCP server on standard input and output.
//
// It reads one JSON-RPC message per line and writes exactly one compact JSON
// response line for each request, in order: "initialize", "tools/list" and
// "tools/call" of three canned tools (read_file, execute_command,
// query_database) whose results are invented texts; every other method gets
// "Method not found" (-32601) and a line that is not one JSON value (invalid
// UTF-8 included) gets "Parse error" (-32700, id null). A notification (an
// object with a string "method" and no "id" member) gets no answer. A line
// longer than kMaxLineBytes is discarded as it is read, never held, and
// answered with "Invalid Request" (-32600, id null). Each answered request is pushed into the
// ring as a "MOCK-<UUID>" frame, with the time spent parsing and answering
// it, before its response is written. Nothing else is written to either
// output stream.

#include <memory>

#include "platform/handle.hpp"
#include "mcp/line_io.hpp"
#include "mcp/ring_buffer.hpp"
#include "base/status.hpp"

namespace kmi {

// Answers one response line per request line until standard input ends, and
// records every answered request in `ring`. Returns the error of a failed
// write to standard output. Called on the main thread.
Status run_mock_server(std::shared_ptr<FrameRingBuffer> ring);

// The same loop over any pair of streams (neither is closed), with lines
// longer than `max_line` treated as over-long. A read error ends it quietly
// with success, as the end of the input does. Callable from any one thread
// per pair of streams.
Status serve_mock(NativeHandle input, NativeHandle output, FrameRingBuffer& ring,
                  size_t max_line = kMaxLineBytes);

}  // namespace kmi
