/*
 * Checks the functions that convert text between code pages and UTF-16, and small helpers for byte
 * classes, byte swapping and number parsing. The fixture sets the ANSI code page, which code page
 * 0 refers to, to 1252. A conversion the platform cannot do gives an empty result, just as empty
 * input does, so the result alone does not tell them apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/Utils/Utils.h>

using namespace nuv;

namespace {
class CodePageUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetACP(1252)); }
};
}  // namespace

TEST_F(CodePageUtilsTest, AnsiAndWide) {
  EXPECT_EQ(AnsiToWideCP(static_cast<const char*>(nullptr), 0), u"");
  EXPECT_EQ(AnsiToWideCP("", 0), u"");
  EXPECT_EQ(AnsiToWideCP("caf\xE9", 0), u"caf\u00E9");
  EXPECT_EQ(AnsiToWideCP(std::string("ab\0cd", 5), 0), u"ab");  // stops at a zero
  EXPECT_EQ(AnsiToWideCP("\xC3\xA9", 65001), u"\u00E9");
  EXPECT_EQ(AnsiToWideCP("x", 12345), u"");  // the platform cannot convert

  EXPECT_EQ(WideToAnsiCP(static_cast<const char16_t*>(nullptr), 0), "");
  EXPECT_EQ(WideToAnsiCP(u"", 0), "");
  EXPECT_EQ(WideToAnsiCP(u"caf\u00E9\u20AC", 0), "caf\xE9\x80");
  EXPECT_EQ(WideToAnsiCP(u"\u00E9", 65001), "\xC3\xA9");
  EXPECT_EQ(WideToAnsiCP(u"x", 12345), "");
}

TEST_F(CodePageUtilsTest, ConvertCodePage) {
  EXPECT_EQ(ConvertCodePage("", 1252, 65001), "");
  // FF FE is not valid UTF-8, so getting it back proves that equal code pages skip the conversion.
  EXPECT_EQ(ConvertCodePage("\xFF\xFE", 65001, 65001), "\xFF\xFE");  // same: unchanged
  EXPECT_EQ(ConvertCodePage("caf\xE9", 0, 65001), "caf\xC3\xA9");
  EXPECT_EQ(ConvertCodePage("\x82\xA0", 932, 65001), "\xE3\x81\x82");
  EXPECT_EQ(ConvertCodePage("x", 12345, 65001), "");
  EXPECT_EQ(Utf8ToAnsiCP("caf\xC3\xA9", 0), "caf\xE9");
  EXPECT_EQ(Utf8ToAnsiCP("\xE4\xB8\x80", 1252), "?");
  // Longer than the local buffer of 2048 units.
  std::string latin(5000, '\xE9');
  std::string utf8;
  for (int i = 0; i < 5000; ++i) utf8 += "\xC3\xA9";
  // Each E9 becomes two bytes, so 5000 bytes give 10000, and the way back must shrink them again.
  EXPECT_EQ(ConvertCodePage(latin, 1252, 65001), utf8);
  EXPECT_EQ(Utf8ToAnsiCP(utf8, 1252), latin);
}

TEST_F(CodePageUtilsTest, SmallHelpers) {
  EXPECT_TRUE(IsUsAscii(""));
  EXPECT_TRUE(IsUsAscii("plain \x7F"));
  EXPECT_FALSE(IsUsAscii("caf\xE9"));

  for (const auto& [b, trail] : std::vector<std::pair<BYTE, bool>>{
           {0x7F, false}, {0x80, true}, {0xBF, true}, {0xC0, false}})
    EXPECT_EQ(IsUtf8TrailByte(b), trail) << int(b);
  for (const auto& [u, surrogate] : std::vector<std::pair<char16_t, bool>>{
           {0xD7FF, false}, {0xD800, true}, {0xDFFF, true}, {0xE000, false}})
    EXPECT_EQ(IsUtf16Surrogate(u), surrogate) << int(u);

  char in[] = {'\x01', '\x02', '\x03', '\x04'};
  char out[4];
  // The count is in units of two bytes, so the later in-place call with 1 leaves the last two
  // bytes alone.
  SwapUtf16Bytes(in, out, 2);
  EXPECT_EQ(std::string(out, 4), "\x02\x01\x04\x03");
  SwapUtf16Bytes(in, in, 1);  // in place
  EXPECT_EQ(std::string(in, 4), "\x02\x01\x03\x04");

  // Parsing skips spaces but not a tab, takes no sign and stops at the first non-digit. 4294967297
  // is 2^32 + 1 and wraps to 1 in 32 bits.
  const std::vector<std::pair<const char*, std::int32_t>> atoi = {
      {nullptr, 0}, {"", 0},        {"   ", 0},         {"  123abc", 123}, {"23", 23},
      {"\t5", 0},   {"-5", 0},      {"+5", 0},          {"0080", 80},      {"4294967297", 1},
  };
  for (const auto& [s, v] : atoi) EXPECT_EQ(AtoiSkipSpaces(s), v) << (s ? s : "(none)");
}
