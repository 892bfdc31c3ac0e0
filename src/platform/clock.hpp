#pragma once

// Clocks: the UTC wall clock as RFC 3339 text, and a monotonic clock for
// measuring spans. Callable from any thread.

#include <chrono>
#include <cstdint>
#include <string>

namespace kmi {

// The current UTC time as RFC 3339 text with the offset written "+00:00" and
// the fraction of a second in 3, 6 or 9 digits as needed (none when zero),
// for example "2026-12-15T17:05:12.123+00:00".
std::string utc_timestamp_now();

// The same form for a given instant: seconds since the Unix epoch and the
// nanoseconds within that second.
std::string format_utc_timestamp(int64_t unix_seconds, uint32_t nanoseconds);

using MonotonicClock = std::chrono::steady_clock;

}  // namespace kmi
