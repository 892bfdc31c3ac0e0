#include "base/latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kmi {

// Values below 128 have a bucket each. Above, a value whose highest bit is
// bit b (b >= 7) is shifted right by b - 6, leaving 64 to 127, so that each
// power of two has 64 buckets: bucket = (b - 6) * 64 + (value >> (b - 6)).
int LatencyHistogram::bucket_of(uint64_t value) {
  if (value < 128) return static_cast<int>(value);
  const int shift = 63 - std::countl_zero(value) - 6;
  return shift * 64 + static_cast<int>(value >> shift);
}

uint64_t LatencyHistogram::lowest_of(int bucket) {
  if (bucket < 128) return static_cast<uint64_t>(bucket);
  const int shift = bucket / 64 - 1;
  return static_cast<uint64_t>(bucket - shift * 64) << shift;
}

uint64_t LatencyHistogram::width_of(int bucket) {
  if (bucket < 128) return 1;
  return uint64_t{1} << (bucket / 64 - 1);
}

void LatencyHistogram::record(uint64_t value_ns) {
  ++counts_[bucket_of(value_ns)];
  ++count_;
  max_ = std::max(max_, value_ns);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t LatencyHistogram::quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the value asked for, counting from 1.
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  if (rank >= count_) return max_;  // the largest value is known exactly
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return std::min(max_, lowest_of(i) + width_of(i) / 2);
  }
  return max_;
}

}  // namespace kmi
