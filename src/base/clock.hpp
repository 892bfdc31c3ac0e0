#pragma once

// Clocks: the UTC wall clock as RFC 3339 text, a monotonic clock for
// measuring spans, and the text of a measured span. Callable from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kmi {

// The longest text format_utc_timestamp writes for years 0 to 9999:
// "2026-12-15T17:05:12.123456789+00:00".
inline constexpr size_t kMaxTimestampLength = 35;

// The current UTC time as RFC 3339 text with the offset written "+00:00" and
// the fraction of a second in 3, 6 or 9 digits as needed (none when zero),
// for example "2026-12-15T17:05:12.123+00:00".
std::string utc_timestamp_now();

// The same text written into `into`, replacing its contents and reusing its
// storage, for callers that stamp many frames in a loop.
void utc_timestamp_now(std::string& into);

// An instant of the UTC clock: seconds since the Unix epoch and the
// nanoseconds within that second, for a caller that writes its text later;
// format_utc_timestamp then writes what utc_timestamp_now would have.
struct UtcInstant {
  int64_t unix_seconds = 0;
  uint32_t nanoseconds = 0;
};
UtcInstant utc_instant_now();

// The same form for a given instant: seconds since the Unix epoch and the
// nanoseconds within that second (below 1,000,000,000). Years outside 0 to
// 9999 are written with a sign and at least four digits.
std::string format_utc_timestamp(int64_t unix_seconds, uint32_t nanoseconds);

// The same with the fraction always in nine digits ("...:12.000000000+00:00"),
// so that every text of the same year range has the same width.
std::string format_utc_timestamp_nanoseconds(int64_t unix_seconds, uint32_t nanoseconds);

// Nanoseconds since the epoch of a time written
// "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00" (or "Z"), the form records are
// written in, for the years 1970 to 2261 (where the count and any span
// between two of them fit in 64 bits); nothing for anything else.
std::optional<int64_t> parse_utc_nanoseconds(std::string_view ts);

// The part of such a time from `at`, just after the seconds: the
// nanoseconds of its fraction ("." and digits; none when absent), when what
// follows is the offset "+00:00" or "Z"; nothing otherwise.
std::optional<int64_t> parse_utc_fraction(std::string_view ts, size_t at);

using MonotonicClock = std::chrono::steady_clock;

// The wall clock placed by the monotonic clock, for stamping many frames in
// a loop that reads the monotonic clock anyway: the wall clock is read once,
// at set(), and an instant after is placed by the monotonic time passed
// since. A step of the wall clock in between shows from the next set() on.
// Used by one thread at a time.
class WallClockAnchor {
 public:
  // Reads both clocks.
  void set();

  // The text utc_timestamp_now would have written at `instant`, written
  // into `into` in the same way.
  void stamp(MonotonicClock::time_point instant, std::string& into) const;

 private:
  MonotonicClock::time_point monotonic_{};
  int64_t wall_ns_ = 0;  // nanoseconds since the Unix epoch at monotonic_
};

// A span as a person reads it: the number in the largest of the units s, ms,
// µs and ns in which it is at least 1 (ns for zero), with exactly two digits
// after the point, rounded to nearest with ties to even, followed directly by
// the unit; for example "12.34ms" or "870.00ns". A negative span counts as
// zero. "µ" is the micro sign, U+00B5.
std::string format_duration(std::chrono::nanoseconds span);

}  // namespace kmi
