#pragma once

// The request deadline of one forwarding worker's connections: a connection
// that waits for its client's next request head, with nothing in flight, is
// closed once it has waited the deadline.
//
// Every connection waits for the same deadline, so the one whose deadline
// passes first is the one that began to wait first: the waits are kept in a
// list in that order and one timer serves the whole worker. A connection
// that starts or stops waiting costs no system call: it only joins or
// leaves the list, and the timer is set again only when it fires, for the
// wait then first in the list.
//
// Threads: a deadline belongs to one worker's io_context and is used only
// from the thread that runs it. It must be destroyed before that context;
// entries may outlive it (it unlinks them).

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace kmi {

// A connection's place in the list; part of the connection.
struct IdleEntry {
  IdleEntry* prev = nullptr;
  IdleEntry* next = nullptr;
  bool listed = false;
  std::chrono::steady_clock::time_point since;
};

class IdleDeadline {
 public:
  // `passed` is called, on the worker's thread, for each entry whose wait
  // reached `deadline`, after the entry has left the list. It decides
  // whether the connection is still waiting (and closes it) or not.
  IdleDeadline(asio::io_context& context, std::chrono::milliseconds deadline, void (*passed)(IdleEntry&));
  ~IdleDeadline();
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;

  // (Re)starts the entry's wait from `now`, behind every other.
  void start(IdleEntry& entry, std::chrono::steady_clock::time_point now);
  // Takes the entry out; nothing is called for it afterwards.
  void stop(IdleEntry& entry);

 private:
  void arm();
  void fire();

  asio::steady_timer timer_;
  const std::chrono::milliseconds deadline_;
  void (*const passed_)(IdleEntry&);
  IdleEntry* head_ = nullptr;
  IdleEntry* tail_ = nullptr;
  bool armed_ = false;
};

}  // namespace kmi
