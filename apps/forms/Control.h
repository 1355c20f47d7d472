// The base of every visible control: owner (its form) and parent (the control it sits
// in), caption, enabled and visible flags, position and size, alignment in the parent.
//
// The state lives here in both modes. In the GUI a descendant adopts a Qt widget with
// SetWidget and the setters push each change to it; in console mode there is no widget
// and the state is all there is.
#pragma once

#include <string>
#include <vector>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/StringList.h>

class QWidget;

namespace nuv {

class TForm;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;
  const char* ClassName() const override { return "TControl"; }

  TControl* Parent() const { return parent_; }
  void SetParent(TControl* parent);
  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int i) const { return controls_.at(static_cast<std::size_t>(i)); }
  // The form this control is on (itself for a form); nullptr while it has no parent.
  TForm* ParentForm() const;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool on);

  // A shown window's place is read from its frame, which the window system may settle
  // after the last move event (the frame margins become known after the first show).
  int Left() const;
  int Top() const;
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  void SetBounds(int left, int top, int width, int height);
  int ClientWidth() const { return width_; }
  int ClientHeight() const { return height_; }

  TAlign Align() const { return align_; }
  void SetAlign(TAlign align);

  // Enabled and visible, with every parent up to a form that is showing: what a user can
  // reach with the mouse or the keyboard.
  bool CanUserReach() const;
  // Ignored while the control cannot be reached.
  void SetFocus();
  bool Focused() const;

  // The Qt widget; nullptr in console mode.
  QWidget* Widget() const { return widget_; }

 protected:
  // The flag alone, for a constructor (a form starts hidden).
  void InitVisible(bool on) { visible_ = on; }
  // Takes ownership of w (GUI mode) and applies the state to it.
  void SetWidget(QWidget* w);
  // Pushes the caption to the widget.
  virtual void ApplyCaption() {}
  // The widget was resized or moved by the user or the window system.
  virtual void WidgetGeometryChanged(int left, int top, int width, int height);
  // Return or Enter reached the widget unhandled; true when it was taken.
  virtual bool WidgetEnterPressed() { return false; }
  // The window's close box (top-level widgets only).
  virtual void WidgetCloseRequested() {}
  // Lays out the children that have an alignment.
  void AlignControls();
  virtual bool IsWindow() const { return false; }

  friend class TQtHost;

 private:
  void ApplyGeometry();

  TControl* parent_ = nullptr;
  std::vector<TControl*> controls_;
  QWidget* widget_ = nullptr;
  std::string caption_;
  bool enabled_ = true;
  bool visible_ = true;
  int left_ = 0;
  int top_ = 0;
  int width_ = 100;
  int height_ = 25;
  TAlign align_ = alNone;
  bool aligning_ = false;
  // A window keeps the window system's placement until its position is set.
  bool placed_ = false;
};

}  // namespace nuv
