#include "platform/listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kmi {

std::error_code claim_listening_address(asio::ip::tcp::acceptor& acceptor) {
  std::error_code error;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  return error;
}

unsigned listener_acceptors(unsigned wanted) { return wanted; }

std::error_code duplicate_listener(asio::ip::tcp::acceptor& listener,
                                   asio::ip::tcp::acceptor& copy) {
  const int duplicate = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return std::error_code(errno, std::system_category());
  std::error_code error;
  copy.assign(asio::ip::tcp::v4(), duplicate, error);
  if (error) ::close(duplicate);
  return error;
}

}  // namespace kmi
