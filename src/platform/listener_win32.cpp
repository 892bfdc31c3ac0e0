// The responder on Windows: one Asio event loop on the calling thread. A
// socket belongs to one completion port for good, so one loop serves all
// connections. Windows has no small per-process limit on sockets, so the
// eviction under descriptor pressure is left to the POSIX half; a failed
// accept still rests for accept_retry_delay.

#include "platform/listener.hpp"
#include "platform/os.hpp"

#include <winsock2.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace kmi {

using asio::ip::tcp;
using Milliseconds = std::chrono::milliseconds;

struct Responder {
  Responder() : io(1), acceptor(io), retry_timer(io) {}

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  ResponderRules rules;
};

void ResponderDeleter::operator()(Responder* responder) const { delete responder; }

namespace {

// One accepted connection, owned by the handlers of its pending operations
// through shared pointers, so it goes away (closing the socket) when the last
// of them has run.
struct Connection {
  Connection(tcp::socket accepted, const ResponderRules& r)
      : socket(std::move(accepted)), timer(socket.get_executor()), rules(r), request(r.max_request_bytes) {}

  tcp::socket socket;
  // Bounds the current stage: the request deadline while reading, the
  // answer time while writing, then the drain time.
  asio::steady_timer timer;
  const ResponderRules& rules;
  // Counts the stages, so that a timer expiry already queued when the next
  // stage began is recognised as stale and ignored.
  int stage = 0;
  bool deadline_passed = false;
  std::vector<char> request;
  size_t received = 0;
  std::string answer;
  size_t discarded = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

void read_request(const ConnectionPtr& c);
void answer(const ConnectionPtr& c);
void drain(const ConnectionPtr& c);

// Starts a new stage limited to `limit`. When the limit passes, whatever the
// connection is waiting for is cancelled and `deadline_passed` tells its
// handler why.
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

void finish(const ConnectionPtr& c) {
  ++c->stage;
  c->timer.cancel();
}

void answer_what_came(const ConnectionPtr& c) {
  if (c->received > 0) return answer(c);
  finish(c);
}

void read_request(const ConnectionPtr& c) {
  if (c->deadline_passed) return answer_what_came(c);
  auto space = asio::buffer(c->request.data() + c->received, c->request.size() - c->received);
  c->socket.async_read_some(space, [c](const std::error_code& error, size_t n) {
    c->received += n;
    if (!error) {
      if (c->received == c->request.size() ||
          c->rules.request_complete(std::string_view(c->request.data(), c->received)))
        return answer(c);
      return read_request(c);
    }
    if (error == asio::error::eof || c->deadline_passed) return answer_what_came(c);
    finish(c);
  });
}

void answer(const ConnectionPtr& c) {
  c->answer = c->rules.answer(std::string_view(c->request.data(), c->received));
  start_stage(c, c->rules.answer_time);
  asio::async_write(c->socket, asio::buffer(c->answer), [c](const std::error_code& error, size_t) {
    if (error) return finish(c);
    std::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    start_stage(c, c->rules.drain_time);
    drain(c);
  });
}

void drain(const ConnectionPtr& c) {
  if (c->deadline_passed) return finish(c);
  c->socket.async_read_some(asio::buffer(c->request), [c](const std::error_code& error, size_t n) {
    c->discarded += n;
    if (!error && c->discarded < c->rules.max_drain_bytes) return drain(c);
    finish(c);
  });
}

void accept_next(Responder& r) {
  r.acceptor.async_accept([&r](const std::error_code& error, tcp::socket socket) {
    if (!error) {
      auto c = std::make_shared<Connection>(std::move(socket), r.rules);
      start_stage(c, r.rules.request_deadline);
      read_request(c);
      return accept_next(r);
    }
    r.retry_timer.expires_after(r.rules.accept_retry_delay);
    r.retry_timer.async_wait([&r](const std::error_code&) { accept_next(r); });
  });
}

}  // namespace

Status open_responder(uint16_t port, const ResponderRules& rules, ResponderPtr& responder,
                      uint16_t& bound_port) {
  ResponderPtr opened(new Responder);
  opened->rules = rules;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let another socket
  // take the port too.
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  std::error_code error;
  opened->acceptor.open(endpoint.protocol(), error);
  if (!error) opened->acceptor.set_option(exclusive_address_use(true), error);
  if (!error) opened->acceptor.bind(endpoint, error);
  if (!error) opened->acceptor.listen(rules.backlog, error);
  if (!error) bound_port = opened->acceptor.local_endpoint(error).port();
  if (error) return os_error_status(error.value());
  responder = std::move(opened);
  return Status::success();
}

Status run_responder(Responder& responder, unsigned) {
  accept_next(responder);
  // The accept loop never ends, so neither does this.
  for (;;) responder.io.run();
}

}  // namespace kmi
