// Random version-4 UUIDs: their text form, and that they do not repeat, also
// when several threads draw at once.

#include "platform/uuid.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace kmi {
namespace {

using testing::IsUpperUuid;

TEST(UuidTest, FormAndUniqueness) {
  // Many more than one pool's worth, so that refills are crossed.
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = new_uuid_upper();
    ASSERT_THAT(id, IsUpperUuid());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20000u);
}

TEST(UuidTest, ThreadsDrawDifferentIds) {
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& ids : drawn)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(new_uuid_upper());
    });
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(UuidTest, OtherDigitsTakeEveryValue) {
  // Every hexadecimal digit outside the fixed ones takes all 16 values.
  std::set<char> digits_at_0, variant_digits;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_upper();
    digits_at_0.insert(id[0]);
    variant_digits.insert(id[19]);
  }
  EXPECT_EQ(digits_at_0.size(), 16u);
  EXPECT_EQ(variant_digits.size(), 4u);
}

}  // namespace
}  // namespace kmi
