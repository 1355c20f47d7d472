// Kelvo1's about window: what the program does, and a button that hides the window again.
#pragma once

#include "forms/Forms.h"

namespace nuv {

class TKelvo1fAbt : public TForm {
 public:
  explicit TKelvo1fAbt(TComponent* owner);
  ~TKelvo1fAbt() override;
  const char* ClassName() const override { return "TKelvo1fAbt"; }

  void buCloseAboutClick(TObject* Sender);

  TButton* buCloseAbout;
  TMemo* Memo1;
};

// The program's about window, set when the start-up creates it.
extern TKelvo1fAbt* Kelvo1fAbt;

}  // namespace nuv
