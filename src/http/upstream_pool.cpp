#include "http/upstream_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/loopback_acceptor.hpp"

namespace kmi {

using asio::ip::tcp;

UpstreamPool::~UpstreamPool() {
  for (Idle& idle : idle_) {
    std::error_code ignored;
    idle.socket.close(ignored);
  }
}

void UpstreamPool::put(tcp::socket socket) {
  const auto now = std::chrono::steady_clock::now();
  // The oldest come first: those too old to be handed out are closed here,
  // so that a pool no client takes from holds no connection for long.
  size_t stale = 0;
  while (stale < idle_.size() && now - idle_[stale].since > kMaxUpstreamIdle) ++stale;
  if (idle_.size() - stale >= kMaxIdleUpstreams) ++stale;
  for (size_t i = 0; i < stale; ++i) {
    std::error_code ignored;
    idle_[i].socket.close(ignored);
  }
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(stale));
  idle_.push_back({std::move(socket), now});
}

std::optional<tcp::socket> UpstreamPool::take() {
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    // Bytes that came while it waited, or the upstream's close, leave it
    // unable to carry a new request.
    if (now - idle.since <= kMaxUpstreamIdle && idle_connection_usable(idle.socket)) return std::move(idle.socket);
    std::error_code ignored;
    idle.socket.close(ignored);
  }
  return std::nullopt;
}

}  // namespace kmi
