#include "http/upstream_pool.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace kmi {

using asio::ip::tcp;

struct UpstreamPool::Idle {
  explicit Idle(tcp::socket s) : socket(std::move(s)), since(std::chrono::steady_clock::now()) {}
  tcp::socket socket;
  std::chrono::steady_clock::time_point since;
  bool gone = false;  // taken or dropped: the wait's completion is stale
};

UpstreamPool::~UpstreamPool() {
  for (const std::shared_ptr<Idle>& idle : idle_) {
    idle->gone = true;
    std::error_code ignored;
    idle->socket.close(ignored);
  }
}

void UpstreamPool::put(tcp::socket socket) {
  if (idle_.size() >= kMaxIdleUpstreams) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  // Non-blocking from here on, so that take() can look at it at once; the
  // asynchronous operations of whoever takes it are the same either way.
  std::error_code error;
  socket.non_blocking(true, error);
  if (error) {
    socket.close(error);
    return;
  }
  auto idle = std::make_shared<Idle>(std::move(socket));
  idle_.push_back(idle);
  // Readable while idle means closed by the upstream, or bytes no exchange
  // asked for: either way the connection cannot carry a new request.
  idle->socket.async_wait(tcp::socket::wait_read, [this, idle](const std::error_code&) {
    if (!idle->gone) drop(idle);
  });
}

std::optional<tcp::socket> UpstreamPool::take() {
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    std::shared_ptr<Idle> idle = std::move(idle_.back());
    idle_.pop_back();
    idle->gone = true;
    std::error_code error;
    idle->socket.cancel(error);
    if (error || now - idle->since > kMaxUpstreamIdle) {
      idle->socket.close(error);
      continue;
    }
    // The wait's completion may be queued but not yet run: look once more.
    std::array<char, 1> peek;
    idle->socket.receive(asio::buffer(peek), tcp::socket::message_peek, error);
    if (error != asio::error::would_block) {
      idle->socket.close(error);
      continue;
    }
    return std::move(idle->socket);
  }
  return std::nullopt;
}

void UpstreamPool::drop(const std::shared_ptr<Idle>& idle) {
  idle->gone = true;
  std::error_code ignored;
  idle->socket.close(ignored);
  idle_.erase(std::remove(idle_.begin(), idle_.end(), idle), idle_.end());
}

}  // namespace kmi
