// The UTF-8 ini file loading arbitrary bytes from a file, then read and changed.
//
// Input: one settings byte (bit 0: ForceAnsi; bit 1: ANSI code page 932 instead of
// 1252; bit 2: change the file after reading it), then the file's bytes.
//
// Checked, after loading and after each change: every key of every section, looked up
// through ReadString (the hashed key index), gives what a walk through the section's
// entries gives: the value of the last entry of that name, case ignored by the ANSI code
// page; and a key spelled "name=more" finds nothing of "name". UpdateFile and loading
// again keep every section and entry (with ForceAnsi off, non-ASCII text goes to UTF-8
// and back, so from the second writing on).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include <nuv/IniFiles/IniFiles.h>
#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/CustomIniFile.h>
#include <nuv/platform/rtl/StringList.h>

using namespace nuv;

namespace {

// A folder of our own for the run's one file, removed at exit.
const std::string& FilePath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "nuv-ini-fuzz-XXXXXX").string();
    NUV_FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    static std::string removeAtExit = dir;
    std::atexit([] { std::filesystem::remove_all(removeAtExit); });
    return dir + "/fuzz.ini";
  }();
  return path;
}

std::vector<std::string> Items(const TStrings& s) {
  std::vector<std::string> v;
  for (int i = 0; i < s.Count(); ++i) v.push_back(s.Strings(i));
  return v;
}

// The sections in order, each with the entries ReadSectionValues gives for its name.
using TSnapshot = std::vector<std::pair<std::string, std::vector<std::string>>>;

TSnapshot Snapshot(TNuvUtf8IniFile& ini) {
  TStringList names;
  ini.ReadSections(names);
  TSnapshot snap;
  for (const std::string& name : Items(names)) {
    TStringList values;
    ini.ReadSectionValues(name, values);
    snap.emplace_back(name, Items(values));
  }
  return snap;
}

// What ReadString must give: the value of the last entry whose name is key.
std::string LastValue(const std::vector<std::string>& entries, const std::string& key,
                      const std::string& def) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto eq = it->find('=');
    if (eq != std::string::npos && AnsiSameText(std::string_view(*it).substr(0, eq), key))
      return it->substr(eq + 1);
  }
  return def;
}

void CheckLookups(TNuvUtf8IniFile& ini) {
  const std::string def = "\n(none)";  // no entry holds a line end
  for (const auto& [section, entries] : Snapshot(ini)) {
    for (const std::string& entry : entries) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      std::vector<std::string> keys = {name, AnsiUpperCase(name), name + "="};
      const auto eq2 = entry.find('=', eq + 1);
      if (eq2 != std::string::npos) keys.push_back(entry.substr(0, eq2));
      for (const std::string& key : keys) {
        NUV_FUZZ_CHECK(ini.ReadString(section, key, def) == LastValue(entries, key, def));
        ini.ReadInteger(section, key, -1);  // for the sanitizers only
      }
    }
  }
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  NUV_FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::TFuzzInput in(data, size);
  const std::uint8_t settings = in.Byte();
  const bool forceAnsi = settings & 1;
  NUV_FUZZ_CHECK(SetACP(settings & 2 ? 932 : 1252));
  const std::string& path = FilePath();
  WriteBytes(path, in.Rest());

  TSnapshot loaded;
  {
    TNuvUtf8IniFile ini(path, forceAnsi);
    CheckLookups(ini);
    loaded = Snapshot(ini);
    ini.UpdateFile();
  }
  {
    TNuvUtf8IniFile again(path, forceAnsi);
    if (!forceAnsi) {
      // Text that needed UTF-8 came back through it: from now on it must hold still.
      loaded = Snapshot(again);
      again.UpdateFile();
    }
  }
  TNuvUtf8IniFile ini(path, forceAnsi);
  NUV_FUZZ_CHECK(Snapshot(ini) == loaded);
  CheckLookups(ini);

  if (settings & 4 && !loaded.empty()) {
    // Changes the index must follow: replace, add, delete, erase.
    const std::string section = loaded.front().first;
    const std::vector<std::string>& entries = loaded.front().second;
    const std::string key = entries.empty() ? "k" : entries.front().substr(0, entries.front().find('='));
    ini.WriteString(section, key, "written");
    CheckLookups(ini);
    ini.WriteString(section, key + "=x", "y");
    ini.WriteString("added", key, "v");
    CheckLookups(ini);
    ini.DeleteKey(section, key);
    CheckLookups(ini);
    ini.EraseSection(section);
    CheckLookups(ini);
  }
  return 0;
}
