/// @file
/// The timers of one thread (owner thread only). Few per thread, so a plain vector: a due
/// timer is found by one scan, and a thread without timers pays nothing.
#pragma once

#include <cstdint>
#include <vector>

#include <nuv/platform/messages/MessageRing.h>

namespace nuv {

/// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t MsgNowNs();

/// @copydoc nuv/platform/messages/MessageTimers.h
class TMsgTimers {
 public:
  bool Empty() const { return timers_.empty(); }
  /// Adds the timer or restarts it; returns its due time.
  std::uint64_t Set(HWND wnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc, std::uint64_t now);
  bool Kill(HWND wnd, UINT_PTR id);
  void KillWindow(HWND wnd);
  void Clear() { timers_.clear(); }
  bool Exists(HWND wnd, UINT_PTR id) { return Find(wnd, id) != nullptr; }
  bool HasProc(HWND wnd, UINT_PTR id, TIMERPROC proc);
  /// An id for a thread timer (window 0) that no thread timer uses.
  UINT_PTR FreeThreadId();

  /// The earliest due timer that passes f, as a WM_TIMER record (none when f excludes
  /// WM_TIMER). Taking it (remove)
  /// restarts it from now, so a late timer yields one record, never a backlog.
  bool TakeDue(MSG* out, const TMsgFilter& f, bool remove, std::uint64_t now);
  int DueCount(std::uint64_t now) const;
  /// The earliest due time later than now, 0 when none.
  std::uint64_t NextAfter(std::uint64_t now) const;

 private:
  struct TTimer {
    HWND wnd;
    UINT_PTR id;
    TIMERPROC proc;
    std::uint64_t intervalNs;
    std::uint64_t dueNs;
  };
  TTimer* Find(HWND wnd, UINT_PTR id);

  std::vector<TTimer> timers_;
  UINT_PTR lastThreadId_ = 0;
};

}  // namespace nuv
