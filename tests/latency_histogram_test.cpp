// The latency histogram: quantiles within its stated precision over a wide
// range, in constant memory, and merging.

#include "base/latency_histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kmi {
namespace {

TEST(LatencyHistogramTest, QuantilesStayWithinOneSixtyFourth) {
  LatencyHistogram h;
  EXPECT_EQ(h.quantile(0.5), 0u);
  // 1 µs to 10 s, one value each on a roughly geometric ladder.
  std::vector<uint64_t> values;
  for (uint64_t v = 1000; v <= 10'000'000'000ULL; v += v / 7 + 1) values.push_back(v);
  for (uint64_t v : values) h.record(v);
  EXPECT_EQ(h.count(), values.size());
  EXPECT_EQ(h.max(), values.back());
  for (double q : {0.0, 0.25, 0.5, 0.9, 0.99, 1.0}) {
    const size_t rank = q == 0 ? 0 : static_cast<size_t>(std::ceil(q * values.size())) - 1;
    const double exact = static_cast<double>(values[rank]);
    EXPECT_NEAR(static_cast<double>(h.quantile(q)), exact, exact / 64) << q;
  }
}

TEST(LatencyHistogramTest, SmallValuesAreExactAndMergingAddsCounts) {
  LatencyHistogram a;
  LatencyHistogram b;
  for (uint64_t v = 0; v < 100; ++v) a.record(v);
  b.record(UINT64_MAX);
  a.merge(b);
  EXPECT_EQ(a.count(), 101u);
  EXPECT_EQ(a.quantile(0.5), 50u);
  EXPECT_EQ(a.quantile(1.0), UINT64_MAX);
}

}  // namespace
}  // namespace kmi
