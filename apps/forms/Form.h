// A top-level window with its controls. Each form also has a hidden window of the
// message layer (Handle) whose records reach WndProc, as a window message reaches a
// form's message handlers on the original platform.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nuv/WndControl/WndHandler.h>
#include "forms/Control.h"

namespace nuv {

class TButton;
class TMsgWindow;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

class TForm : public TControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;
  const char* ClassName() const override { return "TForm"; }

  // Shows the form; OnShow runs each time it goes from hidden to visible, before the
  // window appears.
  void Show() { SetVisible(true); }
  // A control owned by this form, named and placed in parent (this form, a panel).
  template <class T>
  T* AddControl(const char* name, TControl* parent) {
    T* c = new T(this);
    c->SetName(name);
    c->SetParent(parent);
    return c;
  }
  void Hide() { SetVisible(false); }
  void SetVisible(bool on) override;
  // OnCloseQuery, then OnClose; the main form's closing terminates the application,
  // any other form is hidden (caHide) unless the handler chose otherwise.
  void Close();

  // A component of this form by name (the form's owned components), nullptr if none.
  TComponent* FindComponent(const std::string& name) const;

  // The button that Return presses (TButton::SetDefault keeps it).
  TButton* DefaultButton() const { return defaultButton_; }
  void SetDefaultButton(TButton* b) { defaultButton_ = b; }
  TControl* ActiveControl() const { return activeControl_; }
  void SetActiveControl(TControl* c) { activeControl_ = c; }

  // The message-layer window, created on first use on the calling thread.
  HWND Handle();
  // Handles a record sent or posted to Handle; the default answers as DefWindowProc.
  virtual void WndProc(TMessage& msg);

  // GUI only: saves what the window shows as a PNG file; false in console mode or when
  // the file cannot be written.
  bool GrabToPng(const std::string& file);

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TCloseQueryEvent OnCloseQuery;
  TCloseEvent OnClose;

  // Runs OnCreate (TApplication::CreateForm calls it once the form is constructed).
  void DoCreate();

 protected:
  bool IsWindow() const override { return true; }
  void ApplyCaption() override;
  bool WidgetEnterPressed() override;
  void WidgetCloseRequested() override;
  void Notification(TComponent* c, TOperation op) override;

 private:
  TButton* defaultButton_ = nullptr;
  TControl* activeControl_ = nullptr;
  std::unique_ptr<TMsgWindow> msgWindow_;
  bool closing_ = false;
};

}  // namespace nuv
