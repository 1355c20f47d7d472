/// @file
/// Re-entrant critical sections: the flat platform calls and a small class over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>  // std::lock_guard over these locks, for the users of this header

namespace nuv {

/// The lock behind both: re-entrant for its owner, one atomic step to enter and one to
/// leave while nobody waits; a thread that finds it taken sleeps on a futex.
class TRecursiveLock {
 public:
  void lock() noexcept {
    if (try_lock()) return;
    LockSlow();
    owner_.store(ThreadTag(), std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() noexcept {
    const std::uintptr_t me = ThreadTag();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() noexcept {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

 private:
  // Unique among live threads: the address of a thread-local byte.
  static std::uintptr_t ThreadTag() noexcept {
    static thread_local char tag;
    return reinterpret_cast<std::uintptr_t>(&tag);
  }
  void LockSlow() noexcept;
  void WakeOne() noexcept;

  std::atomic<int> state_{0};  // 0 free, 1 taken, 2 taken and a thread may sleep on it
  int depth_ = 0;              // the owner's only
  std::atomic<std::uintptr_t> owner_{0};
};

struct TRTLCriticalSection {
  TRecursiveLock mutex;
};

inline void InitializeCriticalSection(TRTLCriticalSection&) {}
inline void DeleteCriticalSection(TRTLCriticalSection&) {}
inline void EnterCriticalSection(TRTLCriticalSection& cs) { cs.mutex.lock(); }
inline void LeaveCriticalSection(TRTLCriticalSection& cs) { cs.mutex.unlock(); }
inline bool TryEnterCriticalSection(TRTLCriticalSection& cs) { return cs.mutex.try_lock(); }

class TCriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  /// BasicLockable, so std::lock_guard works.
  /// @{
  void lock() { Enter(); }
  void unlock() { Leave(); }
  /// @}

 private:
  TRecursiveLock mutex_;
};

}  // namespace nuv
