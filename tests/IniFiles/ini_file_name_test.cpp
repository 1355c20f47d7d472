/*
 * Checks where the default INI file lands as the environment changes: under XDG_CONFIG_HOME, else
 * under .config in HOME, else beside the program. Each test sets the variables for its own scope
 * and compares whole paths, which pins both the order of preference and the last resort.
 */
#include <gtest/gtest.h>

#include <string>

#include <nuv/IniFiles/IniFiles.h>
#include "Streams/TempDir.h"
#include <nuv/platform/rtl/Files.h>

using namespace nuv;
using nuvtest::ScopedEnv;
using nuvtest::TempDir;

namespace {
std::string ProgramIni() { return ChangeFileExt(ExtractFileName(ProgramPath()), ".ini"); }
}  // namespace

TEST(IniFileNameTest, ConfigHomeFolderIsCreated) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Path("cfg/deeper"));
  EXPECT_EQ(GetLocalAppDataFolder("NUV"), tmp.Path("cfg/deeper/NUV"));
  EXPECT_TRUE(DirectoryExists(tmp.Path("cfg/deeper/NUV")));
  EXPECT_EQ(DefaultIniFileName(), tmp.Path("cfg/deeper/NUV/") + ProgramIni());
  EXPECT_TRUE(ProgramIni().ends_with("ini_file_name_test.ini")) << ProgramIni();
}

TEST(IniFileNameTest, HomeConfigWhenNoConfigHome) {
  TempDir tmp;
  // A relative XDG_CONFIG_HOME counts as unset, so both rounds must end in the folder under HOME.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/path"}) {
    SCOPED_TRACE(xdg ? xdg : "(unset)");
    ScopedEnv unsetXdg("XDG_CONFIG_HOME", xdg ? std::optional<std::string>(xdg) : std::nullopt);
    ScopedEnv home("HOME", tmp.Dir());
    EXPECT_EQ(DefaultIniFileName(), tmp.Path(".config/NUV/") + ProgramIni());
  }
}

TEST(IniFileNameTest, FallsBackBesideTheProgram) {
  TempDir tmp;
  const std::string besideProgram = ChangeFileExt(ProgramPath(), ".ini");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(GetLocalAppDataFolder("NUV"), "");
    EXPECT_EQ(DefaultIniFileName(), besideProgram);
  }
  nuvtest::WriteFile(tmp.Path("file"), "");
  // An absolute but unusable XDG_CONFIG_HOME gives an empty folder name, unlike a relative one,
  // which gives way to HOME.
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Path("file"));  // cannot hold a folder
  EXPECT_EQ(GetLocalAppDataFolder("NUV"), "");
  EXPECT_EQ(DefaultIniFileName(), besideProgram);
}
