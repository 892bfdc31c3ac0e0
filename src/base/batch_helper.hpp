#pragma once

// A second thread for big batches. The upstream relay spends most of a big
// read on work that each line needs on its own: parsing, scanning and
// building a tool call's frame. For such a read the relay's thread offers
// the frames of the read's second part to the helper and meanwhile records
// and writes the first part itself; after finish() it records the helper's
// frames in order and writes the second part. So every frame keeps the
// order of the lines, and is recorded before its line is written.
//
// The owner never waits for the helper to be scheduled: on a busy machine
// the helper may not have begun when the owner is done with its own part,
// and finish() then takes the offer back for the owner to do itself.
//
// The thread is started at the first offer(), so a loop that never sees a
// big batch (one request at a time, as an interactive peer sends them) never
// has one.
//
// Threads: offer() and finish() are called by one owning thread, in turn
// (offer, finish, offer, finish, ...; no finish after a refused offer). The
// task runs on the helper thread; until finish() returns it may touch only
// what the owner leaves alone.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace kmi {

class BatchHelper {
 public:
  BatchHelper() = default;
  ~BatchHelper();
  BatchHelper(const BatchHelper&) = delete;
  BatchHelper& operator=(const BatchHelper&) = delete;

  // Offers `task()` to the helper thread. `task` must stay alive until
  // finish(). Returns false, offering nothing, when the thread cannot be
  // started (the system refuses one more); the caller then does the task
  // itself and does not call finish().
  template <typename Task>
  [[nodiscard]] bool offer(Task& task) {
    return offer_erased([](void* t) { (*static_cast<Task*>(t))(); }, &task);
  }

  // Waits until the helper has done the task and returns true; or takes
  // the offer back if the helper has not begun it and returns false, and
  // the caller does the task itself. An exception the task threw on the
  // helper is thrown here.
  [[nodiscard]] bool finish();

  // For tests: `gate` runs on the helper thread each time it sees an offer,
  // before it tries to begin it, so that a test can hold the helper there
  // and make finish() take the offer back for certain. Set before the first
  // offer(); unset, it costs one test of an empty function per offer.
  void set_gate_before_begin_for_testing(std::function<void()> gate) { gate_ = std::move(gate); }

 private:
  enum State : int { kIdle, kOffered, kRunning, kDone, kQuit };

  bool offer_erased(void (*run)(void*), void* task);
  void serve();
  // Sleeps while the state is `old`; may return early, so callers look again.
  void wait_while(int old);
  // Sets the state to `state` and wakes whoever sleeps in wait_while().
  void set_and_wake(int state);

  std::thread thread_;
  // Moved by compare-and-swap, so that taking an offer back never waits for
  // the helper. Sleeping is done on a condition variable rather than
  // std::atomic::wait: MinGW's libstdc++ builds that wait on a condition
  // variable whose notify does not take its mutex, and a wake that comes
  // between a waiter's look and its sleep is lost (a helper that never
  // begins, a finish() that never returns).
  std::atomic<int> state_{kIdle};
  std::mutex sleep_mutex_;
  std::condition_variable woken_;
  void (*run_)(void*) = nullptr;
  void* task_ = nullptr;
  std::exception_ptr failure_;
  std::function<void()> gate_;
};

}  // namespace kmi
