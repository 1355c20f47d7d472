/*
 * Turns the program's arguments into settings and a list of actions, and builds the --help text
 * from the same option table. The constructor enters the standard options; a program adds its own
 * before Parse, which looks up each argument and runs its handler. Handlers change the
 * TCommandLine they are given: they set a field or append to actions_, so the actions keep their
 * command-line order. A handler refuses a value by throwing, and Parse turns that into a message
 * and status 2.
 */
#include "forms/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace nuv {

namespace {

// A whole number of milliseconds, 0 to 2^31-1, in ten digits at most.
bool ParseMs(const std::string& text, int& ms) {
  long long v = 0;
  // Ten characters are enough for 2147483647 and make the cast below fit; 00000000005 is refused
  // for its length, though its value is small.
  if (text.size() > 10 || !ParseWholeNumber(text, 0, 2147483647LL, v)) return false;
  ms = static_cast<int>(v);
  return true;
}

// text with indent blanks after each of its line breaks.
std::string IndentLines(std::string text, std::size_t indent) {
  // The step passes the line break and the blanks just inserted: in "a\nb" with indent 2 the break
  // is at 1 and the search resumes at 4, on the b.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += indent + 1)
    text.insert(at + 1, std::string(indent, ' '));
  return text;
}

// A --help entry: "  head" padded to column, then the text; a head too long for that
// gets a line of its own.
std::string HelpItem(const std::string& head, const std::string& text, std::size_t column) {
  std::string line = "  " + head;
  // A head that exactly fills the column also gets its own line, since no blank would part it from
  // the text. "  --quit-after MS" has 17 characters and is padded to 24.
  if (line.size() < column)
    line.resize(column, ' ');
  else
    line += "\n" + std::string(column, ' ');
  return line + IndentLines(text, column) + "\n";
}

std::string BaseName(const char* path) {
  const std::string p = path != nullptr ? path : "";
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Carries a refusal out of a standard option's handler, which has no return value, up to Parse.
struct TUsageError {
  std::string text;
};

}  // namespace

bool ParseWholeNumber(const std::string& text, long long min, long long max, long long& value) {
  // With 18 digits at most, v stays below 10^18 and the loop cannot overflow a long long. Signs
  // and blanks fail as non-digits, and value is left alone on failure.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  value = v;
  return true;
}

TCommandLine::TCommandLine() {
  AddStandardOptions();
  DescribeExitStatus(1, "without --console: there is no display for the window");
  DescribeExitStatus(2,
                     "a usage error: an unknown option or a bad value, or an action\n"
                     "naming a control the program does not have");
}

void TCommandLine::AddStandardOptions() {
  // These lambdas are written inside a member function, so they may set private fields directly.
  AddOption("--console", "",
            "run without windows: each log line goes to standard output (UTF-8),\n"
            "message boxes and error reports to standard error",
            [](TCommandLine& c, const std::string&) { c.console_ = true; });
  AddOption("--ini", "FILE", "use FILE instead of the default ini file",
            [](TCommandLine& c, const std::string& v) { c.iniFile_ = v; });
  AddOption("--set", "NAME=TEXT",
            "action: set the text of the edit NAME as typing would (its\n"
            "change handler runs; nothing happens when it is disabled)",
            [](TCommandLine& c, const std::string& v) {
              // The first '=' splits, so NAME=a=b sets the text a=b and NAME= sets an empty text;
              // a missing name is refused.
              const auto eq = v.find('=');
              if (eq == std::string::npos || eq == 0)
                throw TUsageError{"--set needs NAME=TEXT, not '" + v + "'"};
              c.AddSet(v.substr(0, eq), v.substr(eq + 1));
            });
  AddOption("--click", "NAME",
            "action: click the button or radio button NAME as a user would\n"
            "(nothing happens when it is disabled)",
            [](TCommandLine& c, const std::string& v) { c.AddClick(v); });
  AddOption("--wait", "MS", "action: let events run for MS milliseconds",
            [](TCommandLine& c, const std::string& v) {
              int ms = 0;
              if (!ParseMs(v, ms)) throw TUsageError{"--wait needs milliseconds, not '" + v + "'"};
              c.AddWait(ms);
            });
  AddOption("--grab", "FILE", "action: save the main window as a PNG image (GUI only)",
            [](TCommandLine& c, const std::string& v) { c.AddGrab(v); });
  AddOption("--quit-after", "MS",
            "close the main window MS milliseconds after the last action, as\n"
            "Quit does",
            [](TCommandLine& c, const std::string& v) {
              int ms = 0;
              if (!ParseMs(v, ms))
                throw TUsageError{"--quit-after needs milliseconds, not '" + v + "'"};
              // This is a setting, not an action: its place among the arguments does not matter,
              // and the last one given counts.
              c.quitAfter_ = ms;
            });
  // Parse answers --help before it would call a handler, so none is needed.
  AddOption("--help", "", "print this text", nullptr);
}

void TCommandLine::AddOption(const std::string& name, const std::string& valueName,
                             const std::string& help, TOptionHandler handler) {
  if (Find(name) != nullptr) throw std::invalid_argument("option " + name + " exists already");
  options_.push_back(TOption{name, valueName, help, std::move(handler)});
}

const TCommandLine::TOption* TCommandLine::Find(const std::string& name) const {
  for (const TOption& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

void TCommandLine::DescribeControl(const std::string& name, const std::string& kind,
                                   const std::string& help) {
  controls_.push_back(TControlHelp{name, kind, help});
}

void TCommandLine::DescribeExitStatus(int status, const std::string& help) {
  exitStatuses_.emplace_back(status, help);
}

void TCommandLine::AddExample(const std::string& command, const std::string& help) {
  examples_.emplace_back(command, help);
}

void TCommandLine::AddSet(const std::string& name, const std::string& text) {
  // The values follow the field order of TConsoleAction: Kind, Name, Text, Ms, Until.
  actions_.push_back(TConsoleAction{TConsoleAction::akSet, name, text, 0, {}});
}
void TCommandLine::AddClick(const std::string& name) {
  actions_.push_back(TConsoleAction{TConsoleAction::akClick, name, "", 0, {}});
}
void TCommandLine::AddWait(int ms) {
  actions_.push_back(TConsoleAction{TConsoleAction::akWait, "", "", ms, {}});
}
void TCommandLine::AddGrab(const std::string& file) {
  actions_.push_back(TConsoleAction{TConsoleAction::akGrab, file, "", 0, {}});
}
void TCommandLine::AddWaitUntil(std::function<bool()> until, int limitMs) {
  actions_.push_back(
      TConsoleAction{TConsoleAction::akWaitUntil, "", "", limitMs, std::move(until)});
}

int TCommandLine::UsageError(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program_.c_str(), text.c_str(),
               program_.c_str());
  return 2;
}

int TCommandLine::Parse(int argc, char** argv) {
  // Comes first because the usage message and the help text both print the name.
  if (argc > 0) program_ = BaseName(argv[0]);
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      std::string value;
      bool inlineValue = false;
      // Only arguments that begin with "--" are split: --ini=a.ini gives --ini and a.ini, while
      // -x=1 is looked up whole. The value is copied before resize cuts it off.
      if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        inlineValue = true;
      }
      // Points into options_, so a handler must not call AddOption while it runs.
      const TOption* o = Find(arg);
      if (o == nullptr) throw TUsageError{"unknown option '" + arg + "'"};
      // Ends parsing at once: later arguments are not looked at, but an error before --help is
      // reported instead.
      if (o->name == "--help") {
        std::fputs(HelpText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
      }
      if (o->valueName.empty()) {
        // Tests the flag and not the text, so that --console= is refused too.
        if (inlineValue) throw TUsageError{arg + " takes no value"};
      } else if (!inlineValue) {
        if (i + 1 >= argc) throw TUsageError{arg + " needs " + o->valueName};
        // The next argument is taken as it stands, even with leading dashes: --ini --console names
        // a file "--console" and leaves the mode alone.
        value = argv[++i];
      }
      o->handler(*this, value);
    }
  } catch (const TUsageError& e) {
    return UsageError(e.text);
  } catch (const std::invalid_argument& e) {
    // Handlers of the program's own options refuse a value this way, as TUsageError is local to
    // this source.
    return UsageError(e.what());
  }
  return -1;
}

std::string TCommandLine::HelpText() const {
  std::string text = "Usage: " + program_ + " [OPTION]...\n";
  if (!description_.empty()) text += description_ + "\n";
  text += "\nOptions:\n";
  for (const TOption& o : options_)
    text += HelpItem(o.name + (o.valueName.empty() ? "" : " " + o.valueName), o.help, 24);
  text += "\nControls (the NAME of --set and --click):\n";
  if (controls_.empty()) text += "  none: the window has no edits or buttons\n";
  for (const TControlHelp& c : controls_) text += HelpItem(c.Name, c.Kind + ": " + c.Help, 24);
  text +=
      "\nActions (--set, --click, --wait, --grab and the program's shorthands) run in the\n"
      "order given, once the main window is first shown. SIGINT and SIGTERM close the main\n"
      "window as Quit does. Without --console the program needs a display (DISPLAY,\n"
      "WAYLAND_DISPLAY or QT_QPA_PLATFORM).\n";
  text += "\nExit status:\n";
  // Sorts a copy, as this method is const; the stable sort keeps entries with the same status in
  // the order they were added.
  std::vector<std::pair<int, std::string>> statuses = exitStatuses_;
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [status, help] : statuses) text += HelpItem(std::to_string(status), help, 6);
  if (!examples_.empty()) text += "\nExamples:\n";
  // Continuation lines are indented by hand here: those of a command by 4, two deeper than its
  // first line, and those of the help by 6, level with its start.
  for (const auto& [command, help] : examples_)
    text += "  " + IndentLines(command, 4) + "\n      " + IndentLines(help, 6) + "\n";
  return text;
}

}  // namespace nuv
