/*
 * Holds the state of a control in its own fields and pushes changes to the Qt widget when there is
 * one. Setters return early when nothing changes, then store, push and, where space is affected,
 * have the parent lay out its children again. Layout runs downwards: AlignControls calls SetBounds
 * on the children, and a child whose size changed aligns its own. parent_ and the parent's
 * controls_ mirror each other and must be changed together.
 */
#include "forms/Control.h"

#include <QWidget>
#include <algorithm>

#include "forms/Form.h"
#include "forms/QtBridge.h"

namespace nuv {

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
  Destroying();
  // Children outlive their widget parent here; they free their own widgets later.
  for (TControl* c : controls_) {
    c->parent_ = nullptr;
    // Deleting a QWidget deletes its child widgets, so without this the child's destructor would
    // delete its widget a second time.
    if (c->widget_ != nullptr) c->widget_->setParent(nullptr);
  }
  controls_.clear();
  if (parent_ != nullptr) {
    auto& siblings = parent_->controls_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    // An unaligned control takes no space from its siblings, so its going needs no new layout.
    if (align_ != alNone && !parent_->HasState(csDestroying)) parent_->AlignControls();
  }
  if (auto* host = dynamic_cast<TQtHost*>(widget_)) host->Detach();
  delete widget_;
}

void TControl::SetWidget(QWidget* w) {
  // Stored first, because an ApplyCaption override such as TForm's reaches the widget through
  // Widget().
  widget_ = w;
  if (w == nullptr) return;
  ApplyCaption();
  w->setEnabled(enabled_);
  ApplyGeometry();
  if (parent_ != nullptr && parent_->widget_ != nullptr) {
    w->setParent(parent_->widget_);
    // Qt hides a widget when its parent changes, so visibility is applied after setParent.
    w->setVisible(visible_);
  }
}

TForm* TControl::ParentForm() const {
  const TControl* c = this;
  while (c != nullptr && !c->IsWindow()) c = c->parent_;
  // The cast relies on IsWindow being true for a TForm only; a null c stays null.
  return const_cast<TForm*>(static_cast<const TForm*>(c));
}

void TControl::SetParent(TControl* parent) {
  if (parent == parent_) return;
  if (parent_ != nullptr) {
    auto& siblings = parent_->controls_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    parent_->AlignControls();
  }
  parent_ = parent;
  // Appended last, so it is laid out after siblings with the same alignment.
  if (parent_ != nullptr) parent_->controls_.push_back(this);
  if (widget_ != nullptr && !IsWindow()) {
    widget_->setParent(parent_ != nullptr ? parent_->widget_ : nullptr);
    // A parentless widget stays hidden: shown, it would be a window of its own.
    if (parent_ != nullptr && parent_->widget_ != nullptr) widget_->setVisible(visible_);
  }
  if (parent_ != nullptr) parent_->AlignControls();
}

void TControl::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  ApplyCaption();
}

void TControl::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (widget_ != nullptr) widget_->setEnabled(on);
}

void TControl::SetVisible(bool on) {
  if (on == visible_) return;
  visible_ = on;
  if (widget_ != nullptr && (IsWindow() || (parent_ != nullptr && parent_->widget_ != nullptr)))
    widget_->setVisible(on);
  // AlignControls skips hidden children, so an aligned control frees or reclaims its strip here.
  if (parent_ != nullptr && align_ != alNone) parent_->AlignControls();
}

int TControl::Left() const {
  return widget_ != nullptr && IsWindow() && widget_->isVisible() ? widget_->frameGeometry().x()
                                                                  : left_;
}

int TControl::Top() const {
  return widget_ != nullptr && IsWindow() && widget_->isVisible() ? widget_->frameGeometry().y()
                                                                  : top_;
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // Alignment can ask for a negative size: two alLeft children of 60 in a parent 100 wide leave
  // -20 for an alClient child, which gets 0.
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  const bool resized = width != width_ || height != height_;
  // The bounds a TForm sets in its constructor keep 0, 0 and so do not count as a placement.
  if (left != left_ || top != top_) placed_ = true;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  ApplyGeometry();
  if (resized) AlignControls();
  // An aligned control that changes itself shifts its siblings, so the parent lays out again. When
  // the change comes from the parent's own pass, aligning_ is set and this is skipped.
  if (parent_ != nullptr && align_ != alNone && !parent_->aligning_) parent_->AlignControls();
}

void TControl::ApplyGeometry() {
  if (widget_ == nullptr) return;
  if (IsWindow()) {
    // Values taken first: a move of a shown window reports the old size back at once.
    // A window's Left and Top are those of its frame, as Qt's move() takes them.
    const int width = width_, height = height_;
    if (placed_) widget_->move(left_, top_);
    widget_->resize(width, height);
  } else {
    widget_->setGeometry(left_, top_, width_, height_);
  }
}

// Records what the widget already has, so nothing is pushed back to it; only the children may need
// a new layout.
void TControl::WidgetGeometryChanged(int left, int top, int width, int height) {
  const bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (resized) AlignControls();
}

void TControl::SetAlign(TAlign align) {
  if (align == align_) return;
  align_ = align;
  if (parent_ != nullptr) parent_->AlignControls();
}

// Top, bottom, left and right in that order take a strip off the free rectangle;
// alClient children share what is left (each gets all of it).
void TControl::AlignControls() {
  // Stops a nested pass when a child's change leads back here while the free rectangle is half
  // used up.
  if (aligning_) return;
  aligning_ = true;
  int l = 0, t = 0, r = width_, b = height_;
  // In a 200 x 100 parent, an alTop child of height 20 gets (0, 0, 200, 20), an alLeft child of
  // width 50 then gets (0, 20, 50, 80), and alClient gets (50, 20, 150, 80). An alNone child
  // matches no pass and keeps its bounds.
  for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
    for (TControl* c : controls_) {
      if (c->align_ != pass || !c->visible_) continue;
      switch (pass) {
        case alTop:
          c->SetBounds(l, t, r - l, c->height_);
          t += c->height_;
          break;
        case alBottom:
          c->SetBounds(l, b - c->height_, r - l, c->height_);
          b -= c->height_;
          break;
        case alLeft:
          c->SetBounds(l, t, c->width_, b - t);
          l += c->width_;
          break;
        case alRight:
          c->SetBounds(r - c->width_, t, c->width_, b - t);
          r -= c->width_;
          break;
        default:
          c->SetBounds(l, t, r - l, b - t);
          break;
      }
    }
  }
  aligning_ = false;
}

bool TControl::CanUserReach() const {
  for (const TControl* c = this; c != nullptr; c = c->parent_) {
    if (!c->enabled_ || !c->visible_) return false;
    if (c->IsWindow()) return true;
  }
  return false;  // not on a form
}

void TControl::SetFocus() {
  if (!CanUserReach()) return;
  TForm* form = ParentForm();
  // Also works from OnShow: TForm::SetVisible sets the visible flag before that handler and
  // focuses the active control's widget after showing the window.
  if (form != nullptr) form->SetActiveControl(this);
  if (widget_ != nullptr) widget_->setFocus();
}

bool TControl::Focused() const {
  // The window's focus widget: the one that has the focus whenever the window is active.
  if (widget_ != nullptr) return widget_->window()->focusWidget() == widget_;
  TForm* form = ParentForm();
  return form != nullptr && form->ActiveControl() == this;
}

}  // namespace nuv
