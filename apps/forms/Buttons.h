// Push buttons and radio buttons. A caption's "&" marks the accelerator letter.
#pragma once

#include "forms/Control.h"

namespace nuv {

class TButtonControl : public TControl {
 public:
  explicit TButtonControl(TComponent* owner) : TControl(owner) {}
  const char* ClassName() const override { return "TButtonControl"; }

  // What a program's code calls: runs OnClick, whatever the state of the control.
  virtual void Click();
  // What a user's click does; nothing (false) when the control cannot be reached
  // (disabled or hidden, itself or a parent).
  virtual bool UserClick() = 0;

  TNotifyEvent OnClick;

 protected:
  void ApplyCaption() override;
  // The widget's clicked signal, with an escaping exception reported.
  void WidgetClicked();
};

class TButton : public TButtonControl {
 public:
  explicit TButton(TComponent* owner);
  const char* ClassName() const override { return "TButton"; }

  bool UserClick() override;
  // The default button of its form: Return pressed in the form clicks it.
  bool Default() const { return default_; }
  void SetDefault(bool on);

 private:
  bool default_ = false;
};

// Checking one unchecks the other radio buttons of the same parent.
class TRadioButton : public TButtonControl {
 public:
  explicit TRadioButton(TComponent* owner);
  const char* ClassName() const override { return "TRadioButton"; }

  bool UserClick() override;
  bool Checked() const { return checked_; }
  // Checking an unchecked button runs OnClick, as a user's click would.
  void SetChecked(bool on);

 private:
  bool checked_ = false;
};

}  // namespace nuv
