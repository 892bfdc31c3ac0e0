#pragma once

// What the interception proxy reads from a connection and what it answers,
// without any socket: when the bytes received so far hold the request line,
// and the whole answer for them. Pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kmi {

// The most the proxy reads while waiting for the request line. Anything
// after it is never looked at.
constexpr size_t kMaxRequestBytes = 4096;

// True when `received` (the bytes read so far, at most kMaxRequestBytes)
// needs no more reading: it holds a line feed or has reached the limit.
bool request_line_complete(std::string_view received);

// The whole answer to a connection that sent `received`: the header block
// and the JSON body echoing the request line (the text up to the first line
// feed, without one carriage return before it, with invalid UTF-8 replaced by
// U+FFFD). For any bytes the body is one valid JSON object.
std::string interception_response(std::string_view received);

}  // namespace kmi
