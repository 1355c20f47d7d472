/*
 * Keeps the text in text_, copies it to a Qt line edit in GUI mode and runs OnChange.
 */
#include "forms/Edit.h"

#include <QLineEdit>

#include "forms/Application.h"
#include "forms/QtBridge.h"

namespace nuv {

TEdit::TEdit(TComponent* owner) : TControl(owner) {
  SetBounds(0, 0, 121, 21);
  if (!GuiMode()) return;
  auto* e = new QLineEdit();
  // textEdited reports typing but not setText, so the Change call in SetText does not run OnChange
  // twice.
  QObject::connect(e, &QLineEdit::textEdited, [this](const QString& s) {
    text_ = FromQString(s);
    // An exception must not pass through Qt's signal delivery.
    try {
      Change();
    } catch (...) {
      Application->HandleException(this);
    }
  });
  SetWidget(e);
}

void TEdit::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  if (auto* e = static_cast<QLineEdit*>(Widget())) e->setText(ToQString(text));
  Change();
}

bool TEdit::UserSetText(const std::string& text) {
  if (!CanUserReach()) return false;
  SetText(text);
  return true;
}

void TEdit::Change() {
  if (OnChange) OnChange(this);
}

}  // namespace nuv
