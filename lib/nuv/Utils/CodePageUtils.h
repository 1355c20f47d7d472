/// @file
/// Code-page conversions over the platform's MultiByteToWideChar / WideCharToMultiByte
/// (flags 0, no default character), and small text helpers.
#pragma once

#include <cstdint>
#include <string>

#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/Types.h>

namespace nuv {

/// Zero-terminated text (or none) to and from UTF-16; empty for none, for empty text,
/// and when the platform cannot convert. The string forms stop at a zero as well.
std::u16string AnsiToWideCP(const char* s, UINT codePage);
/// The same into out, whose storage is reused (for a caller converting line after line).
void AnsiToWideCP(const std::string& s, UINT codePage, std::u16string& out);
inline std::u16string AnsiToWideCP(const std::string& s, UINT codePage) {
  return AnsiToWideCP(s.c_str(), codePage);
}
std::string WideToAnsiCP(const char16_t* s, UINT codePage);
inline std::string WideToAnsiCP(const std::u16string& s, UINT codePage) {
  return WideToAnsiCP(s.c_str(), codePage);
}

/// s re-encoded from srcCodePage to dstCodePage; unchanged when empty or when both code
/// pages are the same; empty when the conversion fails.
std::string ConvertCodePage(const std::string& s, UINT srcCodePage, UINT dstCodePage);
std::string Utf8ToAnsiCP(const std::string& s, UINT dstCodePage);

bool IsUsAscii(const std::string& s);
inline bool IsUtf8TrailByte(BYTE b) { return b >= 0x80 && b <= 0xBF; }
inline bool IsUtf16Surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

/// Swaps the two bytes of each of count 16-bit units; src and dst may be the same.
void SwapUtf16Bytes(const void* src, void* dst, int count);

/// Leading spaces (0x20) skipped, then the value of the decimal digits up to the first
/// non-digit; 0 for none. No sign; a value past 32 bits wraps.
std::int32_t AtoiSkipSpaces(const char* s);

}  // namespace nuv
