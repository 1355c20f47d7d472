// A multi-line text control and its list of lines.
#pragma once

#include <string>
#include <vector>

#include "forms/Control.h"

namespace nuv {

class TMemo;

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TBorderStyle { bsNone, bsSingle };

// The memo's lines. A text added with line breaks in it (CR LF, LF or CR) becomes as
// many lines, as it does in an edit control. Objects are not kept.
class TMemoLines : public TStrings {
 public:
  explicit TMemoLines(TMemo* memo) : memo_(memo) {}
  const char* ClassName() const override { return "TMemoLines"; }

  int Count() const override { return static_cast<int>(lines_.size()); }
  const std::string& Strings(int index) const override;
  void SetStrings(int index, const std::string& s) override;
  TObject* Objects(int) const override { return nullptr; }
  void SetObjects(int, TObject*) override {}
  void InsertObject(int index, const std::string& s, TObject* obj) override;
  void Delete(int index) override;
  void Clear() override;

 protected:
  // Holds the widget from repainting inside BeginUpdate/EndUpdate.
  void SetUpdateState(bool updating) override;

 private:
  friend class TMemo;
  void CheckIndex(int index, int limit) const;

  TMemo* memo_;
  std::vector<std::string> lines_;
};

class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  const char* ClassName() const override { return "TMemo"; }

  TStrings* Lines() { return &lines_; }
  // The lines joined with CR LF; setting it replaces them all.
  std::string Text() const;
  void SetText(const std::string& text);

  // Scrolls the view to the caret, which follows the last line added or deleted.
  void ScrollToCaret();

  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle s);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  // On by default; long lines wrap at the right edge instead of scrolling.
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool on);
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle s);
  // A family such as "Courier New" asks for a monospaced font; when that family is not
  // installed, or what stands in for it is not monospaced, the memo shows the font
  // configuration's generic "monospace" family.
  const std::string& FontName() const { return fontName_; }
  void SetFontName(const std::string& name);

  // Console mode: each line added is written to standard output (UTF-8, flushed). On
  // by default; a memo that only holds fixed text (an about box) turns it off.
  bool ConsoleEcho() const { return consoleEcho_; }
  void SetConsoleEcho(bool on) { consoleEcho_ = on; }

 private:
  friend class TMemoLines;
  // From the widget: the user edited the text.
  void WidgetTextEdited();

  TMemoLines lines_;
  TScrollStyle scrollBars_ = ssNone;
  bool readOnly_ = false;
  bool wordWrap_ = true;
  TBorderStyle borderStyle_ = bsSingle;
  std::string fontName_;
  bool consoleEcho_ = true;
  bool updatingWidget_ = false;
};

// The log routine of the programs' forms: with the lines held from repainting, if the
// memo holds more than 200 lines its first line is deleted 50 times; then the line is
// added, the repainting released and the view scrolled to the caret.
void DisplayLogLine(TMemo& memo, const std::string& line);

}  // namespace nuv
