#pragma once

// The self-test: pushes 10,000 synthetic frames through the ring, seals a
// block into the chronicle and shows the dashboard.

#include <cstdint>
#include <string_view>

#include "mcp/chronicle.hpp"
#include "mcp/ring_buffer.hpp"
#include "base/status.hpp"

namespace kmi {

// The self-test's run: how many frames it pushes and the text it seals.
inline constexpr uint64_t kSelfTestFrames = 10000;
inline constexpr std::string_view kSelfTestPayload = "10,000 MCP Frames Sealed in Merkle Chronicle";

// Synthetic frame number `i` of the self-test ("CALL-i", stamped now, one of
// four tool names in turn, params {"arg":i}, result {"result":"success"},
// latency 120 + i % 50 µs; frame 42 is the one error).
McpFrame self_test_frame(uint64_t i);

// Turns `frame`, whatever it held, into synthetic frame `i`, reusing the
// storage it already has where the shapes agree.
void fill_self_test_frame(uint64_t i, McpFrame& frame);

// Prints the banner, pushes kSelfTestFrames synthetic frames into `ring` and
// reports how long they took, seals kSelfTestPayload into `chronicle` and prints the
// block, the dashboard and the completion line. Never fails. Called on the
// main thread.
Status run_self_test(FrameRingBuffer& ring, MerkleChronicle& chronicle);

}  // namespace kmi
