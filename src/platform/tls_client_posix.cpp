/*
 * Runs TLS over a connected TCP socket through Asio's OpenSSL stream. The shared context holds the
 * trust roots and the verify mode; the stream's constructor adds what differs per connection, so
 * the checks are in place before the handshake. The handshake must succeed before the first read
 * or write.
 */
#include "platform/tls_client.hpp"

#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kmi {

struct TlsClientContext {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
};

std::shared_ptr<TlsClientContext> make_tls_client_context(const std::string& ca_file, std::string& error) {
  auto context = std::make_shared<TlsClientContext>();
  std::error_code ec;
  context->ssl.set_default_verify_paths(ec);
  if (ec) {
    error = "cannot load the system's certificate store: " + ec.message();
    return nullptr;
  }
  if (!ca_file.empty()) {
    context->ssl.load_verify_file(ca_file, ec);
    if (ec) {
      error = "cannot load the CA file '" + ca_file + "': " + ec.message();
      return nullptr;
    }
  }
  // Without this mode an OpenSSL client finishes the handshake even when the chain fails to
  // verify.
  context->ssl.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

struct TlsClientStream::Impl {
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  Impl(asio::ip::tcp::socket socket, TlsClientContext& context) : stream(std::move(socket), context.ssl) {}
};

TlsClientStream::TlsClientStream(asio::ip::tcp::socket socket, TlsClientContext& context, const std::string& host)
    : impl_(std::make_unique<Impl>(std::move(socket), context)) {
  SSL* ssl = impl_->stream.native_handle();
  // The server name goes out for names only; an address is checked as one.
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
  // Called per certificate in the chain; the host is compared only at the server's own.
  impl_->stream.set_verify_callback(asio::ssl::host_name_verification(host));
}

TlsClientStream::~TlsClientStream() = default;

asio::awaitable<std::error_code> TlsClientStream::handshake(std::string& detail) {
  std::error_code error;
  co_await impl_->stream.async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    // A refused certificate is named by the verification's verdict, which
    // says more than the handshake's error.
    const long verdict = SSL_get_verify_result(impl_->stream.native_handle());
    // Stays X509_V_OK when something else failed, such as a reset connection.
    if (verdict != X509_V_OK) {
      detail = "certificate verify failed: ";
      detail += X509_verify_cert_error_string(verdict);
    } else {
      detail = error.message();
    }
  }
  co_return error;
}

asio::awaitable<size_t> TlsClientStream::read_some(asio::mutable_buffer buffer, std::error_code& error) {
  // May yield fewer bytes than the buffer holds; the end of input arrives as an error.
  co_return co_await impl_->stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
}

asio::awaitable<void> TlsClientStream::write(asio::const_buffer buffer, std::error_code& error) {
  // Repeats partial writes until the whole buffer is out, so its memory must last until then.
  co_await asio::async_write(impl_->stream, buffer, asio::redirect_error(asio::use_awaitable, error));
}

void TlsClientStream::close() {
  std::error_code ignored;
  // Sends no TLS close_notify, which could mean waiting for the peer.
  impl_->stream.lowest_layer().close(ignored);
}

}  // namespace kmi
