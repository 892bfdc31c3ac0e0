// The helper thread that shares big batches: an offer is done once, by the
// helper or, taken back before it began, by the owner; and a failure on the
// helper reaches the owner.

#include "base/batch_helper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kmi {
namespace {

// Adds one to each of its items.
struct CountEach {
  std::vector<int> handled;

  void operator()() {
    for (int& n : handled) ++n;
  }
};

// Offered again and again, the work is done exactly once each time: by the
// helper when finish() says so, else by the owner after taking it back.
TEST(BatchHelperTest, EachOfferIsDoneOnceByOneThread) {
  BatchHelper helper;
  CountEach work;
  int by_helper = 0;
  for (int round = 0; round < 2000; ++round) {
    work.handled.assign(static_cast<size_t>(round % 300), 0);
    ASSERT_TRUE(helper.offer(work));
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // time to begin
    if (helper.finish()) {
      ++by_helper;
    } else {
      work();
    }
    for (int n : work.handled) ASSERT_EQ(n, 1) << "round " << round;
  }
  EXPECT_GT(by_helper, 0);
}

TEST(BatchHelperTest, AFailureOnTheHelperReachesTheOwner) {
  BatchHelper helper;
  bool threw = false;
  for (int round = 0; round < 200 && !threw; ++round) {
    auto failing = [] { throw std::runtime_error("no memory"); };
    ASSERT_TRUE(helper.offer(failing));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // time to begin
    try {
      (void)helper.finish();  // taken back when the helper has not begun: no failure then
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no memory");
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  // The helper serves on after a failure.
  CountEach work;
  work.handled.assign(100, 0);
  ASSERT_TRUE(helper.offer(work));
  if (!helper.finish()) work();
  for (int n : work.handled) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace kmi
