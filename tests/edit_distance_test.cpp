// The edit distance behind the "did you mean" tips.

#include "base/edit_distance.hpp"

#include <gtest/gtest.h>

namespace kmi {
namespace {

TEST(EditDistanceTest, Table) {
  struct Case {
    std::string_view a;
    std::string_view b;
    size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "test", 4},            // all insertions
      {"mock", "", 4},            // all deletions
      {"test", "test", 0},
      {"tset", "test", 2},        // a swap is two edits
      {"tes", "test", 1},
      {"tests", "test", 1},
      {"mocks", "mock", 1},
      {"proxi", "proxy", 1},
      {"inpsect", "inspect", 2},
      {"TEST", "test", 4},        // bytes, so case counts
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"help", "proxy", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << "symmetric: " << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kmi
