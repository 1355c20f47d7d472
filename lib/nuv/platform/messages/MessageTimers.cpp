/*
 * Keeps one thread's timers as absolute due times and turns due ones into WM_TIMER records on
 * request; nothing here fires by itself. Set computes the due time from the caller's now, TakeDue
 * picks the earliest one that has passed, and NextAfter tells when to look again. The times passed
 * in must come from the same clock as MsgNowNs.
 */
#include <nuv/platform/messages/MessageTimers.h>

#include <algorithm>
#include <ctime>

namespace nuv {

namespace {
// The platform's bounds on a timer's interval.
constexpr UINT kMinElapseMs = 10;
constexpr UINT kMaxElapseMs = 0x7FFFFFFF;
}  // namespace

std::uint64_t MsgNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

TMsgTimers::TTimer* TMsgTimers::Find(HWND wnd, UINT_PTR id) {
  for (TTimer& t : timers_)
    if (t.wnd == wnd && t.id == id) return &t;
  return nullptr;
}

std::uint64_t TMsgTimers::Set(HWND wnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc,
                              std::uint64_t now) {
  // Widened to 64 bits before scaling to nanoseconds, as the largest interval would overflow a
  // UINT. An elapseMs of 0 becomes 10 ms, stored as 10,000,000.
  const std::uint64_t interval =
      static_cast<std::uint64_t>(std::clamp(elapseMs, kMinElapseMs, kMaxElapseMs)) * 1000000u;
  TTimer* t = Find(wnd, id);
  if (t == nullptr) {
    timers_.push_back(TTimer{wnd, id, proc, interval, now + interval});
    return now + interval;
  }
  t->proc = proc;
  t->intervalNs = interval;
  t->dueNs = now + interval;
  return t->dueNs;
}

bool TMsgTimers::Kill(HWND wnd, UINT_PTR id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->wnd == wnd && it->id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void TMsgTimers::KillWindow(HWND wnd) {
  std::erase_if(timers_, [wnd](const TTimer& t) { return t.wnd == wnd; });
}

bool TMsgTimers::HasProc(HWND wnd, UINT_PTR id, TIMERPROC proc) {
  const TTimer* t = Find(wnd, id);
  return t != nullptr && t->proc == proc;
}

UINT_PTR TMsgTimers::FreeThreadId() {
  do {
    // Id 0 is skipped when the counter wraps, so the result is never 0.
    if (++lastThreadId_ == 0) lastThreadId_ = 1;
  } while (Exists(0, lastThreadId_));
  return lastThreadId_;
}

bool TMsgTimers::TakeDue(MSG* out, const TMsgFilter& f, bool remove, std::uint64_t now) {
  if (!f.TakesNumber(WM_TIMER)) return false;
  TTimer* best = nullptr;
  for (TTimer& t : timers_) {
    if (t.dueNs > now || (f.wnd != 0 && t.wnd != f.wnd)) continue;
    // The strict comparison lets the timer added first win when two are due at the same instant.
    if (best == nullptr || t.dueNs < best->dueNs) best = &t;
  }
  if (best == nullptr) return false;
  out->hwnd = best->wnd;
  out->message = WM_TIMER;
  out->wParam = best->id;
  out->lParam = reinterpret_cast<LPARAM>(best->proc);
  out->time = static_cast<DWORD>(now / 1000000u);
  // Counts from now, not from the old due time: a 10 ms timer due at 100 ms and taken at 135 ms is
  // next due at 145 ms. A peek without remove leaves it due.
  if (remove) best->dueNs = now + best->intervalNs;
  return true;
}

int TMsgTimers::DueCount(std::uint64_t now) const {
  return static_cast<int>(
      std::count_if(timers_.begin(), timers_.end(), [now](const TTimer& t) { return t.dueNs <= now; }));
}

std::uint64_t TMsgTimers::NextAfter(std::uint64_t now) const {
  // 0 stands for "none found yet". Timers already due are left out, so 0 does not mean that
  // nothing is waiting.
  std::uint64_t next = 0;
  for (const TTimer& t : timers_)
    if (t.dueNs > now && (next == 0 || t.dueNs < next)) next = t.dueNs;
  return next;
}

}  // namespace nuv
