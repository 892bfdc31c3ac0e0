// Timestamp and duration texts on fixed inputs.

#include "base/clock.hpp"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace kmi {
namespace {

TEST(ClockTest, TimestampFractionDigits) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1781543112, 0, "2026-06-15T17:05:12+00:00"},
      {1781543112, 123000000, "2026-06-15T17:05:12.123+00:00"},
      {1781543112, 1000000, "2026-06-15T17:05:12.001+00:00"},
      {1781543112, 123456000, "2026-06-15T17:05:12.123456+00:00"},
      {1781543112, 1000, "2026-06-15T17:05:12.000001+00:00"},
      {1781543112, 123456789, "2026-06-15T17:05:12.123456789+00:00"},
      {1781543112, 1, "2026-06-15T17:05:12.000000001+00:00"},
      {1781543112, 999999999, "2026-06-15T17:05:12.999999999+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},        // leap day, century leap year
      {4107542399, 0, "2100-02-28T23:59:59+00:00"},       // 2100 is no leap year
      {4107542400, 0, "2100-03-01T00:00:00+00:00"},
      {1798761599, 500000000, "2026-12-31T23:59:59.500+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {-62167219201, 0, "-0001-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc_timestamp(c.seconds, c.nanos), c.expected);
  }
  // The same second again, and back, through the per-second cache.
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc_timestamp(c.seconds, c.nanos), c.expected);
    EXPECT_EQ(format_utc_timestamp(c.seconds, c.nanos), c.expected);
  }
}

TEST(ClockTest, NowIsRfc3339Utc) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // Written into a string that held something longer, it replaces it all.
  std::string into(100, 'x');
  for (int i = 0; i < 10; ++i) {
    const std::string now = utc_timestamp_now();
    EXPECT_TRUE(std::regex_match(now, form)) << now;
    EXPECT_LE(now.size(), kMaxTimestampLength);
    utc_timestamp_now(into);
    EXPECT_TRUE(std::regex_match(into, form)) << into;
  }
}

// The anchored wall clock gives the text the wall clock gives, for instants
// on either side of the anchor. The texts of one day order as the instants
// do ("12+00:00" < "12.1+00:00" < "12.5+00:00").
TEST(ClockTest, AnchoredStampsAreTheWallClocksTime) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  WallClockAnchor anchor;
  std::string stamped(100, 'x');
  for (int i = 0; i < 10; ++i) {
    const std::string before = utc_timestamp_now();
    anchor.set();
    anchor.stamp(MonotonicClock::now(), stamped);
    const std::string after = utc_timestamp_now();
    ASSERT_TRUE(std::regex_match(stamped, form)) << stamped;
    if (before.substr(0, 10) != after.substr(0, 10)) continue;  // midnight passed
    EXPECT_LE(before, stamped);
    EXPECT_LE(stamped, after);
    // Two seconds back and forth from now land in other seconds.
    std::string earlier, later;
    anchor.stamp(MonotonicClock::now() - std::chrono::milliseconds(2500), earlier);
    anchor.stamp(MonotonicClock::now() + std::chrono::milliseconds(2500), later);
    EXPECT_TRUE(std::regex_match(earlier, form)) << earlier;
    if (earlier.substr(0, 10) == before.substr(0, 10)) EXPECT_LT(earlier.substr(0, 19), before.substr(0, 19));
    if (later.substr(0, 10) == after.substr(0, 10)) EXPECT_GT(later.substr(0, 19), after.substr(0, 19));
  }
}

TEST(ClockTest, DurationText) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0.00ns"},
      {-5, "0.00ns"},
      {870, "870.00ns"},
      {999, "999.00ns"},
      {1000, "1.00\u00B5s"},
      {1234, "1.23\u00B5s"},
      {1235, "1.24\u00B5s"},   // a tie goes to the even digit
      {1245, "1.24\u00B5s"},
      {1246, "1.25\u00B5s"},
      {999995, "1000.00\u00B5s"},  // rounding up stays in the unit
      {12340000, "12.34ms"},
      {12345000, "12.34ms"},
      {12355000, "12.36ms"},
      {12345001, "12.35ms"},
      {2999999, "3.00ms"},
      {1000000000, "1.00s"},
      {61500000000, "61.50s"},
      {1005000000, "1.00s"},
      {1015000000, "1.02s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.expected) << c.ns;
  }
}

}  // namespace
}  // namespace kmi
