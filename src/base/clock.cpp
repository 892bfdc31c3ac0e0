#include "base/clock.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace kmi {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// The proleptic Gregorian date of a day count since 1970-01-01 (Howard
// Hinnant's civil_from_days). Pure integer arithmetic: no time-zone state, no
// lock, unlike gmtime_r, since timestamps are taken for every recorded frame.
CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<uint64_t>(days - era * 146097);
  const uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Writes `value` as exactly `width` decimal digits, two at a time.
char* put_digits(char* out, uint64_t value, int width) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  int i = width;
  while (i >= 2) {
    const uint64_t pair = value % 100;
    value /= 100;
    out[--i] = kPairs[2 * pair + 1];
    out[--i] = kPairs[2 * pair];
  }
  if (i == 1) out[0] = static_cast<char>('0' + value % 10);
  return out + width;
}

// "YYYY-MM-DDTHH:MM:SS" for one second.
struct SecondText {
  bool valid = false;
  int64_t unix_seconds = 0;
  char text[32];
  size_t length = 0;
};

void format_second(int64_t unix_seconds, SecondText& second) {
  int64_t days = unix_seconds / 86400;
  int64_t second_of_day = unix_seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  char* out = second.text;
  if (date.year >= 0 && date.year <= 9999) {
    out = put_digits(out, static_cast<uint64_t>(date.year), 4);
  } else {
    out = fmt::format_to(out, "{:+05}", date.year);
  }
  *out++ = '-';
  out = put_digits(out, date.month, 2);
  *out++ = '-';
  out = put_digits(out, date.day, 2);
  *out++ = 'T';
  out = put_digits(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<uint64_t>(second_of_day % 60), 2);
  second.valid = true;
  second.unix_seconds = unix_seconds;
  second.length = static_cast<size_t>(out - second.text);
}

}  // namespace

namespace {

// Writes the timestamp of the instant into `buffer`, which holds at least 64
// bytes, and returns its length.
size_t write_utc_timestamp(int64_t unix_seconds, uint32_t nanoseconds, char* buffer,
                           bool nine_digits = false) {
  // Frames are stamped many times a second; the date and time of day are
  // worked out once per second and thread, and only the fraction each time.
  thread_local SecondText second;
  if (!second.valid || second.unix_seconds != unix_seconds) format_second(unix_seconds, second);

  std::copy_n(second.text, second.length, buffer);
  char* out = buffer + second.length;
  if (nine_digits) {
    *out++ = '.';
    out = put_digits(out, nanoseconds, 9);
  } else if (nanoseconds != 0) {
    *out++ = '.';
    if (nanoseconds % 1000000 == 0) {
      out = put_digits(out, nanoseconds / 1000000, 3);
    } else if (nanoseconds % 1000 == 0) {
      out = put_digits(out, nanoseconds / 1000, 6);
    } else {
      out = put_digits(out, nanoseconds, 9);
    }
  }
  for (const char c : {'+', '0', '0', ':', '0', '0'}) *out++ = c;
  return static_cast<size_t>(out - buffer);
}

}  // namespace

std::string format_utc_timestamp(int64_t unix_seconds, uint32_t nanoseconds) {
  char buffer[64];
  return std::string(buffer, write_utc_timestamp(unix_seconds, nanoseconds, buffer));
}

std::string format_utc_timestamp_nanoseconds(int64_t unix_seconds, uint32_t nanoseconds) {
  char buffer[64];
  return std::string(buffer, write_utc_timestamp(unix_seconds, nanoseconds, buffer, true));
}

std::string utc_timestamp_now() {
  std::string text;
  utc_timestamp_now(text);
  return text;
}

UtcInstant utc_instant_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UtcInstant{static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

void utc_timestamp_now(std::string& into) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char buffer[64];
  into.assign(buffer, write_utc_timestamp(now.tv_sec, static_cast<uint32_t>(now.tv_nsec), buffer));
}

void WallClockAnchor::set() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  monotonic_ = MonotonicClock::now();
  wall_ns_ = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void WallClockAnchor::stamp(MonotonicClock::time_point instant, std::string& into) const {
  const int64_t ns = wall_ns_ + std::chrono::duration_cast<std::chrono::nanoseconds>(instant - monotonic_).count();
  // Floor division, so that an instant before the epoch keeps its fraction
  // of a second positive.
  int64_t seconds = ns / 1000000000;
  int64_t fraction = ns % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  char buffer[64];
  into.assign(buffer, write_utc_timestamp(seconds, static_cast<uint32_t>(fraction), buffer));
}

std::string format_duration(std::chrono::nanoseconds span) {
  const uint64_t ns = span.count() > 0 ? static_cast<uint64_t>(span.count()) : 0;
  uint64_t divisor = 1;
  const char* unit = "ns";
  if (ns >= 1000000000) {
    divisor = 1000000000;
    unit = "s";
  } else if (ns >= 1000000) {
    divisor = 1000000;
    unit = "ms";
  } else if (ns >= 1000) {
    divisor = 1000;
    unit = "\u00B5s";
  }
  uint64_t whole = ns / divisor;
  // Two decimals, exactly: hundredths and what is left below them, compared
  // with half a hundredth in integers.
  const uint64_t scaled = ns % divisor * 100;
  uint64_t hundredths = scaled / divisor;
  const uint64_t rest = scaled % divisor;
  if (2 * rest > divisor || (2 * rest == divisor && hundredths % 2 == 1)) ++hundredths;
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  return fmt::format("{}.{:02}{}", whole, hundredths, unit);
}

std::optional<int64_t> parse_utc_nanoseconds(std::string_view ts) {
  const auto number = [&ts](size_t at, size_t length, int64_t& value) {
    if (at + length > ts.size()) return false;
    value = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return false;
      value = value * 10 + (ts[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) ||
      !number(11, 2, hour) || !number(14, 2, minute) || !number(17, 2, second)) {
    return std::nullopt;
  }
  if (ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':') {
    return std::nullopt;
  }
  const std::optional<int64_t> fraction = parse_utc_fraction(ts, 19);
  if (!fraction) return std::nullopt;
  // Fields out of range are no time. A 64-bit count of nanoseconds since
  // 1970 reaches into 2262, so from 1970 to 2261 neither the sum below nor
  // the span between two times can overflow.
  if (year < 1970 || year > 2261 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(year, month, day);
  return ((days * 24 + hour) * 60 + minute) * 60 * 1'000'000'000 + second * 1'000'000'000 +
         *fraction;
}

std::optional<int64_t> parse_utc_fraction(std::string_view ts, size_t at) {
  int64_t fraction = 0;
  if (at < ts.size() && ts[at] == '.') {
    int64_t scale = 100'000'000;
    for (++at; at < ts.size() && ts[at] >= '0' && ts[at] <= '9'; ++at) {
      fraction += (ts[at] - '0') * scale;
      scale /= 10;
    }
  }
  const std::string_view zone = ts.substr(std::min(at, ts.size()));
  if (zone != "+00:00" && zone != "Z") return std::nullopt;
  return fraction;
}

}  // namespace kmi
