// The Merkle chronicle's hashes and the self-test's synthetic frames. The
// expected digests were computed outside this program with sha256sum.

#include "engine.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace kmi {
namespace {

// As long as a SHA-256 digest in hexadecimal. It stands for both the previous hash and the data
// hash of the genesis block, which has neither a predecessor nor a payload.
const std::string kZeros(64, '0');
const char kGenesisHash[] = "d872f32cec6daa8a5618ae4335717eee2b1aaea723ecff45fbb7ed773539ee88";
const char kPayloadHash[] = "84aa2edbbb38ed5b7505ffb164e50d65715e83e4a010e33132c851bbbb020b2c";
// Block 1 over kSelfTestPayload, chained to kGenesisHash. Fixed digests work here because a
// block's hash covers its index, previous hash and data hash but not its timestamp, which differs
// from run to run.
const char kBlock1Hash[] = "763cfc01fc4aad4e032d0d752691fe8c6e279e71ae59f9450949425a3e8d66f6";
// Block 2 over the payload "second", chained to kBlock1Hash.
const char kBlock2Hash[] = "a57c9d080a43a75a571c5cbc2a3a7703bd5905b8b623c08d3a261343f45f553d";

// UTC only, with either no fraction or one of exactly 3, 6 or 9 digits. The tests use regex_match,
// so extra text on either side fails.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

TEST(ChronicleTest, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(kSelfTestPayload), kPayloadHash);
  // Pins the payload's length, since a changed payload would also change every digest derived from
  // it.
  EXPECT_EQ(kSelfTestPayload.size(), 44u);
}

TEST(ChronicleTest, GenesisBlock) {
  EXPECT_EQ(block_hash(0, kZeros, kZeros), kGenesisHash);
  const MerkleChronicle chronicle;
  const std::vector<ChronicleBlock> blocks = chronicle.blocks();
  // Stops the test here if the count is wrong, because the lines below index into the vector.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].index, 0u);
  EXPECT_EQ(blocks[0].prev_hash, kZeros);
  EXPECT_EQ(blocks[0].data_hash, kZeros);
  EXPECT_EQ(blocks[0].hash, kGenesisHash);
  EXPECT_TRUE(std::regex_match(blocks[0].timestamp, kTimestamp)) << blocks[0].timestamp;
}

TEST(ChronicleTest, SealsChainOneAfterAnother) {
  MerkleChronicle chronicle;
  // A new chronicle already holds the genesis block at index 0, so the first seal gets index 1.
  const MerkleChronicle::Sealed first = chronicle.seal(kSelfTestPayload);
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.hash, kBlock1Hash);
  const MerkleChronicle::Sealed second = chronicle.seal("second");
  EXPECT_EQ(second.index, 2u);
  EXPECT_EQ(second.hash, kBlock2Hash);

  const std::vector<ChronicleBlock> blocks = chronicle.blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].prev_hash, kGenesisHash);
  EXPECT_EQ(blocks[1].data_hash, kPayloadHash);
  // Each block stores the hash of the one before it, so changing a block breaks the link from its
  // successor.
  EXPECT_EQ(blocks[2].prev_hash, kBlock1Hash);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].index, i);
    EXPECT_TRUE(std::regex_match(blocks[i].timestamp, kTimestamp)) << blocks[i].timestamp;
  }
}

TEST(SelfTestFrameTest, FollowsTheTable) {
  struct Case {
    uint64_t i;
    const char* id;
    const char* method;
    uint32_t latency_us;
    bool is_error;
  };
  // The rows follow cycles in i: the method repeats every 4 frames and the latency is 120 + i %
  // 50. For 9999, i % 4 is 3, giving write_file, and i % 50 is 49, giving 169. Rows 49 and 50
  // straddle the point where the latency wraps. Frame 42 is the error row.
  const Case cases[] = {
      {0, "CALL-0", "read_file", 120, false},
      {1, "CALL-1", "execute_command", 121, false},
      {42, "CALL-42", "query_database", 162, true},
      {49, "CALL-49", "execute_command", 169, false},
      {50, "CALL-50", "query_database", 120, false},
      {9999, "CALL-9999", "write_file", 169, false},
  };
  for (const Case& c : cases) {
    const McpFrame frame = self_test_frame(c.i);
    EXPECT_EQ(frame.id, c.id);
    EXPECT_EQ(frame.method, c.method);
    EXPECT_EQ(frame.latency_us, c.latency_us);
    EXPECT_EQ(frame.is_error, c.is_error);
    EXPECT_EQ(frame.security_alerts,
              c.is_error ? std::vector<std::string>{"UNAUTHORIZED_SHELL_INJECTION"} : std::vector<std::string>{});
    EXPECT_EQ(frame.params, R"({"arg":)" + std::to_string(c.i) + "}");
    // The result is optional, so it must be known to hold a value before it is dereferenced below.
    ASSERT_TRUE(frame.result.has_value());
    EXPECT_EQ(write_compact(*frame.result), R"({"result":"success"})");
    EXPECT_TRUE(std::regex_match(frame.timestamp, kTimestamp)) << frame.timestamp;
  }
}

TEST(SelfTestFrameTest, TenThousandPushesLeaveTheExpectedCounters) {
  FrameRingBuffer ring;
  for (uint64_t i = 0; i < kSelfTestFrames; ++i) ring.push(self_test_frame(i));
  EXPECT_EQ(ring.total_interceptions(), 10000u);
  EXPECT_EQ(ring.error_count(), 1u);
  // Each run of 50 frames adds 50 * 120 + (0 + 1 + ... + 49) = 7225, and 10000 frames make 200
  // such runs: 1445000. The counters therefore include frames the ring has since overwritten.
  EXPECT_EQ(ring.total_latency_us(), 1445000u);
  const std::vector<McpFrame> kept = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(kept.size(), 1024u);
  EXPECT_EQ(kept.front().id, "CALL-9999");
  // The newest frame comes first, so the 1024 kept run from 9999 down to 9999 - 1023 = 8976.
  EXPECT_EQ(kept.back().id, "CALL-8976");
  for (const McpFrame& frame : kept) EXPECT_FALSE(frame.is_error);  // frame 42 is overwritten
}

}  // namespace
}  // namespace kmi
