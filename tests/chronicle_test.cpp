// The Merkle chronicle's hashes and chain. The expected digests were computed
// outside this program with sha256sum.

#include "mcp/chronicle.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace kmi {
namespace {

using testing::IsUtcTimestamp;

// Sixty-four '0' characters, the width of a SHA-256 digest in hex. The genesis block carries this
// value as both its previous hash and its data hash.
const std::string kZeros(64, '0');
const char kGenesisHash[] = "d872f32cec6daa8a5618ae4335717eee2b1aaea723ecff45fbb7ed773539ee88";
const char kPayloadHash[] = "84aa2edbbb38ed5b7505ffb164e50d65715e83e4a010e33132c851bbbb020b2c";
const char kBlock1Hash[] = "763cfc01fc4aad4e032d0d752691fe8c6e279e71ae59f9450949425a3e8d66f6";
// Block 2 over the payload "second", chained to kBlock1Hash.
const char kBlock2Hash[] = "a57c9d080a43a75a571c5cbc2a3a7703bd5905b8b623c08d3a261343f45f553d";

// The self-test's payload, sealed as block 1.
constexpr std::string_view kPayload = "10,000 MCP Frames Sealed in Merkle Chronicle";

TEST(ChronicleTest, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Checked by itself, so that a wrong block hash further down can be told apart from a wrong
  // payload digest.
  EXPECT_EQ(sha256_hex(kPayload), kPayloadHash);
  // Pins the literal: one changed character would invalidate kPayloadHash, and through it both
  // block hashes.
  EXPECT_EQ(kPayload.size(), 44u);
}

TEST(ChronicleTest, GenesisBlock) {
  // The hash takes no timestamp, so it can be compared with a constant although blocks are stamped
  // with the time of the run.
  EXPECT_EQ(block_hash(0, kZeros, kZeros), kGenesisHash);
  // A new chronicle already holds its genesis block at index 0, which is why the first seal below
  // gets index 1.
  const MerkleChronicle chronicle;
  const std::vector<ChronicleBlock> blocks = chronicle.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].index, 0u);
  EXPECT_EQ(blocks[0].prev_hash, kZeros);
  EXPECT_EQ(blocks[0].data_hash, kZeros);
  EXPECT_EQ(blocks[0].hash, kGenesisHash);
  EXPECT_THAT(blocks[0].timestamp, IsUtcTimestamp());
}

TEST(ChronicleTest, SealsChainOneAfterAnother) {
  MerkleChronicle chronicle;
  const MerkleChronicle::Sealed first = chronicle.seal(kPayload);
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.hash, kBlock1Hash);
  // kBlock2Hash holds only if kPayload was sealed first, because the hash of block 1 goes into
  // block 2.
  const MerkleChronicle::Sealed second = chronicle.seal("second");
  EXPECT_EQ(second.index, 2u);
  EXPECT_EQ(second.hash, kBlock2Hash);

  const std::vector<ChronicleBlock> blocks = chronicle.blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].prev_hash, kGenesisHash);
  EXPECT_EQ(blocks[1].data_hash, kPayloadHash);
  EXPECT_EQ(blocks[2].prev_hash, kBlock1Hash);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].index, i);
    EXPECT_THAT(blocks[i].timestamp, IsUtcTimestamp());
  }
}

}  // namespace
}  // namespace kmi
