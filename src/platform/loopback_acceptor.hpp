#pragma once

// Opens an Asio acceptor on 127.0.0.1 with each system's address rule: a
// restart may bind while the last run's connections linger, yet a second
// listener never shares the port, so a second instance fails with "Address
// already in use". Called on one thread before serving.
//
// Where the system allows it, further acceptors in other io_contexts share
// the one listening socket, so that each worker accepts the connections it
// serves itself instead of having them handed over from another thread.
//
// The listening socket is set up so that accepted connections cost few
// system calls: on Linux they inherit TCP_NODELAY from it, and accept
// returns a connection only once its first bytes have arrived (clients
// speak first in HTTP), so the first read finds the request waiting.
// prepare_accepted_socket does what the system leaves to each connection.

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

// Gives a connection accepted from such an acceptor TCP_NODELAY where it
// does not inherit it (a no-op on Linux). Called on the thread that owns
// the socket.
void prepare_accepted_socket(asio::ip::tcp::socket& socket);

// Whether an idle connection, open in either blocking mode, can still carry
// a request: nothing has arrived on it and its peer has not closed it.
// Looks without waiting and without changing the socket's mode.
bool idle_connection_usable(asio::ip::tcp::socket& socket);

}  // namespace kmi
