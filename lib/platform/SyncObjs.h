// Re-entrant critical sections: the flat platform calls and a small class over them.
#pragma once

#include <mutex>

namespace nuv {

struct TRTLCriticalSection {
  std::recursive_mutex mutex;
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
  // BasicLockable, so std::lock_guard works.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace nuv
