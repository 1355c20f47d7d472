#include "forms/Memo.h"

#include <QFont>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <stdexcept>

#include "forms/AnsiText.h"
#include "forms/Application.h"
#include "forms/QtBridge.h"

namespace nuv {

namespace {

// Splits at CR LF, LF or CR; a text ending in a break ends in an empty line, as the
// edit control shows it.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '\r' || ch == '\n') {
      out.push_back(cur);
      cur.clear();
      // Steps over the LF of a CR LF pair so that it counts as one break.
      if (ch == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      // A break in last place still opens a line: "a\r\n" gives "a" and "".
      if (i + 1 == s.size()) out.emplace_back();
    } else {
      cur += ch;
    }
  }
  // An empty text gives one empty line, so adding "" still adds a line.
  if (out.empty() || !cur.empty()) out.push_back(cur);
  return out;
}

QPlainTextEdit* Edit(TMemo* memo) { return static_cast<QPlainTextEdit*>(memo->Widget()); }

// Narrow, wide and punctuation characters take the same advance: a monospaced font.
bool EvenAdvances(const QFontMetrics& m) {
  const int w = m.horizontalAdvance(QChar('W'));
  for (const char c : {'i', 'm', '.', ' '})
    if (m.horizontalAdvance(QChar(c)) != w) return false;
  return true;
}

}  // namespace

// ---- TMemoLines ---------------------------------------------------------------------

void TMemoLines::CheckIndex(int index, int limit) const {
  // The limit is inclusive: Count() - 1 to reach an existing line, Count() to insert, which allows
  // appending. On an empty list the first form refuses every index.
  if (index < 0 || index > limit)
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TMemoLines::Strings(int index) const {
  CheckIndex(index, Count() - 1);
  return lines_[static_cast<std::size_t>(index)];
}

void TMemoLines::SetStrings(int index, const std::string& s) {
  CheckIndex(index, Count() - 1);
  if (s.find_first_of("\r\n") != std::string::npos) {
    // Deleting the last line leaves index equal to Count(), which is still a valid place to
    // insert.
    Delete(index);
    Insert(index, s);
    return;
  }
  lines_[static_cast<std::size_t>(index)] = s;
  if (QPlainTextEdit* w = Edit(memo_)) {
    // insertText emits textChanged at once; without the flag the handler would rebuild lines_ in
    // the middle of this change.
    memo_->updatingWidget_ = true;
    QTextCursor c(w->document()->findBlockByNumber(index));
    // The selection stops before the block separator, so only the text is replaced and the block
    // count stays the same.
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertText(ToQString(s));
    w->setTextCursor(c);
    memo_->updatingWidget_ = false;
  }
}

void TMemoLines::InsertObject(int index, const std::string& s, TObject*) {
  CheckIndex(index, Count());
  const bool echo = !GuiMode() && memo_->consoleEcho_;
  QPlainTextEdit* w = Edit(memo_);
  for (const std::string& line : SplitLines(s)) {
    if (w != nullptr) {
      memo_->updatingWidget_ = true;
      QTextDocument* doc = w->document();
      QTextCursor c(doc);
      // An empty document already has one block, so the first line fills it. Opening another would
      // leave the widget one line ahead of lines_.
      if (lines_.empty()) {
        c.insertText(ToQString(line));
      } else if (index == Count()) {
        c.movePosition(QTextCursor::End);
        c.insertBlock();
        c.insertText(ToQString(line));
      } else {
        c.setPosition(doc->findBlockByNumber(index).position());
        c.insertText(ToQString(line));
        c.insertBlock();
      }
      // Moves the visible caret to the edit, which is where ScrollToCaret scrolls.
      w->setTextCursor(c);
      memo_->updatingWidget_ = false;
    }
    lines_.insert(lines_.begin() + index, line);
    if (echo) WriteConsoleLine(stdout, line);
    // The next piece of a multi-line text goes below this one, and the branch above is chosen
    // again with the new Count().
    ++index;
  }
}

void TMemoLines::Delete(int index) {
  CheckIndex(index, Count() - 1);
  if (QPlainTextEdit* w = Edit(memo_)) {
    memo_->updatingWidget_ = true;
    QTextDocument* doc = w->document();
    QTextCursor c(doc);
    if (Count() == 1) {
      c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    } else if (index < Count() - 1) {
      // Selecting up to the start of the next block takes the line's separator along, so no empty
      // block remains.
      c.setPosition(doc->findBlockByNumber(index).position());
      c.setPosition(doc->findBlockByNumber(index + 1).position(), QTextCursor::KeepAnchor);
    } else {
      const QTextBlock prev = doc->findBlockByNumber(index - 1);
      // The last line has no separator after it, so the one before it must go. A block's length
      // includes its separator, so this position is the end of the previous line's text.
      c.setPosition(prev.position() + prev.length() - 1);
      c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    }
    c.removeSelectedText();
    w->setTextCursor(c);
    memo_->updatingWidget_ = false;
  }
  // Comes last because the widget branch chooses its case by the count before the deletion.
  lines_.erase(lines_.begin() + index);
}

void TMemoLines::Clear() {
  lines_.clear();
  if (QPlainTextEdit* w = Edit(memo_)) {
    memo_->updatingWidget_ = true;
    w->clear();
    memo_->updatingWidget_ = false;
  }
}

void TMemoLines::SetUpdateState(bool updating) {
  if (QPlainTextEdit* w = Edit(memo_)) w->setUpdatesEnabled(!updating);
}

// ---- TMemo --------------------------------------------------------------------------

TMemo::TMemo(TComponent* owner) : TControl(owner), lines_(this) {
  SetBounds(0, 0, 185, 89);
  if (!GuiMode()) return;
  auto* w = new QPlainTextEdit();
  QObject::connect(w, &QPlainTextEdit::textChanged, [this] {
    if (!updatingWidget_) WidgetTextEdited();
  });
  SetWidget(w);
  // Has to follow SetWidget, since the wrap mode is applied to the widget.
  SetWordWrap(true);
}

void TMemo::WidgetTextEdited() {
  lines_.lines_.clear();
  const QString text = Edit(this)->toPlainText();
  // Splitting an empty text would give one empty line, while a cleared memo has none.
  if (text.isEmpty()) return;
  for (const QString& line : text.split(QChar('\n'))) lines_.lines_.push_back(FromQString(line));
}

std::string TMemo::Text() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.lines_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines_.lines_[i];
  }
  return text;
}

void TMemo::SetText(const std::string& text) {
  lines_.BeginUpdate();
  lines_.Clear();
  if (!text.empty()) lines_.Add(text);
  lines_.EndUpdate();
}

void TMemo::ScrollToCaret() {
  if (QPlainTextEdit* w = Edit(this)) w->ensureCursorVisible();
}

void TMemo::SetScrollBars(TScrollStyle s) {
  scrollBars_ = s;
  QPlainTextEdit* w = Edit(this);
  if (w == nullptr) return;
  const bool h = s == ssHorizontal || s == ssBoth;
  const bool v = s == ssVertical || s == ssBoth;
  w->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  w->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  // The horizontal bar takes part in the wrap decision, so it is made again. wordWrap_ keeps the
  // wish: going from ssBoth back to ssVertical restores wrapping.
  SetWordWrap(wordWrap_);
}

void TMemo::SetReadOnly(bool on) {
  readOnly_ = on;
  if (QPlainTextEdit* w = Edit(this)) w->setReadOnly(on);
}

// With a horizontal scroll bar the edit control scrolls instead of wrapping.
void TMemo::SetWordWrap(bool on) {
  wordWrap_ = on;
  QPlainTextEdit* w = Edit(this);
  if (w == nullptr) return;
  const bool wrap = on && scrollBars_ != ssHorizontal && scrollBars_ != ssBoth;
  w->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void TMemo::SetBorderStyle(TBorderStyle s) {
  borderStyle_ = s;
  if (QPlainTextEdit* w = Edit(this))
    w->setFrameShape(s == bsNone ? QFrame::NoFrame : QFrame::StyledPanel);
}

void TMemo::SetFontName(const std::string& name) {
  fontName_ = name;
  QPlainTextEdit* w = Edit(this);
  if (w == nullptr) return;
  QFont font = w->font();
  if (name.find("Courier") == std::string::npos && name.find("Mono") == std::string::npos) {
    font.setFamily(ToQString(name));
    w->setFont(font);
    return;
  }
  // The generic family stands in for a fixed-pitch family that is not installed, as the
  // font configuration resolves it. What the user sees is checked, not the font's entry:
  // a monospaced family may not be marked fixed pitch, and a stand-in may not be
  // monospaced at all; then the generic family alone.
  font.setFamilies({ToQString(name), QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  if (!EvenAdvances(QFontMetrics(font))) font.setFamilies({QStringLiteral("monospace")});
  w->setFont(font);
}

void DisplayLogLine(TMemo& memo, const std::string& line) {
  TStrings& lines = *memo.Lines();
  lines.BeginUpdate();
  try {
    // With one-line entries, 201 lines drop to 151 and the new one makes 152, so trimming happens
    // once in 50 calls rather than on each.
    if (lines.Count() > 200)
      for (int i = 0; i < 50; ++i) lines.Delete(0);
    lines.Add(line);
  } catch (...) {
    // Without this a failed insertion would leave the widget's repainting switched off.
    lines.EndUpdate();
    throw;
  }
  lines.EndUpdate();
  memo.ScrollToCaret();
}

}  // namespace nuv
