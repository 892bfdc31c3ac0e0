#pragma once

// Percentiles of a list of latencies. Pure; callable from any thread.

#include <array>
#include <cstdint>
#include <vector>

namespace kmi {

// The p50, p95, p99 and maximum of `values` (not empty) by nearest rank: the
// smallest value with at least p% of them at or below it. Selects rather
// than sorts, in increasing rank, so each selection works on what is left
// above the one before; `values` ends up partly ordered.
std::array<uint64_t, 4> percentiles(std::vector<uint64_t>& values);

}  // namespace kmi
