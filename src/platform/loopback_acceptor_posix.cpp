#include "platform/loopback_acceptor.hpp"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kmi {

std::error_code open_loopback_acceptor(asio::ip::tcp::acceptor& acceptor, uint16_t port, int backlog,
                                       uint16_t& bound_port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // SO_REUSEADDR on Linux lets a restart bind past TIME_WAIT connections but
  // never lets two listeners share a port.
  if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  // Accepted connections inherit the option from the listening socket, so
  // none needs a call of its own.
  if (!error) acceptor.set_option(asio::ip::tcp::no_delay(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(backlog, error);
  if (!error) {
    // A connection is handed over once its request's bytes are there, so its
    // first read does not find it empty and wait. One that stays silent is
    // still handed over after about a second (then the request deadline
    // applies); only a proxy that must speak first would need otherwise.
    const int seconds = 1;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
  if (!error) bound_port = acceptor.local_endpoint(error).port();
  return error;
}

std::error_code share_loopback_acceptor(asio::ip::tcp::acceptor& listener, asio::ip::tcp::acceptor& copy) {
  // A descriptor of its own, so that each acceptor closes only its own.
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code error;
  copy.assign(asio::ip::tcp::v4(), fd, error);
  if (error) ::close(fd);
  return error;
}

void prepare_accepted_socket(asio::ip::tcp::socket&) {}

bool idle_connection_usable(asio::ip::tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace kmi
