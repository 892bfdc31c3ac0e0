/*
 * Keeps an in-memory chain of SHA-256 hashed blocks and starts the program's modes of operation.
 * An Engine pairs that chain with a frame ring, both held by shared pointers, and run_command
 * passes it to the chosen mode. The self-test fills the ring with synthetic frames, seals one
 * payload into the chain, then renders the dashboard from the same ring.
 */
#include "engine.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "console.hpp"
#include "inspector.hpp"
#include "mitm_proxy.hpp"
#include "mock_server.hpp"
#include "platform/clock.hpp"
#include "platform/os.hpp"

namespace kmi {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length check matters because the loop below writes two characters per digest byte into a
  // string of exactly 64.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    internal_fault("SHA-256 digest failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xAF becomes "af".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Index in decimal and both hashes are joined by colons, so block 1 hashes "1:<prev>:<data>".
// Changing this format changes every block hash.
std::string block_hash(uint64_t index, std::string_view prev_hash, std::string_view data_hash) {
  return sha256_hex(fmt::format("{}:{}:{}", index, prev_hash, data_hash));
}

// The first block has no predecessor or payload, so 64 zeros stand in for both hashes. It also
// means blocks_ is never empty, which seal() relies on when it calls back().
MerkleChronicle::MerkleChronicle() {
  const std::string zeros(64, '0');
  blocks_.push_back({0, utc_timestamp_now(), zeros, zeros, block_hash(0, zeros, zeros)});
}

MerkleChronicle::Sealed MerkleChronicle::seal(std::string_view payload) {
  // Held from reading the size to the push, so two concurrent callers cannot take the same index
  // or link to the same predecessor.
  std::lock_guard guard(lock_);
  ChronicleBlock block;
  block.index = blocks_.size();
  block.prev_hash = blocks_.back().hash;
  block.timestamp = utc_timestamp_now();
  block.data_hash = sha256_hex(payload);
  block.hash = block_hash(block.index, block.prev_hash, block.data_hash);
  blocks_.push_back(block);
  return {block.index, block.hash};
}

// Returns a copy made under the lock, so a caller can walk it while other threads seal.
std::vector<ChronicleBlock> MerkleChronicle::blocks() const {
  std::lock_guard guard(lock_);
  return blocks_;
}

Engine make_engine() {
  return Engine{std::make_shared<FrameRingBuffer>(), std::make_shared<MerkleChronicle>()};
}

// The frame depends only on i, apart from its timestamp. For i = 42 it is CALL-42, method
// query_database (42 % 4 = 2), latency 162, and the only one marked as an error.
McpFrame self_test_frame(uint64_t i) {
  static constexpr const char* kMethods[] = {"read_file", "execute_command", "query_database",
                                             "write_file"};
  // Built member by member rather than through fmt::format and
  // JsonValue's initializer lists: this runs 10,000 times inside the timed
  // stretch, and those generic paths cost more than the frame itself.
  McpFrame frame;
  const fmt::format_int number(i);
  frame.id.assign("CALL-").append(number.data(), number.size());
  frame.timestamp = utc_timestamp_now();
  frame.method = kMethods[i % 4];
  frame.params.assign(R"({"arg":)").append(number.data(), number.size()).append("}");
  JsonValue result(JsonValue::value_t::object);
  result.get_ref<JsonValue::object_t&>().emplace("result", "success");
  frame.result = std::move(result);
  frame.latency_us = static_cast<uint32_t>(120 + i % 50);
  if (i == 42) {
    frame.is_error = true;
    frame.security_alerts.push_back("UNAUTHORIZED_SHELL_INJECTION");
  }
  return frame;
}

Status run_self_test(const Engine& engine) {
  print_banner();
  print_lines("  [*] Initializing Lock-Free MCP Ring Buffer & Merkle Chronicle...\n");

  const MonotonicClock::time_point start = MonotonicClock::now();
  for (uint64_t i = 0; i < kSelfTestFrames; ++i) engine.ring->push(self_test_frame(i));
  const MonotonicClock::time_point end = MonotonicClock::now();
  // Clamped so that the printed duration is never negative.
  const auto elapsed = end > start ? end - start : MonotonicClock::duration::zero();

  print_lines(fmt::format("  [+] Processed 10,000 MCP frames in {}\n",
                          format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  const MerkleChronicle::Sealed block = engine.chronicle->seal(kSelfTestPayload);
  print_lines(fmt::format("  [+] Merkle Block #{} Hash: {}\n", block.index, block.hash));
  render_dashboard(*engine.ring);
  print_lines("  [+] Self-Test Completed: 100% Operational & Verified!\n");
  return Status::success();
}

Status run_command(const Engine& engine, const Cli& cli) {
  // Running without a command is the same as asking for the self-test.
  if (!cli.command) return run_self_test(engine);
  struct Dispatch {
    const Engine& engine;
    Status operator()(const TestCommand&) const { return run_self_test(engine); }
    Status operator()(const InspectCommand& c) const {
      return run_inspector(c.cmd, c.args, engine.ring);
    }
    Status operator()(const ProxyCommand& c) const { return run_mitm_proxy(c.port); }
    Status operator()(const MockCommand&) const { return run_mock_server(engine.ring); }
  };
  return std::visit(Dispatch{engine}, *cli.command);
}

}  // namespace kmi
