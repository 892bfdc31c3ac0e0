// The self-test's synthetic frames and what 10,000 of them leave in a ring.

#include "commands/self_test.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace kmi {
namespace {

using testing::IsUtcTimestamp;

// Checks the synthetic frames of the self-test against a small table of expected values.
// expect_frame compares a frame with its row, whether self_test_frame made it afresh or
// fill_self_test_frame wrote it over an older frame. The last test pushes the whole run into a
// ring and checks the totals and which frames remain.
struct FrameCase {
  uint64_t i;
  const char* id;
  const char* method;
  uint32_t latency_us;
  bool is_error;
};

// The rows sit where the pattern turns: latency is 120 + i % 50, so 49 gives 169 and 50 is back at
// 120. 42 is the row with the error.
const FrameCase kFrameCases[] = {
    {0, "CALL-0", "read_file", 120, false},
    {1, "CALL-1", "execute_command", 121, false},
    {42, "CALL-42", "query_database", 162, true},
    {49, "CALL-49", "execute_command", 169, false},
    {50, "CALL-50", "query_database", 120, false},
    {9999, "CALL-9999", "write_file", 169, false},
};

void expect_frame(const McpFrame& frame, const FrameCase& c) {
  EXPECT_EQ(frame.id, c.id);
  EXPECT_EQ(frame.method, c.method);
  EXPECT_EQ(frame.latency_us, c.latency_us);
  EXPECT_EQ(frame.is_error, c.is_error);
  // The alert goes with the error flag; other frames must have an empty list.
  EXPECT_EQ(frame.security_alerts,
            c.is_error ? std::vector<std::string>{"UNAUTHORIZED_SHELL_INJECTION"} : std::vector<std::string>{});
  EXPECT_EQ(frame.params, R"({"arg":)" + std::to_string(c.i) + "}");
  // Guards the dereference below. ASSERT returns from this helper only, so the caller goes on to
  // its next row.
  ASSERT_TRUE(frame.result.has_value());
  EXPECT_EQ(write_compact(*frame.result), R"({"result":"success"})");
  EXPECT_THAT(frame.timestamp, IsUtcTimestamp());
}

TEST(SelfTestFrameTest, FollowsTheTable) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.id);
    expect_frame(self_test_frame(c.i), c);
  }
}

// The self-test refills the frames the ring hands back; whatever such a frame
// held, the refilled one must be exactly the synthetic frame.
TEST(SelfTestFrameTest, RefillingAnyFrameGivesTheSyntheticFrame) {
  std::vector<McpFrame> previous(5);
  previous[0] = self_test_frame(42);  // with the alert and the error flag
  previous[1] = self_test_frame(7);
  // Leftovers of other shapes: a longer id, other params, a different result and surplus alerts
  // must all vanish.
  previous[2].id = "MOCK-something-much-longer-than-a-call-id";
  previous[2].params = R"({"arg":"text","more":[1,2,3]})";
  previous[2].result = JsonValue::parse(R"({"result":"failure"})");
  previous[2].security_alerts = {"A", "B"};
  previous[3].params = R"({"other":1})";
  previous[3].result = JsonValue::parse(R"({"result":7})");
  previous[4].params = "[1,2]";
  previous[4].result = JsonValue::parse(R"({"result":"success","extra":true})");
  for (const FrameCase& c : kFrameCases) {
    for (size_t p = 0; p < previous.size(); ++p) {
      SCOPED_TRACE(std::string(c.id) + " over frame " + std::to_string(p));
      // Works on a copy, so each row meets the original leftovers, not a frame already refilled.
      McpFrame frame = previous[p];
      fill_self_test_frame(c.i, frame);
      expect_frame(frame, c);
    }
  }
}

TEST(SelfTestFrameTest, TenThousandPushesLeaveTheExpectedCounters) {
  FrameRingBuffer ring;
  for (uint64_t i = 0; i < kSelfTestFrames; ++i) ring.push(self_test_frame(i));
  EXPECT_EQ(ring.total_interceptions(), 10000u);
  EXPECT_EQ(ring.error_count(), 1u);
  // 200 rounds of the latencies 120 to 169, each adding up to 7225, make 1445000.
  EXPECT_EQ(ring.total_latency_us(), 1445000u);
  const std::vector<McpFrame> kept = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(kept.size(), 1024u);
  EXPECT_EQ(kept.front().id, "CALL-9999");
  // The last 1024 of 10000 frames start at 10000 - 1024 = 8976.
  EXPECT_EQ(kept.back().id, "CALL-8976");
  for (const McpFrame& frame : kept) EXPECT_FALSE(frame.is_error);  // frame 42 is overwritten
}

}  // namespace
}  // namespace kmi
