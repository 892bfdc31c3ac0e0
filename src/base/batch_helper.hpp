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
#include <cstddef>
#include <exception>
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

 private:
  enum State : int { kIdle, kOffered, kRunning, kDone, kQuit };

  bool offer_erased(void (*run)(void*), void* task);
  void serve();

  std::thread thread_;
  std::atomic<int> state_{kIdle};
  void (*run_)(void*) = nullptr;
  void* task_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace kmi
