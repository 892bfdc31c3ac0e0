#pragma once

// A second thread for the second part of a big batch. The loops that handle
// their input a read at a time (the relays, the mock) spend most of a big
// read on work that each line needs on its own: parsing, scanning, building
// a frame. For such a read the loop's thread hands the second part of its
// lines to the helper with start(), does the first part meanwhile, and
// waits with finish() before it uses what the helper made. Whatever must
// keep the input's order (pushing frames, writing) stays on the loop's
// thread and happens after finish().
//
// The thread is started at the first start(), so a loop that never sees a
// big batch (one request at a time, as an interactive peer sends them)
// never has one.
//
// Threads: start() and finish() are called by one owning thread, in turn
// (start, finish, start, finish, ...). The task runs on the helper thread;
// until finish() returns it may touch only what the owner leaves alone.

#include <atomic>
#include <exception>
#include <thread>

namespace kmi {

class BatchHelper {
 public:
  BatchHelper() = default;
  ~BatchHelper();
  BatchHelper(const BatchHelper&) = delete;
  BatchHelper& operator=(const BatchHelper&) = delete;

  // Has the helper run `task()`. `task` must stay alive until finish().
  template <typename Task>
  void start(Task& task) {
    start_erased([](void* t) { (*static_cast<Task*>(t))(); }, &task);
  }

  // Waits until the task given to start() has run. An exception the task
  // threw is thrown here.
  void finish();

 private:
  enum State : int { kIdle, kPosted, kDone, kQuit };

  void start_erased(void (*run)(void*), void* task);
  void serve();

  std::thread thread_;
  std::atomic<int> state_{kIdle};
  void (*run_)(void*) = nullptr;
  void* task_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace kmi
