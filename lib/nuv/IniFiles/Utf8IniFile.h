/// @file
/// A settings file of sections and key=value lines kept in memory. Reads ANSI, or UTF-8
/// and UTF-16 by their byte-order marks; writes ANSI, or UTF-8 with a mark when a line
/// needs it and ForceAnsi is off.
#pragma once

#include <string>

#include <nuv/IniFiles/HackHashedStringList.h>
#include <nuv/IniFiles/IniKeyIndex.h>
#include <nuv/platform/rtl/CustomIniFile.h>

namespace nuv {

/// @copydoc nuv/IniFiles/Utf8IniFile.h
class TNuvUtf8IniFile : public TCustomIniFile {
 public:
  /// Reads the file; a missing file (or an empty name) gives an empty object.
  TNuvUtf8IniFile(const std::string& fileName, bool forceAnsi);
  /// Does not write the file: changes not followed by UpdateFile are lost.
  ~TNuvUtf8IniFile() override = default;
  TNuvUtf8IniFile(const TNuvUtf8IniFile&) = delete;
  TNuvUtf8IniFile& operator=(const TNuvUtf8IniFile&) = delete;
  const char* ClassName() const override { return "TNuvUtf8IniFile"; }

  /// Look-ups ignore case and find the last section, and in it the last key, of a name.
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& def) override;
  /// Only memory changes; the text stored is ident=value, nothing trimmed.
  void WriteString(const std::string& section, const std::string& ident,
                   const std::string& value) override;
  void ReadSection(const std::string& section, TStrings& strings) override;
  void ReadSections(TStrings& strings) override;
  void ReadSectionValues(const std::string& section, TStrings& strings) override;
  void EraseSection(const std::string& section) override;
  void DeleteKey(const std::string& section, const std::string& ident) override;
  /// Rewrites the whole file from memory.
  void UpdateFile() override;
  /// Replaces the memory copy by the file's content.
  virtual void LoadValues();

  bool ForceAnsi() const { return forceAnsi_; }
  void SetForceAnsi(bool on) { forceAnsi_ = on; }

 private:
  THackHashedStringList* Entries(int sectionIndex) const;
  THackHashedStringList* AddSection(const std::string& name);
  // Strings := the keys (or the whole entries) of the section, in one update bracket.
  void CopySection(const std::string& section, TStrings& strings, bool keysOnly) const;
  // The key index, built anew when the file changed in ways it cannot follow.
  const TIniKeyIndex& Keys();

  THackHashedStringList sections_;  // each item owns its entry list
  TIniKeyIndex keys_;               // the keys of all sections, for ReadString
  bool forceAnsi_;
};

}  // namespace nuv
