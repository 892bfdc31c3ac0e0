#include "mitm_proxy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "console.hpp"
#include "platform/os.hpp"
#include "protocol.hpp"
#include "utf8.hpp"

namespace kmi {
namespace {

using asio::ip::tcp;

constexpr std::string_view kResponseHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr std::string_view kBodyBeforeLine =
    R"({"status":"intercepted","proxy":"kelmarion_mitm","line":")";
constexpr std::string_view kBodyAfterLine = R"("})";
static_assert(kResponseHeader.size() == 102);
static_assert(kBodyBeforeLine.size() + kBodyAfterLine.size() == 59);

// Only the first read of a connection is looked at.
constexpr size_t kReceiveBufferSize = 4096;

constexpr int kListenBacklog = 128;

// How long the accept loop rests after a failed accept. The usual cause is
// running out of file descriptors; the listener then stays readable, so
// retrying at once would spin a core until a connection closes.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// GCC 12 sees Asio's coroutine frames allocated with aligned_alloc and
// released through the frame's own operator delete (which frees them
// correctly) and warns of a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Serves one accepted connection: one read, one answer, close. Every failure
// ends the connection quietly; the socket closes when the coroutine ends.
asio::awaitable<void> handle_connection(tcp::socket socket) {
  std::array<char, kReceiveBufferSize> buffer{};
  std::error_code error;
  const size_t n =
      co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
  if (error || n == 0) co_return;
  const std::string response = interception_response(std::string_view(buffer.data(), n));
  co_await asio::async_write(socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, error));
}

// Accepts for ever on the main thread's io_context. Each connection's socket
// belongs to `pool`, and its coroutine is started there without being waited for.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::thread_pool& pool) {
  asio::steady_timer retry_timer(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(pool);
    std::error_code error;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      retry_timer.expires_after(kAcceptRetryDelay);
      co_await retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    asio::co_spawn(pool, handle_connection(std::move(socket)), asio::detached);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::error_code open_listener(tcp::acceptor& acceptor, uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  return error;
}

}  // namespace

std::string interception_response(std::string_view first_read) {
  const std::string text = to_utf8_lossy(first_read);
  std::string_view line = text;
  const size_t line_feed = line.find('\n');
  if (line_feed != std::string_view::npos) {
    line = line.substr(0, line_feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string response;
  response.reserve(kResponseHeader.size() + kBodyBeforeLine.size() + line.size() + kBodyAfterLine.size());
  response += kResponseHeader;
  response += kBodyBeforeLine;
  append_json_escaped(response, line);
  response += kBodyAfterLine;
  return response;
}

Status run_mitm_proxy(uint16_t port) {
  print_banner();
  write_stdout("  [*] Starting Transparent Mitm Proxy on port " + std::to_string(port) + "...\n");

  const std::string address = "127.0.0.1:" + std::to_string(port);
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (const std::error_code error = open_listener(acceptor, port)) {
    write_stderr("[Kelmarion MCP Inspector] Mitm Proxy failed to bind on " + address + ": " +
                 os_error_text(error.value()) + "\n");
    return Status::success();
  }
  write_stdout("[Kelmarion MCP Inspector] Mitm Proxy listening on: http://" + address + "\n");

  asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  asio::co_spawn(io, accept_loop(acceptor, pool), asio::detached);
  // The accept loop never ends, so neither does this: the process is ended
  // from outside.
  io.run();
  return Status::success();
}

}  // namespace kmi
