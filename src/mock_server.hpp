#pragma once

// The built-in mock MCP server on standard input and output.
//
// It reads one JSON-RPC request per line and writes exactly one compact JSON
// response line for each, in order: "initialize", "tools/list" and
// "tools/call" of three canned tools (read_file, execute_command,
// query_database) whose results are invented texts; every other method gets
// "Method not found" (-32601) and a line that is not one JSON value gets
// "Parse error" (-32700, id null). Each answered request is pushed into the
// ring as a "MOCK-<UUID>" frame, with the time spent parsing and answering
// it, before its response is written. Nothing else is written to either
// output stream.

#include <memory>

#include "platform/handle.hpp"
#include "ring_buffer.hpp"
#include "status.hpp"

namespace kmi {

// Answers one response line per request line until standard input ends, and
// records every answered request in `ring`. Returns the error of a failed
// write to standard output. Called on the main thread.
Status run_mock_server(std::shared_ptr<FrameRingBuffer> ring);

// The same loop over any pair of streams (neither is closed). A read error
// or a line that is not valid UTF-8 ends it quietly with success, as the end
// of the input does. Callable from any one thread per pair of streams.
Status serve_mock(NativeHandle input, NativeHandle output, FrameRingBuffer& ring);

}  // namespace kmi
