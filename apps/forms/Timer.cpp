/*
 * Turns WM_TIMER messages sent to a private message window into OnTimer calls, handing other
 * messages to the default procedure. Every change of state goes through one stop-and-restart step.
 */
#include "forms/Timer.h"

#include "forms/MsgWindow.h"
#include <nuv/platform/messages/Messages.h>

namespace nuv {

namespace {
constexpr UINT_PTR kTimerId = 1;
}

TTimer::TTimer(TComponent* owner)
    : TComponent(owner), window_(std::make_unique<TMsgWindow>(this, [this](TMessage& m) {
        if (m.Msg == WM_TIMER)
          Timer();
        else
          m.Result = DefWindowProc(window_->Handle(), m.Msg, m.WParam, m.LParam);
      })) {
  UpdateTimer();
}

TTimer::~TTimer() { KillTimer(window_->Handle(), kTimerId); }

void TTimer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  UpdateTimer();
}

void TTimer::SetInterval(UINT ms) {
  if (ms == interval_) return;
  interval_ = ms;
  UpdateTimer();
}

void TTimer::UpdateTimer() {
  // Killing first makes any change begin a full interval: going from 1000 to 200 ms fires 200 ms
  // from now.
  KillTimer(window_->Handle(), kTimerId);
  if (enabled_ && interval_ != 0 && SetTimer(window_->Handle(), kTimerId, interval_, nullptr) == 0)
    throw EOutOfResources("Not enough timers available");
}

void TTimer::Timer() {
  if (OnTimer) OnTimer(this);
}

}  // namespace nuv
