#include "engine.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "inspector.hpp"
#include "mitm_proxy.hpp"
#include "mock_server.hpp"
#include "platform/clock.hpp"
#include "platform/os.hpp"

namespace kmi {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    internal_fault("SHA-256 digest failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::string block_hash(uint64_t index, std::string_view prev_hash, std::string_view data_hash) {
  return sha256_hex(fmt::format("{}:{}:{}", index, prev_hash, data_hash));
}

MerkleChronicle::MerkleChronicle() {
  const std::string zeros(64, '0');
  blocks_.push_back({0, utc_timestamp_now(), zeros, zeros, block_hash(0, zeros, zeros)});
}

MerkleChronicle::Sealed MerkleChronicle::seal(std::string_view payload) {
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

std::vector<ChronicleBlock> MerkleChronicle::blocks() const {
  std::lock_guard guard(lock_);
  return blocks_;
}

Engine make_engine() {
  return Engine{std::make_shared<FrameRingBuffer>(), std::make_shared<MerkleChronicle>()};
}

Status run_self_test(const Engine&) {
  return Status::failure("the test subcommand is not built yet");
}

Status run_command(const Engine& engine, const Cli& cli) {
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
