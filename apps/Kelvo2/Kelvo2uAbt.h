// Kelvo2's about window: what the program does, and a button that hides the window.
#pragma once

#include "forms/Forms.h"

namespace nuv {

class TKelvo2fAbt : public TForm {
 public:
  explicit TKelvo2fAbt(TComponent* owner);
  ~TKelvo2fAbt() override;
  const char* ClassName() const override { return "TKelvo2fAbt"; }

  TButton* buCloseAbout;
  TMemo* AboutMemo;

  void buCloseAboutClick(TObject* Sender);
};

extern TKelvo2fAbt* Kelvo2fAbt;

}  // namespace nuv
