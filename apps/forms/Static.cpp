/*
 * Backs panels with a TQtHost and labels with a QLabel in GUI mode, and fits an auto-sized label
 * to its caption.
 */
#include "forms/Static.h"

#include <QLabel>

#include "forms/Application.h"
#include "forms/QtBridge.h"

namespace nuv {

TPanel::TPanel(TComponent* owner) : TControl(owner) {
  SetBounds(0, 0, 185, 41);
  if (!GuiMode()) return;
  auto* host = new TQtHost(this);
  host->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
  SetWidget(host);
}

TLabel::TLabel(TComponent* owner) : TControl(owner) {
  SetBounds(0, 0, 0, 13);
  if (!GuiMode()) return;
  SetWidget(new QLabel());
}

void TLabel::SetAutoSize(bool on) {
  autoSize_ = on;
  // Switching on resizes the label at once; switching off keeps its present bounds.
  ApplyCaption();
}

void TLabel::ApplyCaption() {
  auto* l = static_cast<QLabel*>(Widget());
  if (l == nullptr) return;
  l->setText(ToQString(Caption()));
  if (autoSize_) {
    // The hint follows the text, so the text is set first.
    const QSize size = l->sizeHint();
    SetBounds(Left(), Top(), size.width(), size.height());
  }
}

}  // namespace nuv
