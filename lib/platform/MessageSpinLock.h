// The lock of a thread queue. It is held for a few instructions (one record in or out),
// so spinning beats parking the thread; after a short spin it yields, in case the holder
// was preempted on a busy machine.
#pragma once

#include <atomic>

#include <sched.h>

namespace nuv {

class TMsgSpinLock {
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
