/*
 * Checks how TNuvStreamReader cuts bytes into lines, decodes them by code page or byte order mark,
 * and opens files or wraps streams. Cases build a memory stream with StreamOf, pass it to a reader
 * that takes ownership, and drain it with Lines or direct reads. Code page 0 stands for the ANSI
 * code page, which is shared state, so the fixture sets it to 1252 before each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/Streams/Streams.h>
#include "Streams/TempDir.h"
#include <nuv/platform/rtl/CodePages.h>

using namespace nuv;
using nuvtest::TempDir;
using nuvtest::WriteFile;

namespace {

class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetACP(1252)); }
  void TearDown() override { SetACP(1252); }
};

// Returns a raw pointer that needs an owner; the readers below take it through their true flag.
// Write leaves the position at the end, hence the rewind.
TMemoryStream* StreamOf(const std::string& bytes) {
  auto* m = new TMemoryStream;
  m->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  m->SetPosition(0);
  return m;
}

std::vector<std::string> Lines(TNuvStreamReader& r) {
  std::vector<std::string> lines;
  // Starts non-empty so that the check after the loop proves that the failing ReadLine cleared it,
  // even for an empty stream.
  std::string s = "not cleared";
  while (r.ReadLine(s)) lines.push_back(s);
  EXPECT_EQ(s, "");
  return lines;
}

std::string Utf16(const std::u16string& s, bool bigEndian) {
  std::string out;
  for (const char16_t u : s) {
    const char lo = static_cast<char>(u & 0xFF);
    const char hi = static_cast<char>(u >> 8);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

}  // namespace

TEST_F(StreamReaderTest, LineSplittingRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t maxLineLength;
    UINT codePage;
    std::vector<std::string> lines;
  };
  // The limit counts bytes, but a character begun inside it is finished. With limit 2, a C3 A9 C3
  // A9 LF fills up at the first C3, takes its trail byte A9 as a third byte, then gives C3 A9 as
  // the second line. That line is full too, so the LF after it is not absorbed and yields a last
  // empty line.
  const std::vector<Case> cases = {
      {"LF, CR LF, lone CR", "a\r\nb\rc\n\nd", 2048, 0, {"a", "b", "c", "", "d"}},
      {"CR CR LF", "a\r\r\n", 2048, 0, {"a", ""}},
      {"cut at the limit", "abcdef\n", 4, 0, {"abcd", "ef"}},
      {"LF when full", "abcd\n", 4, 0, {"abcd", ""}},
      {"UTF-8 trail bytes", "a\xC3\xA9\xC3\xA9\n", 2, 65001, {"a\xC3\xA9", "\xC3\xA9", ""}},
      {"zero byte cuts", std::string("ab\0cd\nx", 7), 2048, 0, {"ab", "x"}},
      {"empty stream", "", 2048, 0, {}},
      {"only a line end", "\n", 2048, 0, {""}},
      {"limit 1", "ab", 1, 0, {"a", "b"}},
      // A double-byte character is not split: its trail byte follows a full line.
      {"932 trail kept", "a\x82\xA0" "b\n", 2, 932, {"a\x82\xA0", "b"}},
      {"932 lead not kept", "ab\x82\xA0\n", 2, 932, {"ab", "\x82\xA0", ""}},
      {"932 lead before a line end", "a\x82\nb\x82\r\nc", 2, 932, {"a\x82", "", "b\x82", "", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNuvStreamReader r(StreamOf(c.bytes), false, c.codePage, true, 128);
    r.SetMaxLineLength(c.maxLineLength);
    EXPECT_EQ(Lines(r), c.lines);
  }
}

TEST_F(StreamReaderTest, LongLinesAcrossBuffers) {
  const std::string a(3000, 'a');
  const std::string b(300, 'b');
  // The 3000 bytes exceed the default limit of 2048, so they come back as 2048 and 952. The second
  // piece is not full, so the CR simply ends it and adds no empty line.
  TNuvStreamReader r(StreamOf(a + "\r" + b + "\r\n"), false, 0, true, 128);
  EXPECT_EQ(r.MaxLineLength(), 2048);
  EXPECT_EQ(Lines(r), (std::vector<std::string>{a.substr(0, 2048), a.substr(2048), b}));
}

TEST_F(StreamReaderTest, ByteOrderMarks) {
  {
    // The literal is split because a hex escape takes in every hex digit that follows, and c, a
    // and f are hex digits.
    TNuvStreamReader r(StreamOf("\xEF\xBB\xBF" "caf\xC3\xA9\r\nx"), true, 0, true, 128);
    EXPECT_EQ(r.CodePage(), 65001u);
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"caf\xC3\xA9", "x"}));
  }
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big);
    const std::string bytes = (big ? "\xFE\xFF" : "\xFF\xFE") + Utf16(u"caf\u00E9\r\n\u20AC", big);
    TNuvStreamReader r(StreamOf(bytes), true, 0, true, 128);
    EXPECT_EQ(r.CodePage(), big ? 1201u : 1200u);
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"caf\xE9", "\x80"}));  // in 1252
  }
  // With detection on, a missing mark yields code page 0, not the 1252 passed in, and the search
  // for it leaves the position at 0.
  TNuvStreamReader none(StreamOf("abc"), true, 1252, true, 128);
  EXPECT_EQ(none.CodePage(), 0u);
  EXPECT_EQ(none.Position(), 0);
  TNuvStreamReader given(StreamOf("\xEF\xBB\xBF" "abc"), false, 1252, true, 128);
  EXPECT_EQ(given.CodePage(), 1252u);
}

TEST_F(StreamReaderTest, CodePageFromTheMarkKeepsALaterPosition) {
  TNuvStreamReader r(StreamOf("\xEF\xBB\xBF" "abcdef"), false, 0, true, 128);
  // Offset 5 lies past the three mark bytes and is kept; offset 1 lies inside them, so the second
  // call moves on to 3, where the text starts.
  r.SetPosition(5);
  EXPECT_EQ(r.GetCodePageFromBOM(), 65001u);
  EXPECT_EQ(r.Position(), 5);
  r.SetPosition(1);
  EXPECT_EQ(r.GetCodePageFromBOM(), 65001u);
  EXPECT_EQ(r.Position(), 3);
}

TEST_F(StreamReaderTest, CodePagesOfThePlatform) {
  try {
    TNuvStreamReader r(StreamOf("x"), false, 12345, true, 128);
    FAIL() << "constructed";
  } catch (const EStreamReaderError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument");
  }
  // The bytes 82 A0 are two characters in 1252 but one in 932, so the two readers show that wide
  // lines are decoded by the reader's code page.
  TNuvStreamReader r(StreamOf("caf\xE9\n\x82\xA0"), false, 1252, true, 128);
  std::u16string w;
  ASSERT_TRUE(r.ReadLine(w));
  EXPECT_EQ(w, u"caf\u00E9");
  ASSERT_TRUE(r.ReadLine(w));
  EXPECT_EQ(w, u"\u201A\u00A0");
  EXPECT_FALSE(r.ReadLine(w));

  TNuvStreamReader sjis(StreamOf("\x82\xA0\n"), false, 932, true, 128);
  ASSERT_TRUE(sjis.ReadLine(w));
  EXPECT_EQ(w, u"\u3042");
}

TEST_F(StreamReaderTest, MaxLineLengthIsAtLeastOne) {
  TNuvStreamReader r(StreamOf(""), false, 0, true, 128);
  for (const std::int32_t v : {0, -5}) {
    r.SetMaxLineLength(v);
    EXPECT_EQ(r.MaxLineLength(), 1);
  }
}

TEST_F(StreamReaderTest, WideLines) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big);
    const std::u16string text = std::u16string(u"\U0001F600x\r\r\n") + u'\0' + u"z\ny";
    TNuvStreamReader r(StreamOf(Utf16(text, big) + "!"), false, big ? 1201 : 1200, true, 128);
    r.SetMaxLineLength(1);  // a surrogate pair is not split
    std::vector<std::u16string> lines;
    std::u16string s;
    while (r.ReadLine(s)) lines.push_back(s);
    // Each CR and LF comes when the line is full and starts the next line; the zero
    // unit cuts its line.
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"\U0001F600", u"x", u"", u"", u"", u"", u"z",
                                                  u"", u"y"}));
  }
}

TEST_F(StreamReaderTest, ReadToEnd) {
  {
    TNuvStreamReader r(StreamOf("ab\ncaf\xC3\xA9"), false, 65001, true, 128);
    std::string line;
    r.ReadLine(line);
    std::string narrow;
    r.ReadToEnd(narrow);
    EXPECT_EQ(narrow, "caf\xC3\xA9");  // bytes unchanged
    r.SetPosition(3);
    std::u16string wide;
    r.ReadToEnd(wide);
    EXPECT_EQ(wide, u"caf\u00E9");
  }
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big);
    TNuvStreamReader r(StreamOf(Utf16(u"caf\u00E9", big) + "!"), false, big ? 1201 : 1200, true, 128);
    std::u16string wide;
    r.ReadToEnd(wide);  // the odd last byte is ignored
    EXPECT_EQ(wide, u"caf\u00E9");
    r.SetPosition(0);
    // Unlike the UTF-8 case above, a narrow read of UTF-16 converts, here to 1252, where U+00E9 is
    // the byte E9.
    std::string narrow;
    r.ReadToEnd(narrow);
    EXPECT_EQ(narrow, "caf\xE9");
  }
}

TEST_F(StreamReaderTest, FileForms) {
  TempDir tmp;
  const std::string name = tmp.Path("t.txt");
  // Two mark bytes and seven units of two bytes make 16, the size checked further down to show
  // that fmCreate did not truncate the file.
  WriteFile(name, "\xFF\xFE" + Utf16(u"one\ntwo", false));
  {
    TNuvStreamReader r(name, true, 0, 4096);
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"one", "two"}));
  }
  {
    TNuvStreamReader r(FileNameToWide(name), true, 0, 4096);
    EXPECT_EQ(r.CodePage(), 1200u);
  }
  {
    // The buffered stream's file form: the mode is not used; files open for reading.
    TNuvStreamReader r(name, fmCreate, 128);
    EXPECT_EQ(r.CodePage(), 0u);
    EXPECT_EQ(r.BufferSize(), 4096);
  }
  EXPECT_EQ(nuvtest::ReadFile(name).size(), 16u);
  // Declared outside the block because its size is read after the reader is gone, which requires
  // that the reader did not delete it.
  TMemoryStream m;
  {
    TNuvStreamReader r(&m, 100, true);  // not owned whatever the flag says
    EXPECT_FALSE(r.StreamOwned());
    EXPECT_EQ(r.BufferSize(), 4096);
  }
  EXPECT_EQ(m.Size(), 0);
}
