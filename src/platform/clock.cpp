/*
 * Formats an instant as UTC text, with utc_timestamp_now passing the realtime clock's reading
 * through the same formatter.
 */
#include "platform/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kmi {

std::string format_utc_timestamp(int64_t unix_seconds, uint32_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanoseconds != 0) {
    // The shortest width that loses no digits wins: 120000000 gives .120, 123456000 gives .123456
    // and 5 gives .000000005.
    if (nanoseconds % 1000000 == 0) {
      text += fmt::format(".{:03}", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
      text += fmt::format(".{:06}", nanoseconds / 1000);
    } else {
      text += fmt::format(".{:09}", nanoseconds);
    }
  }
  text += "+00:00";
  return text;
}

std::string utc_timestamp_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return format_utc_timestamp(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

}  // namespace kmi
