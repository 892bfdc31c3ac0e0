#include "base/batch_helper.hpp"

#include <system_error>

namespace kmi {

BatchHelper::~BatchHelper() {
  if (!thread_.joinable()) return;
  // An offer still out is taken back or waited for first: the task works on
  // the owner's data.
  try {
    (void)finish();
  } catch (...) {
  }
  state_.store(kQuit, std::memory_order_release);
  state_.notify_all();
  thread_.join();
}

bool BatchHelper::offer_erased(void (*run)(void*), void* task) {
  run_ = run;
  task_ = task;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      return false;  // tried again at the next offer
    }
  }
  // The release publishes run_ and task_ to the helper.
  state_.store(kOffered, std::memory_order_release);
  state_.notify_all();
  return true;
}

bool BatchHelper::finish() {
  int state = kOffered;
  if (state_.compare_exchange_strong(state, kIdle, std::memory_order_acquire)) return false;  // not begun
  while (state == kRunning) {
    state_.wait(kRunning, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
  // kDone (or kIdle when nothing was offered): the task's writes are visible.
  state_.store(kIdle, std::memory_order_relaxed);
  if (failure_) {
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
  return true;
}

void BatchHelper::serve() {
  for (;;) {
    int state = state_.load(std::memory_order_acquire);
    if (state == kQuit) return;
    if (state != kOffered) {
      state_.wait(state, std::memory_order_acquire);
      continue;
    }
    // The owner may take the offer back at the same moment; whoever moves
    // the state first decides.
    if (!state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) continue;
    try {
      run_(task_);
    } catch (...) {
      failure_ = std::current_exception();
    }
    // The release hands what the task made back to the owner.
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }
}

}  // namespace kmi
