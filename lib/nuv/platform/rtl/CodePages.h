/// @file
/// Code pages over iconv: the process ANSI code page, code-page descriptions with lead
/// bytes, and conversions between byte text and UTF-16 with the platform's call shapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF16LE = 1200;
inline constexpr UINT CP_UTF16BE = 1201;
inline constexpr UINT CP_UTF7 = 65000;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr int MAX_DEFAULTCHAR = 2;
inline constexpr int MAX_LEADBYTES = 12;

/// Longest character in bytes, the replacement character, and up to six lead-byte ranges
/// (low, high) ended by a 0, 0 pair.
struct TCPInfo {
  UINT MaxCharSize = 0;
  BYTE DefaultChar[MAX_DEFAULTCHAR] = {};
  BYTE LeadByte[MAX_LEADBYTES] = {};
};

/// The process's ANSI code page (1252 until set). SetACP refuses (returns false, the
/// setting unchanged) a code page that cannot be converted.
/// @{
UINT GetACP();
bool SetACP(UINT codePage);
/// @}

bool IsValidCodePage(UINT codePage);

/// Fails (false, last error EINVAL) for a code page we cannot convert. 0 is the ANSI one.
BOOL GetCPInfo(UINT codePage, TCPInfo* info);

/// The platform's call shapes. srcLen -1: src is zero-terminated and the terminator is
/// converted too. dstLen 0: return the length needed. 0 on failure (last error EINVAL for
/// bad arguments or code page, E2BIG for a too small destination). Bytes that are not
/// valid in the code page become U+FFFD; characters the code page lacks become '?'.
/// The flags are accepted and ignored.
/// @{
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen,
                        char16_t* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLen,
                        char* dst, int dstLen, const char* defaultChar, BOOL* usedDefault);
/// @}

/// The same conversions into a string, for callers inside the library; false when the
/// code page is unknown (out is then empty).
/// @{
bool MultiByteToWide(UINT codePage, std::string_view src, std::u16string& out);
bool WideToMultiByte(UINT codePage, std::u16string_view src, std::string& out);
/// @}

/// Upper case and case-blind equality by the rules of the ANSI code page: each character
/// of the code page that has an upper-case form inside the code page is mapped to it;
/// the trail bytes of double-byte characters are left alone.
/// @{
std::string AnsiUpperCase(std::string_view s);
bool AnsiSameText(std::string_view a, std::string_view b);
/// @}
/// A hash of s, or with ignoreCase of its ANSI upper case, for hashed look-ups.
std::uint32_t AnsiTextHash(std::string_view s, bool ignoreCase);

}  // namespace nuv
