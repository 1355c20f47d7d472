// The programs' command line: the mode, the ini file, and the actions a script runs in
// order once the main form is first shown. A program adds options of its own (often
// shorthands for actions) with AddOption before parsing.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nuv {

struct TConsoleAction {
  // akWaitUntil: let events run until Until holds, Ms at most; a program's shorthand
  // waits so for the end of a step it started.
  enum TKind { akSet, akClick, akWait, akGrab, akWaitUntil };
  TKind Kind = akWait;
  std::string Name;  // control (akSet, akClick) or PNG file (akGrab)
  std::string Text;  // akSet, as given on the command line (UTF-8)
  int Ms = 0;        // akWait, akWaitUntil
  std::function<bool()> Until;
};

// A control that --set or --click may name, as --help describes it.
struct TControlHelp {
  std::string Name;
  std::string Kind;  // "edit", "button" or "radio button"
  std::string Help;
};

// A whole number from min to max, digits only; false for anything else.
bool ParseWholeNumber(const std::string& text, long long min, long long max, long long& value);

class TCommandLine {
 public:
  using TOptionHandler = std::function<void(TCommandLine& cmd, const std::string& value)>;

  // With the standard options; the program's own are listed after them.
  TCommandLine();

  // name as "--server"; valueName empty for an option without a value. Throws
  // std::invalid_argument when the name is taken. A handler that refuses its value
  // throws std::invalid_argument with the reason: Parse reports it as a usage error.
  void AddOption(const std::string& name, const std::string& valueName, const std::string& help,
                 TOptionHandler handler);
  // A sentence or two printed first by --help.
  void SetDescription(const std::string& text) { description_ = text; }
  // What --help says of the controls, the exit statuses and the examples, in the order
  // added (the statuses sorted). An example's command may hold line breaks.
  void DescribeControl(const std::string& name, const std::string& kind, const std::string& help);
  const std::vector<TControlHelp>& ControlHelp() const { return controls_; }
  void DescribeExitStatus(int status, const std::string& help);
  void AddExample(const std::string& command, const std::string& help);

  // Parses argv[1..]. Returns -1 to go on; 0 after --help was printed on standard
  // output; 2 after a usage error was printed on standard error.
  int Parse(int argc, char** argv);
  std::string HelpText() const;
  const std::string& Program() const { return program_; }

  bool Console() const { return console_; }
  void SetConsole(bool on) { console_ = on; }
  // Empty unless --ini was given.
  const std::string& IniFile() const { return iniFile_; }
  // The ini file to use: the one given, else dflt.
  std::string IniFileOr(const std::string& dflt) const {
    return iniFile_.empty() ? dflt : iniFile_;
  }

  const std::vector<TConsoleAction>& Actions() const { return actions_; }
  void AddSet(const std::string& name, const std::string& text);
  void AddClick(const std::string& name);
  void AddWait(int ms);
  void AddGrab(const std::string& file);
  void AddWaitUntil(std::function<bool()> until, int limitMs);
  // Milliseconds after the last action at which the main form closes; -1 for never.
  int QuitAfter() const { return quitAfter_; }
  void SetQuitAfter(int ms) { quitAfter_ = ms; }

 private:
  struct TOption {
    std::string name;
    std::string valueName;
    std::string help;
    TOptionHandler handler;
  };
  const TOption* Find(const std::string& name) const;
  int UsageError(const std::string& text) const;
  void AddStandardOptions();

  std::string program_;
  std::string description_;
  std::vector<TOption> options_;
  std::vector<TControlHelp> controls_;
  std::vector<std::pair<int, std::string>> exitStatuses_;
  std::vector<std::pair<std::string, std::string>> examples_;
  bool console_ = false;
  std::string iniFile_;
  std::vector<TConsoleAction> actions_;
  int quitAfter_ = -1;
};

}  // namespace nuv
