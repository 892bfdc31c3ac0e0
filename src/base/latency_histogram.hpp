#pragma once

// A latency histogram in constant memory, in the manner of HdrHistogram:
// values (nanoseconds) fall into buckets whose width grows with the value,
// 64 to 128 of them per power of two, so that any quantile read back is
// within 1/64 (1.6%) of a value recorded, from 1 ns to centuries, in a fixed
// array of counters. Belongs to one thread at a time.

#include <array>
#include <cstdint>

namespace kmi {

class LatencyHistogram {
 public:
  void record(uint64_t value_ns);
  // Adds the counts of `other`.
  void merge(const LatencyHistogram& other);

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value at quantile `q` (0 to 1): the middle of the bucket that holds
  // it, never above the largest value recorded; 0 when nothing was.
  uint64_t quantile(double q) const;

 private:
  static constexpr int kSubBits = 7;  // 128 values exactly, then 64 buckets per power of two
  static constexpr int kBuckets = (64 - kSubBits + 1) * 64 + 64;
  static int bucket_of(uint64_t value);
  static uint64_t lowest_of(int bucket);
  static uint64_t width_of(int bucket);

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace kmi
