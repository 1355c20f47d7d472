// A timer on the message layer's timers (in both modes): OnTimer runs on the thread
// that created it, every Interval milliseconds while Enabled.
#pragma once

#include <memory>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/StringList.h>
#include <nuv/platform/rtl/Types.h>

namespace nuv {

class TMsgWindow;

class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  const char* ClassName() const override { return "TTimer"; }

  // On by default. Switching it on starts a full interval from now.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  // 1000 ms by default; 0 stops the timer from firing. A new interval restarts the count.
  UINT Interval() const { return interval_; }
  void SetInterval(UINT ms);

  TNotifyEvent OnTimer;

 protected:
  virtual void Timer();

 private:
  void UpdateTimer();

  bool enabled_ = true;
  UINT interval_ = 1000;
  std::unique_ptr<TMsgWindow> window_;
};

}  // namespace nuv
