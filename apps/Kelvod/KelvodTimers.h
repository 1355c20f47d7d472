// One-shot timers for many sensors on one message-layer timer: a deadline heap whose
// earliest entry sets a single thread timer (SetTimer with a timer procedure), so ten
// thousand sensors cost the message layer one timer, and starting, moving or stopping
// a timer is O(log n). Everything runs on the thread that made the scheduler, from
// inside its message loop (any loop that dispatches messages will do).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

class TKelvodTimers;

// Milliseconds of a steady clock.
std::int64_t KelvodNowMs();

class TKelvodTimer {
 public:
  using TFire = std::function<void()>;
  TKelvodTimer(TKelvodTimers& timers, TFire fire) : timers_(timers), fire_(std::move(fire)) {}
  ~TKelvodTimer();
  TKelvodTimer(const TKelvodTimer&) = delete;
  TKelvodTimer& operator=(const TKelvodTimer&) = delete;

  // Fires once at (or soon after) the given steady time; a running timer is moved.
  void StartAt(std::int64_t dueMs);
  void Start(std::int64_t delayMs) { StartAt(KelvodNowMs() + delayMs); }
  void Stop();
  bool Running() const { return index_ != kIdle; }
  std::int64_t Due() const { return dueMs_; }

 private:
  friend class TKelvodTimers;
  static constexpr std::size_t kIdle = static_cast<std::size_t>(-1);
  TKelvodTimers& timers_;
  TFire fire_;
  std::int64_t dueMs_ = 0;
  std::uint64_t order_ = 0;  // equal due times fire in the order they were set
  std::size_t index_ = kIdle;
};

class TKelvodTimers {
 public:
  // Made and used on one thread; at most one scheduler per thread.
  TKelvodTimers();
  ~TKelvodTimers();
  TKelvodTimers(const TKelvodTimers&) = delete;
  TKelvodTimers& operator=(const TKelvodTimers&) = delete;

  std::size_t Count() const { return heap_.size(); }
  // Fires every timer due by now, in due order; then sets the thread timer for the next.
  void FireDue();

 private:
  friend class TKelvodTimer;
  static void TimerProc(HWND, UINT, UINT_PTR, DWORD);
  void Add(TKelvodTimer* t);
  void Remove(TKelvodTimer* t);
  void Up(std::size_t i);
  void Down(std::size_t i);
  void Place(std::size_t i, TKelvodTimer* t);
  bool Less(const TKelvodTimer* a, const TKelvodTimer* b) const {
    return a->dueMs_ != b->dueMs_ ? a->dueMs_ < b->dueMs_ : a->order_ < b->order_;
  }
  // Points the thread timer at the earliest due time (or kills it when none is left).
  void Arm();

  std::vector<TKelvodTimer*> heap_;
  std::uint64_t nextOrder_ = 0;
  UINT_PTR threadTimer_ = 0;
  std::int64_t armedMs_ = -1;  // due time the thread timer is set for, -1 when none
  bool firing_ = false;
};

}  // namespace nuv
