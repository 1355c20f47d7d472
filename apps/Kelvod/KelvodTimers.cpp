/*
 * Keeps a binary heap of running one-shot timers, ordered by due time, and lets the front entry
 * decide when the thread's one message timer goes off. StartAt and Stop change the heap through
 * Add and Remove, which end in Arm; Arm resets the message timer only when the earliest due time
 * has moved. The message loop then calls TimerProc, which finds the thread's scheduler through
 * tScheduler and has FireDue run the handlers.
 */
#include "Kelvod/KelvodTimers.h"

#include <chrono>
#include <stdexcept>

#include <nuv/platform/messages/Messages.h>

namespace nuv {

namespace {
thread_local TKelvodTimers* tScheduler = nullptr;
}

std::int64_t KelvodNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- TKelvodTimer ---------------------------------------------------------------------

TKelvodTimer::~TKelvodTimer() { Stop(); }

void TKelvodTimer::StartAt(std::int64_t dueMs) {
  Stop();
  dueMs_ = dueMs;
  timers_.Add(this);
}

void TKelvodTimer::Stop() {
  if (index_ != kIdle) timers_.Remove(this);
}

// ---- TKelvodTimers --------------------------------------------------------------------

TKelvodTimers::TKelvodTimers() {
  if (tScheduler != nullptr) throw std::logic_error("one timer scheduler per thread");
  tScheduler = this;
}

TKelvodTimers::~TKelvodTimers() {
  // Timers may outlive the scheduler: once marked idle, their later Stop does not reach into it.
  for (TKelvodTimer* t : heap_) t->index_ = TKelvodTimer::kIdle;
  heap_.clear();
  if (threadTimer_ != 0) KillTimer(0, threadTimer_);
  tScheduler = nullptr;
}

void TKelvodTimers::TimerProc(HWND, UINT, UINT_PTR, DWORD) {
  if (tScheduler != nullptr) tScheduler->FireDue();
}

void TKelvodTimers::Add(TKelvodTimer* t) {
  t->order_ = nextOrder_++;
  heap_.push_back(t);
  t->index_ = heap_.size() - 1;
  Up(t->index_);
  Arm();
}

void TKelvodTimers::Remove(TKelvodTimer* t) {
  const std::size_t i = t->index_;
  t->index_ = TKelvodTimer::kIdle;
  TKelvodTimer* last = heap_.back();
  heap_.pop_back();
  // The last entry fills the hole and may belong higher or lower than slot i, so both directions
  // are tried. If the removed entry was itself the last, there is no hole.
  if (i < heap_.size()) {
    Place(i, last);
    Up(i);
    Down(last->index_);
  }
  Arm();
}

void TKelvodTimers::Place(std::size_t i, TKelvodTimer* t) {
  heap_[i] = t;
  t->index_ = i;
}

void TKelvodTimers::Up(std::size_t i) {
  TKelvodTimer* t = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!Less(t, heap_[parent])) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, t);
}

void TKelvodTimers::Down(std::size_t i) {
  TKelvodTimer* t = heap_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && Less(heap_[child + 1], heap_[child])) ++child;
    if (!Less(heap_[child], t)) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, t);
}

void TKelvodTimers::FireDue() {
  firing_ = true;
  const std::int64_t now = KelvodNowMs();
  // Timers a handler sets for now or earlier wait for the next pass: a handler that
  // keeps re-arming itself cannot starve the loop.
  const std::uint64_t lastOrder = nextOrder_;
  while (!heap_.empty() && heap_.front()->dueMs_ <= now && heap_.front()->order_ < lastOrder) {
    TKelvodTimer* t = heap_.front();
    // Taken out before its handler runs, so the handler may start the same timer again.
    Remove(t);
    t->fire_();
  }
  firing_ = false;
  armedMs_ = -1;  // the thread timer fired or is about to: set it anew
  Arm();
}

void TKelvodTimers::Arm() {
  // Starts and stops made by handlers leave the thread timer alone; the one Arm at the end of
  // FireDue covers them.
  if (firing_) return;
  if (heap_.empty()) {
    if (threadTimer_ != 0) KillTimer(0, threadTimer_);
    threadTimer_ = 0;
    armedMs_ = -1;
    return;
  }
  const std::int64_t due = heap_.front()->dueMs_;
  if (due == armedMs_) return;
  const std::int64_t delay = due - KelvodNowMs();
  // An overdue timer gets 0 ms. A delay past 0x7FFFFFFF ms is cut to that, and FireDue, finding
  // nothing due, arms again for the rest.
  const UINT ms = delay <= 0 ? 0 : delay > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<UINT>(delay);
  const UINT_PTR id = SetTimer(0, threadTimer_, ms, &TKelvodTimers::TimerProc);
  if (id == 0) throw std::runtime_error("no message-layer timer available");
  threadTimer_ = id;
  armedMs_ = due;
}

}  // namespace nuv
