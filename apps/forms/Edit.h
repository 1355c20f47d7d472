// A one-line text edit.
#pragma once

#include "forms/Control.h"

namespace nuv {

class TEdit : public TControl {
 public:
  explicit TEdit(TComponent* owner);
  const char* ClassName() const override { return "TEdit"; }

  // In the ANSI code page. Setting a different text runs OnChange, as typing does.
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  // What a user's typing does: the text replaced, OnChange run; nothing (false) when
  // the edit cannot be reached.
  bool UserSetText(const std::string& text);

  TNotifyEvent OnChange;

 private:
  void Change();
  std::string text_;
};

}  // namespace nuv
