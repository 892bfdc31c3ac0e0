#pragma once

// Idle upstream connections of one forwarding worker, kept for the next
// client connection on that worker, so that a new client costs no connect
// to the upstream (as nginx keeps its upstream connections alive).
//
// A connection is put here only between exchanges: its last answer ended,
// the upstream did not ask to close, and nothing is in flight, so the next
// request on it starts a new exchange. A connection is looked at when it is
// taken, not watched while it waits (watching costs system calls on every
// client that leaves): one the upstream closed, or on which it sent
// anything, is closed then; one that has waited longer than kMaxUpstreamIdle
// is not handed out (upstreams close idle connections after a few seconds,
// and a request sent just as one closes would fail), and is closed at the
// next put or take. Plain TCP only: TLS streams are not kept.
//
// Threads: a pool belongs to one worker's io_context and is used only from
// the thread that runs it. It must be destroyed before that context.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace kmi {

inline constexpr std::chrono::milliseconds kMaxUpstreamIdle{2'000};
inline constexpr size_t kMaxIdleUpstreams = 64;

class UpstreamPool {
 public:
  UpstreamPool() = default;
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;
  ~UpstreamPool();

  // Keeps `socket`, idle between exchanges, or closes it when the pool is
  // full.
  void put(asio::ip::tcp::socket socket);

  // The most recently kept connection that is still open and young enough,
  // or nothing.
  std::optional<asio::ip::tcp::socket> take();

 private:
  struct Idle {
    asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };

  std::vector<Idle> idle_;  // oldest first
};

}  // namespace kmi
