#include "forms/Form.h"

#include <QPixmap>
#include <QPushButton>

#include "forms/Application.h"
#include "forms/Buttons.h"
#include "forms/MsgWindow.h"
#include "forms/QtBridge.h"

namespace nuv {

TForm::TForm(TComponent* owner) : TControl(owner) {
  InitVisible(false);
  SetBounds(0, 0, 480, 320);
  if (!GuiMode()) return;
  auto* host = new TQtHost(this);
  host->setFrameShape(QFrame::NoFrame);
  SetWidget(host);
}

TForm::~TForm() {
  Destroying();
  // The controls free their widgets before the window's widget takes its children along.
  DestroyComponents();
  msgWindow_.reset();
}

void TForm::ApplyCaption() {
  if (Widget() != nullptr) Widget()->setWindowTitle(ToQString(Caption()));
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TForm::SetVisible(bool on) {
  if (on == Visible()) return;
  InitVisible(on);
  if (on) {
    if (OnShow) OnShow(this);
    if (Widget() != nullptr && Visible()) {
      Widget()->show();
      if (activeControl_ != nullptr && activeControl_->Widget() != nullptr)
        activeControl_->Widget()->setFocus();
    }
  } else {
    if (Widget() != nullptr) Widget()->hide();
    if (OnHide) OnHide(this);
  }
}

void TForm::Close() {
  if (closing_) return;
  closing_ = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{closing_};

  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  if (!canClose) return;
  const bool isMain = Application != nullptr && Application->MainForm() == this;
  TCloseAction action = isMain ? caFree : caHide;
  // A failing close handler (say, a settings file that cannot be written) is reported
  // and the form closes all the same: otherwise the program could not be ended at all.
  if (OnClose) {
    try {
      OnClose(this, action);
    } catch (...) {
      if (Application != nullptr) Application->HandleException(this);
    }
  }
  if (action == caNone) return;
  if (isMain) {
    Application->Terminate();
  } else if (action == caMinimize && Widget() != nullptr) {
    Widget()->showMinimized();
  } else {
    // caFree of a secondary form: hidden here; the application frees it with the others.
    Hide();
  }
}

TComponent* TForm::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (int i = 0; i < ComponentCount(); ++i)
    if (Components(i)->Name() == name) return Components(i);
  return nullptr;
}

HWND TForm::Handle() {
  if (!msgWindow_)
    msgWindow_ = std::make_unique<TMsgWindow>(this, [this](TMessage& m) { WndProc(m); });
  return msgWindow_->Handle();
}

void TForm::WndProc(TMessage& msg) {
  msg.Result =
      DefWindowProc(msgWindow_ ? msgWindow_->Handle() : 0, msg.Msg, msg.WParam, msg.LParam);
}

bool TForm::GrabToPng(const std::string& file) {
  if (Widget() == nullptr) return false;
  return Widget()->grab().save(QString::fromStdString(file), "PNG");
}

// Return in the form: the focused push button if there is one (as the platform does),
// else the default button.
bool TForm::WidgetEnterPressed() {
  QWidget* focus = Widget()->focusWidget();
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* b = dynamic_cast<TButton*>(Components(i));
    if (b != nullptr && focus != nullptr && b->Widget() == focus) return b->UserClick();
  }
  return defaultButton_ != nullptr && defaultButton_->UserClick();
}

void TForm::WidgetCloseRequested() { Close(); }

void TForm::Notification(TComponent* c, TOperation op) {
  TControl::Notification(c, op);
  if (op != TOperation::opRemove) return;
  if (c == defaultButton_) defaultButton_ = nullptr;
  if (c == activeControl_) activeControl_ = nullptr;
}

}  // namespace nuv
