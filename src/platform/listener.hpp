#pragma once

// The operating-system side of a TCP listening socket shared by several
// threads, each with its own acceptor (and its own Asio event loop): how the
// listening address is claimed, and how the socket is duplicated. Callable
// from any thread.

#include <system_error>

#include <asio/ip/tcp.hpp>

namespace kmi {

// Sets the address rule on `acceptor`, open and not yet bound, so that a
// restart can bind while the last run's connections linger, yet a second
// listener never shares the port: SO_REUSEADDR on POSIX; SO_EXCLUSIVEADDRUSE
// on Windows, where SO_REUSEADDR would let another socket take the port too.
std::error_code claim_listening_address(asio::ip::tcp::acceptor& acceptor);

// How many acceptors, each on its own event loop, may serve one listening
// socket: `wanted` on POSIX; 1 on Windows, where a socket belongs to one
// completion port (one event loop) for good.
unsigned listener_acceptors(unsigned wanted);

// Opens `copy` (on its own event loop) on a duplicate of `listener`'s socket,
// closed on exec. Only while listener_acceptors() allows more than one.
std::error_code duplicate_listener(asio::ip::tcp::acceptor& listener,
                                   asio::ip::tcp::acceptor& copy);

}  // namespace kmi
