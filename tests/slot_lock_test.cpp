// The slot lock: writers exclude each other and readers; readers share.

#include "base/slot_lock.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kmi {
namespace {

// Writers keep two plain counters equal under the lock; readers must never
// see them differ. A lost exclusion shows as a wrong total, a mismatch seen
// by a reader, or a race report under the tsan preset.
TEST(SlotLockTest, WritersExcludeReadersShare) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  constexpr int kRounds = 20000;
  SlotLock lock;
  long first = 0;
  long second = 0;
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> mismatches{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock guard(lock);
        ++first;
        ++second;
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        std::shared_lock guard(lock);
        if (first != second) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(mismatches.load(), 0);
}

// Who gets in, held by whom: each step tries without waiting, so a lock that
// keeps a stale reader count or lets a writer in beside readers fails here
// rather than hanging.
TEST(SlotLockTest, WhoGetsIn) {
  SlotLock lock;
  lock.lock_shared();
  lock.lock_shared();  // a second reader does not wait for the first
  EXPECT_FALSE(lock.try_lock()) << "a writer got in beside two readers";
  ASSERT_TRUE(lock.try_lock_shared()) << "a third reader was kept out";
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock()) << "a writer got in beside one reader";
  lock.unlock_shared();

  ASSERT_TRUE(lock.try_lock()) << "a writer was kept out of a free lock";
  EXPECT_FALSE(lock.try_lock()) << "a second writer got in";
  EXPECT_FALSE(lock.try_lock_shared()) << "a reader got in beside a writer";
  lock.unlock();

  EXPECT_TRUE(lock.try_lock_shared()) << "a reader was kept out after the writer left";
  lock.unlock_shared();
}

}  // namespace
}  // namespace kmi
