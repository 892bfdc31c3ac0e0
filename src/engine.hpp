#pragma once

// The shared state of one run and the dispatch to the chosen subcommand, plus
// the Merkle chronicle: an append-only chain of SHA-256-linked blocks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "ring_buffer.hpp"
#include "status.hpp"

namespace kmi {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// sha256_hex of "{index}:{prev_hash}:{data_hash}".
std::string block_hash(uint64_t index, std::string_view prev_hash, std::string_view data_hash);

struct ChronicleBlock {
  uint64_t index = 0;
  std::string timestamp;  // when the block was made; part of no hash
  std::string prev_hash;
  std::string data_hash;
  std::string hash;
};

// Starts with the genesis block (index 0, zero hashes). seal and blocks may be
// called from any thread; one lock covers a whole seal, so concurrent seals
// chain one after the other.
class MerkleChronicle {
 public:
  MerkleChronicle();

  struct Sealed {
    uint64_t index;
    std::string hash;
  };

  // Appends a block over the SHA-256 of `payload`.
  Sealed seal(std::string_view payload);

  // A copy of the chain, in index order.
  std::vector<ChronicleBlock> blocks() const;

 private:
  mutable std::mutex lock_;
  std::vector<ChronicleBlock> blocks_;
};

// Built once after the command line is parsed; not changed afterwards.
struct Engine {
  std::shared_ptr<FrameRingBuffer> ring;
  std::shared_ptr<MerkleChronicle> chronicle;
};

Engine make_engine();

// The self-test's run: how many frames it pushes and the text it seals.
inline constexpr uint64_t kSelfTestFrames = 10000;
inline constexpr std::string_view kSelfTestPayload = "10,000 MCP Frames Sealed in Merkle Chronicle";

// Synthetic frame number `i` of the self-test ("CALL-i", stamped now, one of
// four tool names in turn, latency 120 + i % 50 µs; frame 42 is the one error).
McpFrame self_test_frame(uint64_t i);

// Prints the banner, pushes kSelfTestFrames synthetic frames and reports how
// long they took, seals kSelfTestPayload into the chronicle and prints the
// block, the dashboard and the completion line. Never fails. Called on the
// main thread.
Status run_self_test(const Engine& engine);

// Runs the subcommand that `cli` names (the self-test when none) and returns
// its result. Called on the main thread.
Status run_command(const Engine& engine, const Cli& cli);

}  // namespace kmi
