#pragma once

// Opens an Asio acceptor on 127.0.0.1 with each system's address rule: a
// restart may bind while the last run's connections linger, yet a second
// listener never shares the port, so a second instance fails with "Address
// already in use". Called on one thread before serving.
//
// Where the system allows it, further acceptors in other io_contexts share
// the one listening socket, so that each worker accepts the connections it
// serves itself instead of having them handed over from another thread.

#include <cstdint>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace kmi {

// Binds `acceptor` (not yet open) to 127.0.0.1:`port` (0: the system's
// choice) and listens with `backlog`. On success sets `bound_port`.
std::error_code open_loopback_acceptor(asio::ip::tcp::acceptor& acceptor, uint16_t port, int backlog,
                                       uint16_t& bound_port);

// Makes `copy` (not yet open, usually of another io_context) a second
// acceptor of `listener`'s listening socket: each takes the next pending
// connection when its context runs an accept. Returns
// asio::error::operation_not_supported on Windows, where a socket serves one
// completion port only; the caller then accepts on `listener` alone.
std::error_code share_loopback_acceptor(asio::ip::tcp::acceptor& listener, asio::ip::tcp::acceptor& copy);

}  // namespace kmi
