/// @file
/// A lock held for a few instructions (a thread queue's record in or out, a socket slot's
/// state), so spinning beats parking the thread; after a short spin it yields, in case the
/// holder was preempted on a busy machine. Unlocking is a plain store.
#pragma once

#include <atomic>

#include <sched.h>

namespace nuv {

/// @copydoc nuv/platform/rtl/SpinLock.h
class TSpinLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          sched_yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace nuv
