#pragma once

// The JSON bodies of the answers the forwarding proxy gives of its own (a
// refused request, a gateway that failed), and the cause its record keeps
// of one. Pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace kmi {

// {"error":ERROR}, with ERROR written as a JSON string (quotes and
// backslashes escaped, control characters as spaces).
std::string own_answer_body(std::string_view error);

// {"error":"bad gateway","cause":CAUSE}, CAUSE written as above.
std::string bad_gateway_body(std::string_view cause);

// The cause an answer of the proxy's own gives: its "cause", else its
// "error", else the body itself.
std::string own_answer_cause(std::string_view json_body);

}  // namespace kmi
