/*
 * Turns clicks into runs of OnClick and keeps each control in step with its Qt widget, if it has
 * one. UserClick takes the path through Qt's clicked signal to WidgetClicked, or without a widget
 * calls the control's code directly. For a radio button the click becomes SetChecked, which itself
 * calls Click.
 */
#include "forms/Buttons.h"

#include <QPushButton>
#include <QRadioButton>

#include "forms/Application.h"
#include "forms/Form.h"
#include "forms/QtBridge.h"

namespace nuv {

void TButtonControl::Click() {
  if (OnClick) OnClick(this);
}

void TButtonControl::ApplyCaption() {
  if (auto* b = static_cast<QAbstractButton*>(Widget())) b->setText(ToQString(Caption()));
}

void TButtonControl::WidgetClicked() {
  try {
    // SetChecked runs OnClick itself, so calling Click here too would run it twice. A click on a
    // button already checked runs nothing.
    if (auto* rb = dynamic_cast<TRadioButton*>(this))
      rb->SetChecked(true);
    else
      Click();
  } catch (...) {
    Application->HandleException(this);
  }
}

// ---- TButton ------------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TButtonControl(owner) {
  SetBounds(0, 0, 75, 25);
  if (!GuiMode()) return;
  auto* b = new QPushButton();
  // Otherwise Qt could make a focused button in a dialog the default; here SetDefault alone
  // decides.
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, [this] { WidgetClicked(); });
  SetWidget(b);
}

bool TButton::UserClick() {
  if (!CanUserReach()) return false;
  if (auto* b = static_cast<QPushButton*>(Widget()))
    b->click();  // the user's path through Qt: the clicked signal
  else
    Click();
  return true;
}

void TButton::SetDefault(bool on) {
  default_ = on;
  // The form is the owner (the parent may not be set yet).
  if (auto* form = dynamic_cast<TForm*>(Owner())) {
    if (on)
      form->SetDefaultButton(this);
    else if (form->DefaultButton() == this)
      form->SetDefaultButton(nullptr);
  }
  if (auto* b = static_cast<QPushButton*>(Widget())) b->setDefault(on);
}

// ---- TRadioButton -------------------------------------------------------------------

TRadioButton::TRadioButton(TComponent* owner) : TButtonControl(owner) {
  SetBounds(0, 0, 113, 17);
  if (!GuiMode()) return;
  auto* b = new QRadioButton();
  // Exclusivity is ours (per parent, and a checked button may be unchecked in code).
  b->setAutoExclusive(false);
  QObject::connect(b, &QRadioButton::clicked, [this, b] {
    b->setChecked(true);  // a click never unchecks a radio button
    WidgetClicked();
  });
  SetWidget(b);
}

bool TRadioButton::UserClick() {
  if (!CanUserReach()) return false;
  if (auto* b = static_cast<QRadioButton*>(Widget()))
    b->click();
  else
    SetChecked(true);
  return true;
}

void TRadioButton::SetChecked(bool on) {
  if (on == checked_) return;
  checked_ = on;
  if (auto* b = static_cast<QRadioButton*>(Widget())) b->setChecked(on);
  if (!on) return;
  if (Parent() != nullptr) {
    // If A is checked and B gets checked, A.SetChecked(false) returns before its own loop, so only
    // B's OnClick runs, with A already unchecked.
    for (int i = 0; i < Parent()->ControlCount(); ++i) {
      auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i));
      if (other != nullptr && other != this) other->SetChecked(false);
    }
  }
  Click();
}

}  // namespace nuv
