#pragma once

// gmock matchers for the texts the program forms the same way everywhere:
// RFC 3339 time stamps, upper-case version-4 UUIDs and the plain banner.
// Written out here, independently of the code that forms them.

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace kmi::testing {

// "2026-12-15T17:05:12.123+00:00": UTC, the offset written "+00:00", the
// fraction of a second in 3, 6 or 9 digits or none.
inline constexpr char kUtcTimestampPattern[] =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";

// "1B4E28BA-2FA1-41D2-883F-0016D3CCA427": hyphens at 8, 13, 18 and 23,
// version 4, variant 10xx (8, 9, A or B), upper-case hexadecimal digits.
inline constexpr char kUpperUuidPattern[] =
    "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";

// Compiled once: the UUID check runs tens of thousands of times in one test.
inline const std::regex& utc_timestamp_regex() {
  static const std::regex pattern(kUtcTimestampPattern);
  return pattern;
}

inline const std::regex& upper_uuid_regex() {
  static const std::regex pattern(kUpperUuidPattern);
  return pattern;
}

MATCHER(IsUtcTimestamp, "is an RFC 3339 UTC time stamp") {
  return std::regex_match(std::string(arg), utc_timestamp_regex());
}

MATCHER(IsUpperUuid, "is an upper-case version-4 UUID") {
  return std::regex_match(std::string(arg), upper_uuid_regex());
}

// `prefix` followed by an upper-case version-4 UUID, as in "CALL-…".
MATCHER_P(IsUuidAfter, prefix, std::string("is \"") + prefix + "\" and an upper-case version-4 UUID") {
  return std::regex_match(std::string(arg), std::regex(std::string(prefix) + kUpperUuidPattern));
}

// The four banner lines as written with colours off.
inline std::string plain_banner() {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "═";
  return rule + "\n" +
         "       ⚡ TORVENDAL KELMARION MCP INSPECTOR & AI AGENT PROTOCOL DEBUGGER        \n" +
         "          Sub-Millisecond Native Engine | Zero-Cloud | Real-Time Mitm Sniffer    \n" + rule +
         "\n";
}

MATCHER(StartsWithPlainBanner, "starts with the banner written with colours off") {
  return std::string(arg).starts_with(plain_banner());
}

}  // namespace kmi::testing
