// A small form with one control of each kind, shared by the forms layer's tests.
#pragma once

#include <string>
#include <vector>

#include "forms/Forms.h"

namespace nuv::test {

NUV_DECLARE_EXCEPTION(ETestError, Exception);

// Handlers count events in public fields, and the optional on... hooks let a test add behaviour
// without replacing those handlers.
class TTestForm : public TForm {
 public:
  explicit TTestForm(TComponent* owner) : TForm(owner) {
    SetName("TestForm");
    SetCaption("Test form");
    SetBounds(20, 20, 420, 300);

    Panel1 = AddControl<TPanel>("Panel1", this);
    Panel1->SetAlign(alTop);
    Panel1->SetHeight(64);
    ServerEdit = AddControl<TEdit>("ServerEdit", Panel1);
    ServerEdit->SetBounds(8, 8, 120, 22);
    // Text is set before OnChange is assigned, so filling in the default does not count and
    // changes starts at 0. The radio button below is checked before its OnClick for the same
    // reason.
    ServerEdit->SetText("localhost");
    ServerEdit->OnChange = [this](TObject*) { ++changes; };
    SendButton = AddControl<TButton>("SendButton", Panel1);
    SendButton->SetBounds(136, 8, 75, 25);
    SendButton->SetCaption("&Send");
    SendButton->SetDefault(true);
    // The click is counted first, then onSend runs, then the line is logged. A throwing onSend
    // therefore leaves sends raised but no log line. DisplayMemo is created further down, which is
    // fine because it is read through this at click time.
    SendButton->OnClick = [this](TObject*) {
      ++sends;
      if (onSend) onSend();
      DisplayLogLine(*DisplayMemo, "Send: " + ServerEdit->Text());
    };
    DisconnectButton = AddControl<TButton>("DisconnectButton", Panel1);
    DisconnectButton->SetBounds(216, 8, 75, 25);
    DisconnectButton->SetCaption("&Disconnect");
    DisconnectButton->SetEnabled(false);
    DisconnectButton->OnClick = [this](TObject*) { ++disconnects; };
    rbSeconds = AddControl<TRadioButton>("rbSeconds", Panel1);
    rbSeconds->SetBounds(8, 38, 80, 17);
    rbSeconds->SetCaption("Seconds");
    rbSeconds->SetChecked(true);
    rbSeconds->OnClick = [this](TObject*) { clicked.push_back("rbSeconds"); };
    rbMinutes = AddControl<TRadioButton>("rbMinutes", Panel1);
    rbMinutes->SetBounds(96, 38, 80, 17);
    rbMinutes->SetCaption("Minutes");
    rbMinutes->OnClick = [this](TObject*) { clicked.push_back("rbMinutes"); };

    DisplayMemo = AddControl<TMemo>("DisplayMemo", this);
    DisplayMemo->SetAlign(alClient);
    DisplayMemo->SetScrollBars(ssBoth);
    DisplayMemo->SetFontName("Courier New");

    // Owned by the form and left disabled, so ticks stays 0 until a test enables it.
    tiTick = new TTimer(this);
    tiTick->SetName("tiTick");
    tiTick->SetEnabled(false);
    tiTick->SetInterval(20);
    tiTick->OnTimer = [this](TObject*) {
      ++ticks;
      if (onTick) onTick();
    };

    OnShow = [this](TObject*) { ++shows; };
    OnClose = [this](TObject*, TCloseAction&) { ++closes; };
  }

  // Once onMessage is set it takes every message from WM_USER up, and TForm no longer sees them.
  // Lower messages, and all messages while the hook is empty, go to the base class.
  void WndProc(TMessage& msg) override {
    if (msg.Msg >= WM_USER && onMessage) {
      onMessage(msg);
      return;
    }
    TForm::WndProc(msg);
  }

  // Assigned in the constructor body and without initializers, so a control must be created there
  // before anything uses its pointer.
  TPanel* Panel1;
  TEdit* ServerEdit;
  TButton* SendButton;
  TButton* DisconnectButton;
  TRadioButton* rbSeconds;
  TRadioButton* rbMinutes;
  TMemo* DisplayMemo;
  TTimer* tiTick;

  int changes = 0, sends = 0, disconnects = 0, ticks = 0, shows = 0, closes = 0;
  // Names of the radio buttons in the order their OnClick ran, so a test can check sequence as
  // well as number.
  std::vector<std::string> clicked;
  std::function<void()> onSend;
  std::function<void()> onTick;
  std::function<void(TMessage&)> onMessage;
};

}  // namespace nuv::test
