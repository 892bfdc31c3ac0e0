#include "mcp/chronicle.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "platform/sha256.hpp"

namespace kmi {

std::string block_hash(uint64_t index, std::string_view prev_hash, std::string_view data_hash) {
  return sha256_hex(fmt::format("{}:{}:{}", index, prev_hash, data_hash));
}

// block_hash(0, zeros, zeros), written out: every run builds a chronicle,
// and hashing here would start the crypto library (milliseconds of set-up)
// in commands that never seal a block.
constexpr std::string_view kGenesisHash = "d872f32cec6daa8a5618ae4335717eee2b1aaea723ecff45fbb7ed773539ee88";

MerkleChronicle::MerkleChronicle() {
  const std::string zeros(64, '0');
  blocks_.push_back({0, utc_timestamp_now(), zeros, zeros, std::string(kGenesisHash)});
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

}  // namespace kmi
