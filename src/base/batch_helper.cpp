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
  set_and_wake(kQuit);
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
  set_and_wake(kOffered);
  return true;
}

bool BatchHelper::finish() {
  int state = kOffered;
  if (state_.compare_exchange_strong(state, kIdle, std::memory_order_acquire)) return false;  // not begun
  while (state == kRunning) {
    wait_while(kRunning);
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
      wait_while(state);
      continue;
    }
    if (gate_) gate_();
    // The owner may take the offer back at the same moment; whoever moves
    // the state first decides.
    if (!state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) continue;
    try {
      run_(task_);
    } catch (...) {
      failure_ = std::current_exception();
    }
    // The release hands what the task made back to the owner.
    set_and_wake(kDone);
  }
}

void BatchHelper::wait_while(int old) {
  std::unique_lock lock(sleep_mutex_);
  while (state_.load(std::memory_order_acquire) == old) woken_.wait(lock);
}

void BatchHelper::set_and_wake(int state) {
  state_.store(state, std::memory_order_release);
  // A sleeper looks at the state with the mutex held: taking it here means
  // it either sees the new state or is already asleep and gets the wake.
  // The mutex is held only for that look, never while a task runs.
  { std::lock_guard lock(sleep_mutex_); }
  woken_.notify_all();
}

}  // namespace kmi
