// The three programs' windows under the offscreen platform: every caption fits its
// control in the window's font, no control covers a label or pokes out of its parent,
// and --help names exactly the edits and buttons the windows have.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kelvo1/Kelvo1u1.h"
#include "Kelvo1/Kelvo1uAbt.h"
#include "Kelvo2/Kelvo2u1.h"
#include "Kelvo2/Kelvo2uAbt.h"
#include "Ombrix/Ombrix1.h"
#include "ombrix_gui_util.h"

namespace nuv::test {
namespace {

// A caption as drawn: "&" marks the next letter, "&&" is an "&".
QString Drawn(const QString& caption) {
  QString out;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    out += caption[i];
  }
  return out;
}

// The room a control has for its caption's text, or -1 for a control without a caption.
int TextRoom(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) return label->contentsRect().width();
  const auto* button = qobject_cast<const QAbstractButton*>(w);
  if (button == nullptr) return -1;
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = button->text();
  const bool radio = qobject_cast<const QRadioButton*>(w) != nullptr;
  return button->style()
      ->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_PushButtonContents, &opt,
                       button)
      .width();
}

QString Caption(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  return static_cast<const QAbstractButton*>(w)->text();
}

// The control's place in its window's coordinates.
QRect InWindow(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

bool IsAncestor(const TControl* a, const TControl* c) {
  for (const TControl* p = c->Parent(); p != nullptr; p = p->Parent())
    if (p == a) return true;
  return false;
}

// Each fault of the form's layout, one line each.
std::vector<std::string> LayoutFaults(TForm& form) {
  std::vector<TControl*> controls;
  for (int i = 0; i < form.ComponentCount(); ++i)
    if (auto* c = dynamic_cast<TControl*>(form.Components(i)); c && c->Widget() && c->Visible())
      controls.push_back(c);
  std::vector<std::string> faults;
  const auto fault = [&](const TControl* c, const std::string& what) {
    faults.push_back(form.Name() + "." + c->Name() + ": " + what);
  };
  for (TControl* c : controls) {
    const QWidget* w = c->Widget();
    const int room = TextRoom(w);
    if (room < 0) continue;
    const int advance = w->fontMetrics().horizontalAdvance(Drawn(Caption(w)));
    if (advance > room)
      fault(c, "\"" + Caption(w).toStdString() + "\" needs " + std::to_string(advance) +
                   " pixels, has " + std::to_string(room));
    if (!w->parentWidget()->rect().contains(w->geometry()))
      fault(c, "pokes out of " + c->Parent()->Name());
    if (dynamic_cast<TLabel*>(c) == nullptr) continue;
    for (const TControl* other : controls)
      if (other != c && !IsAncestor(other, c) && InWindow(other->Widget()).intersects(InWindow(w)))
        fault(c, "covered by " + other->Name());
  }
  return faults;
}

class WindowsLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    Kelvo2fAbt = new TKelvo2fAbt(nullptr);
    kelvo2 = std::make_unique<TKelvo2f1>(nullptr);
    Kelvo1fAbt = new TKelvo1fAbt(nullptr);
    kelvo1 = std::make_unique<TKelvo1f1>(nullptr);
    ombrix = std::make_unique<TOmbrixForm>(nullptr);
    ombrix->SetListenPort("0");
    for (TForm* f : Forms()) {
      f->DoCreate();
      f->Show();
    }
  }
  void TearDown() override {
    if (ombrix) std::filesystem::remove(ombrix->IniFileName());
    ombrix.reset();
    kelvo1.reset();
    kelvo2.reset();
    delete Kelvo1fAbt;
    delete Kelvo2fAbt;
  }
  std::vector<TForm*> Forms() const {
    return {kelvo2.get(), Kelvo2fAbt, kelvo1.get(), Kelvo1fAbt, ombrix.get()};
  }

  std::unique_ptr<TKelvo2f1> kelvo2;
  std::unique_ptr<TKelvo1f1> kelvo1;
  std::unique_ptr<TOmbrixForm> ombrix;
};

TEST_F(WindowsLayout, EveryCaptionFitsAndNoControlCoversALabel) {
  for (TForm* f : Forms()) EXPECT_EQ(LayoutFaults(*f), std::vector<std::string>{});
  // The other caption auto-read's button shows.
  kelvo2->buReadAgain->SetCaption("Stop auto-read");
  kelvo1->buReadAgain->SetCaption("Stop auto-read");
  EXPECT_EQ(LayoutFaults(*kelvo2), std::vector<std::string>{});
  EXPECT_EQ(LayoutFaults(*kelvo1), std::vector<std::string>{});
}

// What --set and --click can name: the edits and buttons of the program's windows.
std::map<std::string, std::string> Clickable(const std::vector<TForm*>& forms) {
  std::map<std::string, std::string> kinds;
  for (const TForm* f : forms)
    for (int i = 0; i < f->ComponentCount(); ++i) {
      TComponent* c = f->Components(i);
      if (dynamic_cast<TEdit*>(c) != nullptr) kinds[c->Name()] = "edit";
      if (dynamic_cast<TRadioButton*>(c) != nullptr) kinds[c->Name()] = "radio button";
      if (dynamic_cast<TButton*>(c) != nullptr) kinds[c->Name()] = "button";
    }
  return kinds;
}

std::map<std::string, std::string> Described(void (*describe)(TCommandLine&)) {
  TCommandLine cmd;
  if (describe != nullptr) describe(cmd);
  std::map<std::string, std::string> kinds;
  for (const TControlHelp& c : cmd.ControlHelp()) {
    EXPECT_FALSE(c.Help.empty()) << c.Name;
    EXPECT_TRUE(kinds.emplace(c.Name, c.Kind).second) << c.Name << " described twice";
  }
  return kinds;
}

TEST_F(WindowsLayout, HelpDescribesEveryEditAndButtonOfTheWindows) {
  EXPECT_EQ(Described(DescribeKelvo2Controls), Clickable({kelvo2.get(), Kelvo2fAbt}));
  EXPECT_EQ(Described(DescribeKelvo1Controls), Clickable({kelvo1.get(), Kelvo1fAbt}));
  // Ombrix's help says it has none.
  EXPECT_EQ(Clickable({ombrix.get()}), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace nuv::test

int main(int argc, char** argv) {
  return nuv::test::RunGuiTests(argc, argv, "windows_layout_test");
}
