/*
 * Builds the path of a program's ini file, creating the folder for it along the way, and falls
 * back to a path beside the program when that folder cannot be had.
 */
#include <nuv/IniFiles/IniFileName.h>

#include <nuv/platform/rtl/Files.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

std::string GetLocalAppDataFolder(const std::string& subFolder) {
  std::string base;
  if (!LocalAppDataPath(&base)) return std::string();
  const std::string full = ExpandFileName(base);
  if (full.empty()) return std::string();
  const std::string path = IncludeTrailingPathDelimiter(full) + subFolder;
  try {
    return ForceDirectories(path) ? path : std::string();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string DefaultIniFileName() {
  const std::string folder = GetLocalAppDataFolder("NUV");
  const std::string program = ProgramPath();
  // A program named "tool.bin" gets "tool.ini" in either branch.
  if (!folder.empty())
    return IncludeTrailingPathDelimiter(folder) + ChangeFileExt(ExtractFileName(program), ".ini");
  return ChangeFileExt(program, ".ini");
}

}  // namespace nuv
