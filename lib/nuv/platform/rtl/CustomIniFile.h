/// @file
/// The abstract ini file: a file name and the typed reads and writes built on the
/// string operations of a concrete class.
#pragma once

#include <cstdint>
#include <string>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/StringList.h>

namespace nuv {

/// @copydoc nuv/platform/rtl/CustomIniFile.h
class TCustomIniFile : public TObject {
 public:
  explicit TCustomIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
  const char* ClassName() const override { return "TCustomIniFile"; }

  const std::string& FileName() const { return fileName_; }

  virtual std::string ReadString(const std::string& section, const std::string& ident,
                                 const std::string& def) = 0;
  virtual void WriteString(const std::string& section, const std::string& ident,
                           const std::string& value) = 0;
  virtual void ReadSection(const std::string& section, TStrings& strings) = 0;
  virtual void ReadSections(TStrings& strings) = 0;
  virtual void ReadSectionValues(const std::string& section, TStrings& strings) = 0;
  virtual void EraseSection(const std::string& section) = 0;
  virtual void DeleteKey(const std::string& section, const std::string& ident) = 0;
  virtual void UpdateFile() = 0;

  /// The value as a number: decimal with an optional sign, or hexadecimal after "$" or
  /// "0x"; def for anything else, an empty or missing value included.
  virtual std::int32_t ReadInteger(const std::string& section, const std::string& ident,
                                   std::int32_t def);
  virtual void WriteInteger(const std::string& section, const std::string& ident,
                            std::int32_t value);

 private:
  std::string fileName_;
};

}  // namespace nuv
