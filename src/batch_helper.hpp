#pragma once

// A second thread for big batches. The loops that handle their input a read
// at a time (the relays, the mock) spend most of a big read on work that
// each line needs on its own: parsing, scanning, building and recording a
// frame. For such a read the loop's thread offers the first part of its
// lines to the helper, which handles them whole, recording their frames in
// order; meanwhile the loop's thread handles the rest and holds their frames
// back. Once finish() returns, the first part's frames are in, and the loop
// records the rest after them and writes: every frame keeps the order of the
// lines, and each is recorded by a thread that has it in its cache.
//
// The loop never waits for the helper to be scheduled: on a busy machine
// the helper may not have begun when the loop's thread is done with its own
// part, and finish() then takes the offer back for the loop's thread to do
// itself.
//
// The thread is started at the first offer(), so a loop that never sees a
// big batch (one request at a time, as an interactive peer sends them) never
// has one.
//
// Threads: offer() and finish() are called by one owning thread, in turn
// (offer, finish, offer, finish, ...; no finish after a refused offer). The task runs on the helper thread;
// until finish() returns it may touch only what the owner leaves alone.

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
