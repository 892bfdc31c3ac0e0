#pragma once

// Opens an Asio acceptor on 127.0.0.1 with each system's address rule: a
// restart may bind while the last run's connections linger, yet a second
// listener never shares the port, so a second instance fails with "Address
// already in use". Called on one thread before serving.

#include <cstdint>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace kmi {

// Binds `acceptor` (not yet open) to 127.0.0.1:`port` (0: the system's
// choice) and listens with `backlog`. On success sets `bound_port`.
std::error_code open_loopback_acceptor(asio::ip::tcp::acceptor& acceptor, uint16_t port, int backlog,
                                       uint16_t& bound_port);

}  // namespace kmi
