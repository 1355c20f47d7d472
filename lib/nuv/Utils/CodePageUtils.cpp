/*
 * Converts text between UTF-16 and code pages, and from one code page to another by way of UTF-16.
 * The zero-terminated forms pass non-empty text to the platform library, while ConvertCodePage
 * takes the whole std::string, embedded zeros included, and manages its own buffers. A failed
 * conversion gives empty text, which a caller cannot tell from empty input. The functions share no
 * state between calls.
 */
#include <nuv/Utils/CodePageUtils.h>

#include <cstring>
#include <memory>

namespace nuv {

std::u16string AnsiToWideCP(const char* s, UINT codePage) {
  std::u16string out;
  if (s && *s) MultiByteToWide(codePage, std::string_view(s), out);
  return out;
}

void AnsiToWideCP(const std::string& s, UINT codePage, std::u16string& out) {
  // Up to the first zero byte, as for the C-string form.
  const std::string_view text(s.c_str());
  if (text.empty() || !MultiByteToWide(codePage, text, out)) out.clear();
}

std::string WideToAnsiCP(const char16_t* s, UINT codePage) {
  std::string out;
  if (s && *s) WideToMultiByte(codePage, std::u16string_view(s), out);
  return out;
}

std::string ConvertCodePage(const std::string& s, UINT srcCodePage, UINT dstCodePage) {
  if (s.empty() || srcCodePage == dstCodePage) return s;
  // Texts up to this many UTF-16 units go through the stack, longer ones the heap.
  constexpr int kLocalUnits = 2048;
  char16_t local[kLocalUnits];
  const int srcLen = static_cast<int>(s.size());
  // A null target makes the platform return the size needed in UTF-16 units. 2048 units still fit
  // the local array, 2049 go to the heap.
  const int units = MultiByteToWideChar(srcCodePage, 0, s.data(), srcLen, nullptr, 0);
  if (units <= 0) return std::string();
  std::unique_ptr<char16_t[]> heap;
  char16_t* wide = local;
  if (units > kLocalUnits) {
    heap = std::make_unique<char16_t[]>(static_cast<std::size_t>(units));
    wide = heap.get();
  }
  if (MultiByteToWideChar(srcCodePage, 0, s.data(), srcLen, wide, units) != units)
    return std::string();
  const int bytes = WideCharToMultiByte(dstCodePage, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  const int n = WideCharToMultiByte(dstCodePage, 0, wide, units, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

std::string Utf8ToAnsiCP(const std::string& s, UINT dstCodePage) {
  return ConvertCodePage(s, CP_UTF8, dstCodePage);
}

bool IsUsAscii(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void SwapUtf16Bytes(const void* src, void* dst, int count) {
  const auto* in = static_cast<const BYTE*>(src);
  auto* out = static_cast<BYTE*>(dst);
  for (int i = 0; i < count; ++i) {
    // Both bytes are read before either is written, which lets src and dst be the same buffer.
    const BYTE lo = in[2 * i];
    const BYTE hi = in[2 * i + 1];
    out[2 * i] = hi;
    out[2 * i + 1] = lo;
  }
}

std::int32_t AtoiSkipSpaces(const char* s) {
  if (!s) return 0;
  while (*s == ' ') ++s;
  // Unsigned arithmetic keeps the wrap defined, where a signed overflow would not be: "4294967297"
  // gives 1.
  std::uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10u + static_cast<std::uint32_t>(*s - '0');
  return static_cast<std::int32_t>(v);
}

}  // namespace nuv
