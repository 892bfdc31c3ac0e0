#pragma once

// A reader–writer lock in one atomic word, for the slots of the frame ring.
//
// A slot is almost never contended: two pushes meet on it only when 1024
// further claims fall in between, and only the dashboard reads, rarely. So
// the uncontended path is what counts: one compare-and-swap to take the lock
// and one store (writer) or decrement (reader) to release it, where the
// system's reader–writer lock does several times that bookkeeping on every
// push. In the rare contended case a waiter yields its processor between
// attempts, so a holder that was preempted gets to run and finish; the lock
// is only ever held while one frame is moved in or copied out.
//
// Readers share the lock; a writer excludes readers and other writers. Meets
// the standard Lockable and SharedLockable requirements, so std::unique_lock
// and std::shared_lock work with it. Callable from any thread.

#include <atomic>
#include <cstdint>
#include <thread>

namespace kmi {

class SlotLock {
 public:
  SlotLock() = default;
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  void lock() {
    uint32_t seen = kFree;
    while (!state_.compare_exchange_weak(seen, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      if (seen != kFree) std::this_thread::yield();
      seen = kFree;
    }
  }

  bool try_lock() {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() { state_.store(kFree, std::memory_order_release); }

  void lock_shared() {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == kWriter) {
        std::this_thread::yield();
        seen = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }

  bool try_lock_shared() {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    while (seen != kWriter) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  // kFree, kWriter, or the number of readers holding the lock.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kWriter = UINT32_MAX;

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace kmi
