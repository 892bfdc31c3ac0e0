#include "platform/listener.hpp"

#include <winsock2.h>

namespace kmi {

std::error_code claim_listening_address(asio::ip::tcp::acceptor& acceptor) {
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  std::error_code error;
  acceptor.set_option(exclusive_address_use(true), error);
  return error;
}

unsigned listener_acceptors(unsigned) { return 1; }

std::error_code duplicate_listener(asio::ip::tcp::acceptor&, asio::ip::tcp::acceptor&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

}  // namespace kmi
