// Controls that only show something: the panel (a container for other controls) and
// the label.
#pragma once

#include "forms/Control.h"

namespace nuv {

class TPanel : public TControl {
 public:
  explicit TPanel(TComponent* owner);
  const char* ClassName() const override { return "TPanel"; }
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  const char* ClassName() const override { return "TLabel"; }

  // On by default: the label takes the size of its caption.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on);

 protected:
  void ApplyCaption() override;

 private:
  bool autoSize_ = true;
};

}  // namespace nuv
