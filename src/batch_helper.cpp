#include "batch_helper.hpp"

namespace kmi {

BatchHelper::~BatchHelper() {
  if (!thread_.joinable()) return;
  // A task still running is waited for first: it works on the owner's data.
  if (state_.load(std::memory_order_acquire) == kPosted) {
    try {
      finish();
    } catch (...) {
    }
  }
  state_.store(kQuit, std::memory_order_release);
  state_.notify_one();
  thread_.join();
}

void BatchHelper::start_erased(void (*run)(void*), void* task) {
  run_ = run;
  task_ = task;
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  // The release publishes run_ and task_ to the helper.
  state_.store(kPosted, std::memory_order_release);
  state_.notify_one();
}

void BatchHelper::finish() {
  int state;
  while ((state = state_.load(std::memory_order_acquire)) == kPosted) state_.wait(kPosted, std::memory_order_acquire);
  state_.store(kIdle, std::memory_order_relaxed);
  if (failure_) {
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
}

void BatchHelper::serve() {
  for (;;) {
    int state;
    while ((state = state_.load(std::memory_order_acquire)) == kIdle || state == kDone) {
      state_.wait(state, std::memory_order_acquire);
    }
    if (state == kQuit) return;
    try {
      run_(task_);
    } catch (...) {
      failure_ = std::current_exception();
    }
    // The release hands what the task made back to the owner.
    state_.store(kDone, std::memory_order_release);
    state_.notify_one();
  }
}

}  // namespace kmi
