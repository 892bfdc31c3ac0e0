/*
 * Provides the Windows side of the TLS client as operations that fail: creating a context gives
 * null and a message, while handshake, read and write report operation_not_supported without
 * touching the socket the stream holds.
 */
#include "platform/tls_client.hpp"

namespace kmi {

// Windows has no TLS toward an upstream yet: https:// is refused before the
// proxy starts, so no stream is ever made.
struct TlsClientContext {};

std::shared_ptr<TlsClientContext> make_tls_client_context(const std::string&, std::string& error) {
  error = "https:// upstreams are not supported on Windows; use an http:// upstream";
  // The stream constructor takes the context by reference, so callers must check for null before
  // dereferencing this.
  return nullptr;
}

struct TlsClientStream::Impl {
  asio::ip::tcp::socket socket;
};

TlsClientStream::TlsClientStream(asio::ip::tcp::socket socket, TlsClientContext&, const std::string&)
    : impl_(std::make_unique<Impl>(Impl{std::move(socket)})) {}

TlsClientStream::~TlsClientStream() = default;

asio::awaitable<std::error_code> TlsClientStream::handshake(std::string& detail) {
  detail = "TLS is not supported on Windows";
  co_return std::make_error_code(std::errc::operation_not_supported);
}

asio::awaitable<size_t> TlsClientStream::read_some(asio::mutable_buffer, std::error_code& error) {
  error = std::make_error_code(std::errc::operation_not_supported);
  // The zero count comes with error set, so it does not mean end of stream.
  co_return 0;
}

asio::awaitable<void> TlsClientStream::write(asio::const_buffer, std::error_code& error) {
  error = std::make_error_code(std::errc::operation_not_supported);
  co_return;
}

void TlsClientStream::close() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, and the result is dropped.
  impl_->socket.close(ignored);
}

}  // namespace kmi
