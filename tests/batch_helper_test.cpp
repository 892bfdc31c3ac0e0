// The helper thread that shares big batches: an offer is done once, by the
// helper or, taken back before it began, by the owner; and a failure on the
// helper reaches the owner.

#include "base/batch_helper.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// Adds one to each of its items and says that it has begun.
struct CountEachAndTell {
  std::vector<int> handled;
  std::atomic<bool> begun{false};

  void operator()() {
    begun.store(true);
    for (int& n : handled) ++n;
  }
};

// Waits until `ready()` holds, for at most ten seconds; says whether it held.
template <typename Ready>
bool wait_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Offered again and again, the work is done exactly once each time: by the
// helper when finish() says so, else by the owner after taking it back.
// Rounds of three kinds, so that each path is taken for certain: the helper
// held before it begins (finish() takes the offer back), the owner waiting
// until the helper has begun (finish() waits for it), and the two racing.
// A held round always follows a round the helper has finished: after a
// take-back or a race, the helper may be past its gate with the earlier
// offer in view and would begin the next one without passing it again.
TEST(BatchHelperTest, EachOfferIsDoneOnceByOneThread) {
  enum Kind { kHeld, kHelperBegun, kRace };
  constexpr Kind kKinds[] = {kHelperBegun, kHeld, kHelperBegun, kRace};
  std::atomic<bool> hold{false};
  BatchHelper helper;
  // Released by the owner once finish() has returned; a finish() that
  // waited for the helper instead meets the deadline and is seen below.
  helper.set_gate_before_begin_for_testing([&] { (void)wait_until([&] { return !hold.load(); }); });
  CountEachAndTell work;
  int by_helper = 0;
  int taken_back = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const Kind kind = kKinds[round % 4];
    work.handled.assign(static_cast<size_t>(round % 300), 0);
    work.begun.store(false);
    hold.store(kind == kHeld);
    ASSERT_TRUE(helper.offer(work));
    if (kind == kHelperBegun) ASSERT_TRUE(wait_until([&] { return work.begun.load(); }));
    const bool done_by_helper = helper.finish();
    hold.store(false);
    if (done_by_helper) {
      ++by_helper;
    } else {
      ++taken_back;
      work();
    }
    if (kind == kHeld) ASSERT_FALSE(done_by_helper) << "finish() did not take back an offer not begun";
    if (kind == kHelperBegun) ASSERT_TRUE(done_by_helper) << "finish() took back an offer begun";
    for (int n : work.handled) ASSERT_EQ(n, 1);
  }
  EXPECT_GE(by_helper, 1000);
  EXPECT_GE(taken_back, 500);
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
