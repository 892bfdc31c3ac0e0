#pragma once

// A TCP listener on 127.0.0.1 that answers every connection once: it reads
// until the request is complete, writes one answer and closes cleanly. What
// counts as complete and what the answer is come from the caller
// (ResponderRules); the waiting, the limits and the system calls are here.
//
// The life of a connection:
//   1. Reading. Bytes are read until `request_complete` says so, the client
//      ends its input, `max_request_bytes` have arrived, or
//      `request_deadline` (counted from the accept) passes. Then the bytes
//      that came are answered as they stand; a client that sent nothing is
//      closed without an answer.
//   2. Answering. The whole answer is written within `answer_time`, so that
//      a client that never reads cannot hold the connection.
//   3. Draining. The sending side is shut down and whatever the client still
//      sends is read and dropped until it closes, for at most `drain_time`
//      or `max_drain_bytes`. Closing a socket with unread bytes makes the
//      system send a reset, which may destroy the answer in flight; so the
//      client sees the end of the answer, not a reset.
//
// Running out of descriptors: accepting then fails while connections keep
// waiting in the backlog, and the kernel drops the handshakes of any that
// find it full (their retries back off for seconds). So a worker that cannot
// accept first closes its own longest-waiting connection that has not
// completed its request, once that one has waited `evict_after` (it is
// handled as if its deadline had passed); only when it has none does it rest
// for `accept_retry_delay` rather than spin. Idle clients therefore hold
// descriptors for at most `evict_after` while new clients wait. (Windows,
// where sockets have no such small limit, only rests.)
//
// Threads: open_responder and run_responder are called on one thread (the
// main one); run_responder starts the other workers itself. Each worker
// accepts on the shared listening socket and serves what it accepted, so no
// connection moves between threads. The rules' functions are called on the
// workers and must be safe to call from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace kmi {

struct ResponderRules {
  // True when `received` (the bytes read so far) needs no more reading.
  bool (*request_complete)(std::string_view received) = nullptr;
  // The whole answer to `received`, which is not empty.
  std::string (*answer)(std::string_view received) = nullptr;
  size_t max_request_bytes = 4096;
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::milliseconds answer_time{10'000};
  std::chrono::milliseconds drain_time{1'000};
  size_t max_drain_bytes = 64 * 1024;
  std::chrono::milliseconds accept_retry_delay{50};
  std::chrono::milliseconds evict_after{1'000};
  int backlog = 128;
};

// The listening socket and its rules. Defined by each system's half.
struct Responder;
struct ResponderDeleter {
  void operator()(Responder* responder) const;
};
using ResponderPtr = std::unique_ptr<Responder, ResponderDeleter>;

// Binds 127.0.0.1:`port` (0: a port of the system's choice) and listens.
// The address rule lets a restart bind while the last run's connections
// linger, yet never lets a second listener share the port, so a second
// instance fails with "Address already in use". On success sets `responder`
// and `bound_port` (the real port, also when `port` is 0); otherwise fails
// with the system's error (its code kept).
Status open_responder(uint16_t port, const ResponderRules& rules, ResponderPtr& responder,
                      uint16_t& bound_port);

// Serves with up to `workers` threads, the calling one among them (Windows
// uses one); fewer when the system cannot give each its event loop. Returns
// only when not even one could start, with the reason; otherwise the process
// is ended from outside.
Status run_responder(Responder& responder, unsigned workers);

}  // namespace kmi
