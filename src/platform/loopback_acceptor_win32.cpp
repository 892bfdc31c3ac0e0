#include "platform/loopback_acceptor.hpp"

namespace kmi {

std::error_code open_loopback_acceptor(asio::ip::tcp::acceptor& acceptor, uint16_t port, int backlog,
                                       uint16_t& bound_port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // SO_REUSEADDR on Windows would let another process steal the port;
  // SO_EXCLUSIVEADDRUSE keeps it ours.
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(exclusive_address_use(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(backlog, error);
  if (!error) bound_port = acceptor.local_endpoint(error).port();
  return error;
}

std::error_code share_loopback_acceptor(asio::ip::tcp::acceptor&, asio::ip::tcp::acceptor&) {
  return asio::error::operation_not_supported;
}

void prepare_accepted_socket(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

bool idle_connection_usable(asio::ip::tcp::socket& socket) {
  // A zero-timeout poll: readable means bytes came or the peer closed.
  WSAPOLLFD entry{};
  entry.fd = socket.native_handle();
  entry.events = POLLRDNORM;
  const int ready = ::WSAPoll(&entry, 1, 0);
  return ready == 0;
}

}  // namespace kmi
