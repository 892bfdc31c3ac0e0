#pragma once

// The built-in mock MCP server on standard input and output.

#include <memory>

#include "ring_buffer.hpp"
#include "status.hpp"

namespace kmi {

// Answers one response line per request line until standard input ends, and
// records every answered request in `ring`. Returns the error of a failed
// write to standard output. Called on the main thread.
Status run_mock_server(std::shared_ptr<FrameRingBuffer> ring);

}  // namespace kmi
