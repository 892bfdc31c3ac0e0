#pragma once

// The texts `replay` takes on its command line: durations ("500ms", "10s",
// "2m"), rates and speeds (positive decimal numbers), session counts. Pure
// functions, callable from any thread; each returns nothing for a text it
// does not accept.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kmi {

// Milliseconds of "<digits>ms", "<digits>s" or "<digits>m" (a decimal
// fraction allowed before "s" and "m", as in "1.5s"); more than zero and at
// most a day.
std::optional<uint64_t> parse_duration_ms(std::string_view text);

// A decimal number above zero and at most `max`, such as "200" or "0.5".
std::optional<double> parse_positive_number(std::string_view text, double max);

}  // namespace kmi
