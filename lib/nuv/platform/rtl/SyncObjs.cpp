#include <nuv/platform/rtl/SyncObjs.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuv {

namespace {
long Futex(std::atomic<int>* word, int op, int value) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}
}  // namespace

// A taken lock is marked 2 before sleeping, so its unlock knows to wake someone; whoever
// wakes takes it with 2 again, since other sleepers may remain.
void TRecursiveLock::LockSlow() noexcept {
  for (int spin = 0; spin < 100; ++spin) {
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) Futex(&state_, FUTEX_WAIT, 2);
}

void TRecursiveLock::WakeOne() noexcept { Futex(&state_, FUTEX_WAKE, 1); }

}  // namespace nuv
