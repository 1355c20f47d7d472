/*
 * Converts text between the ANSI code page and UTF-8 by way of UTF-16, because each platform call
 * used here has UTF-16 on one side.
 */
#include "forms/AnsiText.h"

#include <nuv/platform/rtl/CodePages.h>

namespace nuv {

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string wide;
  MultiByteToWide(CP_ACP, ansi, wide);
  return wide;
}

std::string Utf16ToAnsi(std::u16string_view wide) {
  std::string ansi;
  WideToMultiByte(CP_ACP, wide, ansi);
  return ansi;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string utf8;
  WideToMultiByte(CP_UTF8, AnsiToUtf16(ansi), utf8);
  return utf8;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::u16string wide;
  MultiByteToWide(CP_UTF8, utf8, wide);
  return Utf16ToAnsi(wide);
}

void WriteConsoleLine(std::FILE* out, std::string_view ansi) {
  std::string line = AnsiToUtf8(ansi);
  // The line feed joins the text first, so both go out in a single fwrite.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace nuv
