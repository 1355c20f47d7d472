/// @file
/// The hashed string list of the ini file: a look-up of a string or of a name that
/// occurs more than once finds its last occurrence.
#pragma once

#include <string_view>

#include <nuv/platform/rtl/StringList.h>

namespace nuv {

/// @copydoc nuv/IniFiles/HackHashedStringList.h
class THackHashedStringList : public THashedStringList {
 public:
  const char* ClassName() const override { return "THackHashedStringList"; }
  int IndexOf(const std::string& s) const override { return HashedIndex(s, false, true); }
  int IndexOfName(const std::string& name) const override { return HashedIndex(name, true, true); }
  /// As IndexOfName; *entry views the found item's text until the list changes.
  int IndexOfName(const std::string& name, std::string_view* entry) const {
    return HashedIndex(name, true, true, entry);
  }
};

}  // namespace nuv
