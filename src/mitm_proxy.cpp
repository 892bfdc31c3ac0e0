#include "mitm_proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "console.hpp"
#include "platform/listener.hpp"
#include "platform/os.hpp"
#include "proxy_request.hpp"

namespace kmi {
namespace {

using asio::ip::tcp;
using Milliseconds = std::chrono::milliseconds;

constexpr int kListenBacklog = 128;

// How long a client has to send its request line. Like a web server's header
// timeout, it bounds how long an idle client can hold a descriptor, so that
// idle clients cannot keep new ones waiting for longer than this.
constexpr Milliseconds kRequestDeadline{10'000};

// After the answer: how long, and how much, the proxy keeps reading and
// dropping what the client still sends. Closing a socket with unread bytes
// makes the system send a reset, which may destroy the answer in flight.
constexpr Milliseconds kDrainTime{1'000};
constexpr size_t kMaxDrainBytes = 64 * 1024;

// How long writing the answer may take. It is at most about 25 KB, which the
// system takes at once unless the client has stopped reading.
constexpr Milliseconds kAnswerTime{10'000};

// How long a worker rests after a failed accept. The usual cause is running
// out of file descriptors; the listener then stays readable, so retrying at
// once would spin a core until a connection closes.
constexpr Milliseconds kAcceptRetryDelay{50};

// The deadline for the request line: kRequestDeadline, unless the test hook
// KMI_TEST_PROXY_DEADLINE_MS names a positive number of milliseconds.
Milliseconds request_deadline() {
  const char* text = std::getenv("KMI_TEST_PROXY_DEADLINE_MS");
  if (text == nullptr) return kRequestDeadline;
  const std::string_view digits(text);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value <= 0) return kRequestDeadline;
  return Milliseconds(value);
}

// One accepted connection and everything it needs until it closes. Owned by
// the handlers of its pending operations through shared pointers, so it goes
// away (closing the socket) when the last of them has run. Touched only by
// the worker thread that accepted it.
struct Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)), timer(socket.get_executor()) {}

  tcp::socket socket;
  // Bounds the current stage: the request deadline while reading, the
  // answer time while writing, then the drain time.
  asio::steady_timer timer;
  // Counts the stages, so that a timer expiry already queued when the next
  // stage began is recognised as stale and ignored.
  int stage = 0;
  bool deadline_passed = false;
  std::array<char, kMaxRequestBytes> request{};
  size_t received = 0;
  std::string response;
  size_t discarded = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

void read_request(const ConnectionPtr& c);
void answer(const ConnectionPtr& c);
void drain(const ConnectionPtr& c);

// Starts a new stage limited to `limit`. When the limit passes, whatever the
// connection is waiting for is cancelled and `deadline_passed` tells its
// handler why. Every step checks `deadline_passed` before it starts another
// operation, since an expiry may come between two operations and cancel none.
void start_stage(const ConnectionPtr& c, Milliseconds limit) {
  const int stage = ++c->stage;
  c->deadline_passed = false;
  c->timer.expires_after(limit);
  c->timer.async_wait([c, stage](const std::error_code& error) {
    if (error || c->stage != stage) return;
    c->deadline_passed = true;
    std::error_code ignored;
    c->socket.cancel(ignored);
  });
}

// Ends the connection: the socket closes once the last handler holding it
// has run, which the cancelled timer's handler does soon.
void finish(const ConnectionPtr& c) {
  ++c->stage;
  c->timer.cancel();
}

void serve(tcp::socket socket, Milliseconds deadline) {
  auto c = std::make_shared<Connection>(std::move(socket));
  start_stage(c, deadline);
  read_request(c);
}

// After the end of input or the deadline: the bytes that came are answered as
// they stand; a client that sent nothing gets no answer.
void answer_what_came(const ConnectionPtr& c) {
  if (c->received > 0) return answer(c);
  finish(c);
}

// Reads until the request line is complete, the client stops sending, or the
// deadline passes.
void read_request(const ConnectionPtr& c) {
  if (c->deadline_passed) return answer_what_came(c);
  auto space = asio::buffer(c->request.data() + c->received, c->request.size() - c->received);
  c->socket.async_read_some(space, [c](const std::error_code& error, size_t n) {
    c->received += n;
    if (!error) {
      if (request_line_complete(std::string_view(c->request.data(), c->received))) return answer(c);
      return read_request(c);
    }
    if (error == asio::error::eof || c->deadline_passed) return answer_what_came(c);
    finish(c);
  });
}

// Writes the whole answer, within a limit of its own so that a client that
// never reads cannot hold the connection, then closes cleanly.
void answer(const ConnectionPtr& c) {
  c->response = interception_response(std::string_view(c->request.data(), c->received));
  start_stage(c, kAnswerTime);
  asio::async_write(c->socket, asio::buffer(c->response), [c](const std::error_code& error, size_t) {
    if (error) return finish(c);
    std::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    start_stage(c, kDrainTime);
    drain(c);
  });
}

// Reads and drops what the client still sends until it closes, the drain time
// passes or kMaxDrainBytes have been dropped.
void drain(const ConnectionPtr& c) {
  if (c->deadline_passed) return finish(c);
  c->socket.async_read_some(asio::buffer(c->request), [c](const std::error_code& error, size_t n) {
    c->discarded += n;
    if (!error && c->discarded < kMaxDrainBytes) return drain(c);
    finish(c);
  });
}

// One thread's share of the proxy: its own event loop and its own acceptor
// on the listening socket or a duplicate of it. Whatever it accepts it serves
// itself, so a connection never moves to another thread.
struct Worker {
  explicit Worker(Milliseconds request_deadline)
      : io(1), acceptor(io), retry_timer(io), deadline(request_deadline) {}

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  Milliseconds deadline;
};

void accept_next(Worker& w) {
  w.acceptor.async_accept([&w](const std::error_code& error, tcp::socket socket) {
    if (!error) {
      serve(std::move(socket), w.deadline);
      return accept_next(w);
    }
    w.retry_timer.expires_after(kAcceptRetryDelay);
    w.retry_timer.async_wait([&w](const std::error_code&) { accept_next(w); });
  });
}

std::error_code open_listener(tcp::acceptor& acceptor, uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) error = claim_listening_address(acceptor);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  return error;
}

}  // namespace

Status run_mitm_proxy(uint16_t port) {
  print_banner();
  write_stdout("  [*] Starting Transparent Mitm Proxy on port " + std::to_string(port) + "...\n");

  const std::string address = "127.0.0.1:" + std::to_string(port);
  const Milliseconds deadline = request_deadline();
  // The first worker's acceptor is the listening socket itself: a socket
  // stays with the event loop it was opened on.
  std::vector<std::unique_ptr<Worker>> workers;
  workers.push_back(std::make_unique<Worker>(deadline));
  tcp::acceptor& listener = workers[0]->acceptor;
  std::error_code error = open_listener(listener, port);
  // With port 0 the system picks the port; the listening line shows that one.
  uint16_t bound_port = 0;
  if (!error) bound_port = listener.local_endpoint(error).port();
  if (error) {
    write_stderr("[Kelmarion MCP Inspector] Mitm Proxy failed to bind on " + address + ": " +
                 os_error_text(error.value()) + "\n");
    return Status::success();
  }

  // Every other worker gets its own duplicate of the listening socket, so
  // that each acceptor owns (and may close) its descriptor. All of them refer
  // to the one socket bound above: no second socket is bound, so a second
  // instance on the same port still fails to bind.
  const unsigned count = listener_acceptors(std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < count; ++i) {
    auto worker = std::make_unique<Worker>(deadline);
    if (duplicate_listener(listener, worker->acceptor)) break;  // serve with the workers there are
    workers.push_back(std::move(worker));
  }
  write_stdout("[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:" +
               std::to_string(bound_port) + "\n");

  for (auto& w : workers) accept_next(*w);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers.size(); ++i) threads.emplace_back([&w = *workers[i]] { w.io.run(); });
  // The accept loops never end, so neither does this: the process is ended
  // from outside.
  workers[0]->io.run();
  for (std::thread& t : threads) t.join();
  return Status::success();
}

}  // namespace kmi
