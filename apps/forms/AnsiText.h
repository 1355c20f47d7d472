// Text of the forms layer is bytes in the ANSI code page (1252 unless set otherwise),
// as the programs' strings are; the screen and the console speak UTF-8.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace nuv {

std::string AnsiToUtf8(std::string_view ansi);
// Characters the code page lacks become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view wide);

// Writes the line and a line feed as UTF-8 and flushes at once.
void WriteConsoleLine(std::FILE* out, std::string_view ansi);

}  // namespace nuv
