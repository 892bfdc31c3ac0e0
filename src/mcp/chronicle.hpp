#pragma once

// The Merkle chronicle: an append-only chain of blocks, each linked to the one
// before it by SHA-256, and the hashing helpers it is built from.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"  // sha256_hex, which the chain is made of

namespace kmi {

// sha256_hex of "{index}:{prev_hash}:{data_hash}". Callable from any thread.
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

}  // namespace kmi
