#pragma once

// TLS toward an upstream server: the system's certificate store, plus a
// private CA when one is given, with the chain and the host name always
// verified. There is no way to turn verification off. Linux uses OpenSSL
// through Asio; the Windows half refuses (https:// upstreams are not
// supported there).
//
// A context is made once and shared by every connection, read-only. A stream
// belongs to one connection and is used from that connection's strand only.

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

namespace kmi {

struct TlsClientContext;

// The context for upstream connections; `ca_file` (may be empty) is trusted
// beside the system store. Null with `error` set when it cannot be made.
std::shared_ptr<TlsClientContext> make_tls_client_context(const std::string& ca_file, std::string& error);

class TlsClientStream {
 public:
  // Takes the connected `socket`; `host` is the name (or address) that the
  // certificate must carry, also sent as the server name.
  TlsClientStream(asio::ip::tcp::socket socket, TlsClientContext& context, const std::string& host);
  ~TlsClientStream();
  TlsClientStream(const TlsClientStream&) = delete;
  TlsClientStream& operator=(const TlsClientStream&) = delete;

  // The handshake. On failure `detail` says why (the verification's verdict
  // when the certificate was refused).
  asio::awaitable<std::error_code> handshake(std::string& detail);
  asio::awaitable<size_t> read_some(asio::mutable_buffer buffer, std::error_code& error);
  asio::awaitable<void> write(asio::const_buffer buffer, std::error_code& error);
  // Closes the socket at once; pending reads and writes end with an error.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kmi
