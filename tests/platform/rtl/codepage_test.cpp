/*
 * Checks conversion between byte strings and UTF-16 for a range of code pages, through both the
 * string helpers and the Windows-shaped calls with explicit lengths and buffers. Fixed tables pin
 * known encodings, while the UTF-8 decoder is compared with iconv over generated strings. The ANSI
 * code page is state shared by the whole process: passing 0 as the code page selects it, and
 * upper-casing follows it. The fixture therefore sets it to 1252 around each test, and tests that
 * need another one switch it themselves.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <string>
#include <vector>

#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/SysUtils.h>

using namespace nuv;

namespace {

// Restoring 1252 in TearDown matters because some tests leave 932 selected, which would otherwise
// carry over to whatever runs next in the process.
class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetACP(1252)); }
  void TearDown() override { SetACP(1252); }
};

// Both directions are checked from one row, so the bytes must be exactly what the encoder
// produces, not merely something that decodes to the same text.
struct RoundTrip {
  UINT cp;
  std::string bytes;
  std::u16string wide;
};

// UTF-8 to UTF-16 through iconv itself, invalid input replaced as the library promises:
// U+FFFD for each byte that starts no valid sequence, one for a sequence cut off at the end.
std::u16string IconvUtf8(const std::string& s) {
  // The byte order is named because the output is read straight back as native char16_t; plain
  // "UTF-16" could also add a byte order mark.
  const iconv_t cd =
      iconv_open(std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE", "UTF-8");
  std::u16string out;
  char* in = const_cast<char*>(s.data());
  std::size_t left = s.size();
  while (left > 0) {
    char16_t buf[64];
    char* o = reinterpret_cast<char*>(buf);
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(cd, &in, &left, &o, &room);
    // Saved at once, since the append below may allocate and change errno.
    const int err = errno;
    // Units converted before iconv stopped are kept first, so a replacement lands after the valid
    // text that precedes the bad byte.
    out.append(buf, (sizeof buf - room) / 2);
    // On E2BIG only the output buffer is full; iconv has already advanced in and left, so the loop
    // resumes with an empty buffer.
    if (r != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    out.push_back(u'\uFFFD');
    // A cut-off sequence is by definition the end of the input. For "a\xFF" "b\xC3", FF is skipped
    // as one bad byte, then C3 ends the loop here, giving a, U+FFFD, b, U+FFFD.
    if (err == EINVAL) break;
    ++in;
    --left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

TEST_F(CodePageTest, ConvertsEachKindOfCodePageBothWays) {
  // The UTF-16 rows give an explicit length because their bytes contain a zero, which would end a
  // plain literal early. In the UTF-7 row, 00E9 splits into the six-bit groups 0, 14 and 36, which
  // are A, O and k.
  const std::vector<RoundTrip> cases = {
      {0, "\xE9\x80", u"\u00E9\u20AC"},       // the ANSI code page, here 1252
      {1252, "caf\xE9", u"caf\u00E9"},
      {437, "\x82", u"\u00E9"},
      {850, "\x90", u"\u00C9"},
      {1250, "\x8A", u"\u0160"},
      {1251, "\xC0", u"\u0410"},
      {1253, "\xE1", u"\u03B1"},
      {28591, "\xA4", u"\u00A4"},
      {932, "\x82\xA0", u"\u3042"},
      {936, "\xC4\xE3", u"\u4F60"},
      {949, "\xB0\xA1", u"\uAC00"},
      {950, "\xA4\x40", u"\u4E00"},
      {65001, "\xC3\xA9\xF0\x9F\x98\x80", u"\u00E9\U0001F600"},
      {65000, "+AOk-", u"\u00E9"},
      {1200, std::string("\xE9\x00", 2), u"\u00E9"},
      {1201, std::string("\x00\xE9", 2), u"\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    std::u16string wide;
    ASSERT_TRUE(MultiByteToWide(c.cp, c.bytes, wide));
    EXPECT_EQ(wide, c.wide);
    std::string back;
    ASSERT_TRUE(WideToMultiByte(c.cp, c.wide, back));
    EXPECT_EQ(back, c.bytes);
  }
}

TEST_F(CodePageTest, WindowsCallShapes) {
  char16_t out[8];
  // -1: the terminator is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", -1, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", -1, out, 8), 3);
  EXPECT_EQ(out[2], u'\0');
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 2, out, 8), 2);

  // Four units do not fit in three: the result is 0, not a truncated count, and the last error
  // holds an errno value.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abcd", 4, out, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E2BIG));
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", 0, out, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "ab", 2, out, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));

  char bytes[16];
  // U+00E9 takes two bytes in UTF-8 and the terminator one, hence 3; the next call has room for
  // just one of the two.
  EXPECT_EQ(WideCharToMultiByte(65001, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, u"\u00E9", 1, bytes, 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E2BIG));
}

TEST_F(CodePageTest, InvalidAndUnmappableText) {
  std::u16string wide;
  ASSERT_TRUE(MultiByteToWide(65001, "a\xFF" "b\xC3", wide));  // bad byte, cut character
  EXPECT_EQ(wide, u"a\uFFFDb\uFFFD");

  char bytes[8];
  BOOL usedDefault = FALSE_;
  // With an explicit length of 3 no terminator is counted, so the string below is built from n.
  const int n = WideCharToMultiByte(1252, 0, u"a\u4E00b", 3, bytes, 8, nullptr, &usedDefault);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n)), "a?b");
  EXPECT_EQ(usedDefault, TRUE_);

  std::string utf7;
  ASSERT_TRUE(WideToMultiByte(65000, u"\u4E00\u4E01", utf7));  // the last run is closed
  ASSERT_TRUE(MultiByteToWide(65000, utf7, wide));
  EXPECT_EQ(wide, u"\u4E00\u4E01");
}

// The UTF-8 decoder is the library's own: it must read every byte string as iconv does,
// bad, cut-off, overlong and surrogate forms included.
TEST_F(CodePageTest, Utf8ReadsAsIconvReadsIt) {
  std::vector<std::string> cases = {"", "abcdefghijklmnopq\xC3\xA9", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                    std::string("a\0b", 3)};
  // Random strings over the bytes where UTF-8's rules change.
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                    0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4,
                                    0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  // A fixed seed makes a failing string reproducible; the unsigned arithmetic wraps at 32 bits.
  std::uint32_t seed = 99;
  // Half of them mostly ASCII and up to 48 bytes, so that long runs meet odd bytes too.
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    seed = seed * 1664525u + 1013904223u;
    const bool mostlyAscii = (i & 1) != 0;
    // The length is fixed before the body advances the seed: 1 to 48 for the mostly ASCII strings,
    // 1 to 16 for the others.
    for (std::uint32_t n = mostlyAscii ? (seed >> 26) % 48 + 1 : (seed >> 28) + 1; n > 0; --n) {
      seed = seed * 1664525u + 1013904223u;
      const bool ascii = mostlyAscii && (seed >> 8) % 8 != 0;
      t.push_back(ascii ? static_cast<char>('a' + (seed >> 16) % 26)
                        : static_cast<char>(alphabet[(seed >> 16) % sizeof alphabet]));
    }
    cases.push_back(t);
  }
  for (const std::string& t : cases) {
    std::u16string wide;
    ASSERT_TRUE(MultiByteToWide(CP_UTF8, t, wide));
    const std::u16string want = IconvUtf8(t);
    ASSERT_EQ(wide, want) << testing::PrintToString(t);
    // An explicit length of zero is an error for the call below, not an empty result.
    if (t.empty()) continue;
    // The counting call and a buffer one unit short agree with it.
    const int len = static_cast<int>(t.size());
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, t.data(), len, nullptr, 0), static_cast<int>(want.size()));
    if (want.size() < 2) continue;  // a zero-sized buffer asks for the count
    // One unit short must fail outright. For F0 9F 98 80, which needs two units, a one-unit buffer
    // must not receive half a surrogate pair.
    std::u16string shortBuf(want.size() - 1, u'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, t.data(), len, shortBuf.data(),
                                  static_cast<int>(shortBuf.size())), 0);
  }
}

TEST_F(CodePageTest, CodePageInfoAndLeadBytes) {
  // lead holds inclusive first and last pairs: for 932, 81 to 9F and E0 to FC. The list in TCPInfo
  // ends with a zero, checked just past the expected bytes.
  struct Case {
    UINT cp;
    UINT maxCharSize;
    std::vector<BYTE> lead;
  };
  const std::vector<Case> cases = {
      {1252, 1, {}},
      {437, 1, {}},
      {932, 2, {0x81, 0x9F, 0xE0, 0xFC}},
      {936, 2, {0x81, 0xFE}},
      {949, 2, {0x81, 0xFE}},
      {950, 2, {0x81, 0xFE}},
      {65001, 4, {}},
      {65000, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    TCPInfo info;
    ASSERT_TRUE(GetCPInfo(c.cp, &info));
    EXPECT_EQ(info.MaxCharSize, c.maxCharSize);
    std::vector<BYTE> lead(info.LeadByte, info.LeadByte + c.lead.size());
    EXPECT_EQ(lead, c.lead);
    EXPECT_EQ(info.LeadByte[c.lead.size()], 0);
  }
  TCPInfo info;
  EXPECT_FALSE(GetCPInfo(12345, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  EXPECT_EQ(SysErrorMessage(EINVAL), "Invalid argument");
}

TEST_F(CodePageTest, AnsiCodePageIsAProcessSetting) {
  EXPECT_EQ(GetACP(), 1252u);
  // 0 stands for the ANSI code page itself, 1200 and 1201 are the UTF-16 forms and 12345 is
  // unknown. A refused call must leave the current setting alone.
  for (const UINT bad : {0u, 1200u, 1201u, 12345u}) EXPECT_FALSE(SetACP(bad)) << bad;
  EXPECT_EQ(GetACP(), 1252u);

  ASSERT_TRUE(SetACP(932));
  TCPInfo info;
  ASSERT_TRUE(GetCPInfo(0, &info));
  EXPECT_EQ(info.LeadByte[0], 0x81);
  std::u16string wide;
  // Under 932 these two bytes are one character; under 1252 they would be read as two.
  ASSERT_TRUE(MultiByteToWide(0, "\x82\xA0", wide));
  EXPECT_EQ(wide, u"\u3042");
}

TEST_F(CodePageTest, AnsiUpperCaseFollowsTheAnsiCodePage) {
  // ÿ moves to 9F, where 1252 keeps its capital. µ and ß stay, as 1252 has no single-byte capital
  // for either.
  EXPECT_EQ(AnsiUpperCase("abc\xE9\xFF\xB5\xDF"), "ABC\xC9\x9F\xB5\xDF");  // é ÿ µ ß
  EXPECT_TRUE(AnsiSameText("Caf\xE9", "CAF\xC9"));
  EXPECT_FALSE(AnsiSameText("Cafe", "CAF\xC9"));
  EXPECT_FALSE(AnsiSameText("ab", "abc"));

  ASSERT_TRUE(SetACP(1251));
  EXPECT_EQ(AnsiUpperCase("\xE0"), "\xC0");  // а -> А

  // A trail byte in the ASCII range keeps its value.
  ASSERT_TRUE(SetACP(932));
  // Here 61 is the second half of a character, not the letter a; raising it to 41 would produce a
  // different character, which is why the next comparison must fail.
  EXPECT_EQ(AnsiUpperCase("a\x82\x61"), "A\x82\x61");
  EXPECT_FALSE(AnsiSameText("\x82\x61", "\x82\x41"));
  EXPECT_TRUE(AnsiSameText("x\x82\x61", "X\x82\x61"));
}
