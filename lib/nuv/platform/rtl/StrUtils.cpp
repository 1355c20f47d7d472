#include <nuv/platform/rtl/StrUtils.h>

namespace nuv {

std::string Trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

bool TryStrToInt(std::string_view s, std::int32_t* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const bool hex = i < s.size() && s[i] == '$';
  if (hex) ++i;
  if (i >= s.size()) return false;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * (hex ? 16 : 10) + digit;
    if (v > (hex ? 0xFFFFFFFFull : 0x80000000ull)) return false;
  }
  if (hex) {
    const auto bits = static_cast<std::uint32_t>(negative ? 0u - static_cast<std::uint32_t>(v)
                                                          : static_cast<std::uint32_t>(v));
    *value = static_cast<std::int32_t>(bits);
    return true;
  }
  if (!negative && v > 0x7FFFFFFFull) return false;
  *value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                    : static_cast<std::int32_t>(v);
  return true;
}

std::int32_t StrToIntDef(std::string_view s, std::int32_t def) {
  std::int32_t v;
  return TryStrToInt(s, &v) ? v : def;
}

}  // namespace nuv
