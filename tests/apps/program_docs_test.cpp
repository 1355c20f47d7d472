// What the three programs install beside themselves, from an install of this build into
// a scratch prefix: each manual page covers what the program's --help lists and renders
// without a warning; each menu entry is valid and names the installed program and icon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ombrix_process.h"

namespace nuv::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The full path of a program on PATH; empty when there is none.
std::string Which(const std::string& name) {
  std::stringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// The tool's exit status and everything it printed.
struct TToolRun {
  int status;
  std::string output;
};
TToolRun RunTool(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = Which(name);
  if (path.empty()) return {-1, name + " is not installed (scripts/packages.d/docs.txt)"};
  TProcess p(path, args);
  const int status = p.WaitExit(60000);
  return {status, p.Out() + p.Err()};
}

// The names --help lists in a section: the first word of each entry line.
std::set<std::string> HelpNames(const std::string& help, const std::string& section) {
  std::set<std::string> names;
  bool in = false;
  for (const std::string& line : TProcess::Split(help)) {
    if (!line.empty() && line[0] != ' ') in = line.rfind(section, 0) == 0;
    static const std::regex entry("^  (\\S+)( .*)?$");
    std::smatch m;
    if (in && std::regex_match(line, m, entry) && m[1] != "none:") names.insert(m[1]);
  }
  return names;
}

// The items of a section of the manual page: the first word of the line after each .TP
// at the section's own level (not inside .RS), roff's "\-" read as "-".
std::set<std::string> ManItems(const std::string& roff, const std::string& section) {
  std::set<std::string> items;
  bool in = false, tagNext = false;
  int nested = 0;
  for (std::string line : TProcess::Split(roff)) {
    if (line.rfind(".SH", 0) == 0)
      in = line == ".SH " + section || line == ".SH \"" + section + "\"";
    if (!in) continue;
    nested += line == ".RS" ? 1 : line == ".RE" ? -1 : 0;
    if (tagNext) {
      static const std::regex tag("^\\.(B|BI|BR) (\\S+).*$");
      std::smatch m;
      if (std::regex_match(line, m, tag)) {
        std::string word = std::regex_replace(m[2].str(), std::regex("\\\\-"), "-");
        items.insert(word.substr(0, word.find_first_of("=\"")));
      }
    }
    tagNext = line == ".TP" && nested == 0;
  }
  return items;
}

class ProgramDocs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = fs::temp_directory_path() / ("program_docs_" + std::to_string(getpid()));
    TProcess install(NUV_CMAKE_COMMAND, {"--install", NUV_BUILD_DIR, "--prefix", prefix_.string()});
    installStatus_ = install.WaitExit(120000);
    installLog_ = install.Out() + install.Err();
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }
  void SetUp() override { ASSERT_EQ(installStatus_, 0) << installLog_; }

  static fs::path prefix_;
  static int installStatus_;
  static std::string installLog_;
};
fs::path ProgramDocs::prefix_;
int ProgramDocs::installStatus_ = -1;
std::string ProgramDocs::installLog_;

const char* const kPrograms[] = {"Kelvo2", "Kelvo1", "Ombrix"};

TEST_F(ProgramDocs, EachManualPageCoversTheHelpAndRendersWithoutWarnings) {
  for (const std::string program : kPrograms) {
    SCOPED_TRACE(program);
    TProcess help((prefix_ / "bin" / program).string(), {"--help"});
    ASSERT_EQ(help.WaitExit(10000), 0);
    const fs::path page = prefix_ / "share/man/man1" / (program + ".1");
    const std::string roff = ReadFile(page);
    ASSERT_FALSE(roff.empty()) << page;
    EXPECT_EQ(ManItems(roff, "OPTIONS"), HelpNames(help.Out(), "Options:"));
    EXPECT_EQ(ManItems(roff, "CONTROLS"), HelpNames(help.Out(), "Controls"));
    EXPECT_EQ(ManItems(roff, "EXIT STATUS"), HelpNames(help.Out(), "Exit status:"));
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXAMPLES"})
      EXPECT_NE(roff.find("\n.SH " + std::string(section) + "\n"), std::string::npos) << section;

    const TToolRun groff = RunTool("groff", {"-man", "-Tutf8", "-ww", "-z", page.string()});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.output, "") << "warnings";
  }
}

TEST_F(ProgramDocs, EachMenuEntryIsValidAndNamesTheInstalledProgramAndIcon) {
  for (const std::string program : kPrograms) {
    SCOPED_TRACE(program);
    const fs::path entry = prefix_ / "share/applications" / (program + ".desktop");
    const TToolRun validate = RunTool("desktop-file-validate", {entry.string()});
    EXPECT_EQ(validate.status, 0);
    EXPECT_EQ(validate.output, "") << "neither errors nor hints";

    const std::string text = ReadFile(entry);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\nExec=(\\S+)")));
    EXPECT_EQ(access((prefix_ / "bin" / m[1].str()).c_str(), X_OK), 0) << m[1];
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\nIcon=(\\S+)")));
    const fs::path icon = prefix_ / "share/icons/hicolor/scalable/apps" / (m[1].str() + ".svg");
    const TToolRun xml = RunTool("xmllint", {"--noout", icon.string()});
    EXPECT_EQ(xml.status, 0) << xml.output;
    EXPECT_NE(ReadFile(icon).find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  }
}

}  // namespace
}  // namespace nuv::test
