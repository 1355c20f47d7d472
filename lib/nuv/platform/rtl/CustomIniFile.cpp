#include <nuv/platform/rtl/CustomIniFile.h>

#include <nuv/platform/rtl/StrUtils.h>

namespace nuv {

std::int32_t TCustomIniFile::ReadInteger(const std::string& section, const std::string& ident,
                                         std::int32_t def) {
  std::string s = ReadString(section, ident, "");
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.replace(0, 2, "$");
  return StrToIntDef(s, def);
}

void TCustomIniFile::WriteInteger(const std::string& section, const std::string& ident,
                                  std::int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

}  // namespace nuv
