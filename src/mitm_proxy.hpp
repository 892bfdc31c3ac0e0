#pragma once

// The interception proxy: an HTTP listener on 127.0.0.1 that answers every
// connection with one fixed response echoing the first line it received.
//
// Each connection is read once (at most 4096 bytes), answered with
// "HTTP/1.1 200 OK" and a JSON body naming the first line of those bytes, and
// closed. Nothing is forwarded and nothing is printed per connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "status.hpp"

namespace kmi {

// Serves until the process is ended from outside. Returns (with success) only
// after reporting on standard error that the port could not be bound. Called
// on the main thread, which then runs the accept loop; connections are served
// on a pool with one thread per logical processor.
Status run_mitm_proxy(uint16_t port);

// The whole answer to a connection whose first read returned `first_read`:
// the header block and the JSON body echoing the request line (the text up to
// the first line feed, without one carriage return before it, with invalid
// UTF-8 replaced by U+FFFD). Pure; callable from any thread.
std::string interception_response(std::string_view first_read);

}  // namespace kmi
