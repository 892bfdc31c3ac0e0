#pragma once

// The stdio inspector: starts an MCP server as a child and relays the agent's
// lines to it and its lines back, recording every tool call on the way up.

#include <memory>
#include <string>
#include <vector>

#include "ring_buffer.hpp"
#include "status.hpp"

namespace kmi {

// Prints the banner and the launch line, starts `cmd` with `args`, relays both
// directions until both have ended and waits for the child. Returns success
// once the child was started, whatever its exit status; otherwise the error of
// starting it. Called on the main thread.
Status run_inspector(const std::string& cmd, const std::vector<std::string>& args,
                     std::shared_ptr<FrameRingBuffer> ring);

}  // namespace kmi
