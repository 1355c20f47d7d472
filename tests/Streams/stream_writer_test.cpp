/*
 * Checks the exact bytes TNuvStreamWriter produces for narrow and wide text, line ends and byte
 * order marks, and how it opens files or wraps a stream. A writer whose output is compared lives
 * in a block of its own, because writes are buffered and the target is compared once the writer is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/Streams/Streams.h>
#include "Streams/TempDir.h"
#include <nuv/platform/rtl/CodePages.h>

using namespace nuv;
using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

namespace {

class StreamWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetACP(1252)); }
};

// What a writer of code page cp makes of one narrow or wide write.
std::string Written(UINT cp, const std::string& s, UINT srcCp) {
  TMemoryStream m;
  {
    // The writer must not own m, a local that is read after the block.
    TNuvStreamWriter w(&m, false, false, cp, false, 128);
    w.Write(s, srcCp);
  }
  return m.Data();
}
std::string Written(UINT cp, const std::u16string& s) {
  TMemoryStream m;
  {
    TNuvStreamWriter w(&m, false, false, cp, false, 128);
    w.Write(s);
  }
  return m.Data();
}

}  // namespace

TEST_F(StreamWriterTest, NarrowConversions) {
  struct Case {
    UINT cp;
    std::string text;
    UINT srcCp;
    std::string bytes;
  };
  // Bytes are converted when the target is a Unicode code page other than the source; the
  // remaining targets take them unchanged. For 65000, the 16 bits of U+00E9 plus two zero bits
  // regroup as 0, 14 and 36, the base64 digits A, O and k.
  const std::vector<Case> cases = {
      {65001, "\xE9", 1252, "\xC3\xA9"},
      {65001, "\xE9", 0, "\xC3\xA9"},
      {0, "\xE9", 1252, "\xE9"},
      {65001, "\xC3\xA9", 65001, "\xC3\xA9"},  // same code page: unchanged
      {65000, "\xE9", 1252, "+AOk-"},
      {1200, "\xE9", 1252, std::string("\xE9\x00", 2)},
      {1201, "\xE9", 1252, std::string("\x00\xE9", 2)},
      {1252, "\xC3\xA9", 65001, "\xC3\xA9"},  // no conversion between other code pages
      {437, "\xE9", 1252, "\xE9"},
      {65001, "", 1252, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(c.cp, c.text, c.srcCp), c.bytes) << c.cp << " from " << c.srcCp;
  }
  const std::string many(5000, '\xE9');  // the buffers grow
  std::string utf8;
  for (int i = 0; i < 5000; ++i) utf8 += "\xC3\xA9";
  EXPECT_EQ(Written(65001, many, 1252), utf8);
}

TEST_F(StreamWriterTest, WideWrites) {
  EXPECT_EQ(Written(1200, u"a\u20AC"), std::string("a\x00\xAC\x20", 4));
  // The literal is split so that the letter a is not read as part of the hex escape.
  EXPECT_EQ(Written(1201, u"a\u20AC"), std::string("\x00" "a\x20\xAC", 4));
  // U+20AC is the byte 80 in 1252; U+4E00 does not exist there and becomes a question mark.
  EXPECT_EQ(Written(0, u"a\u20AC\u4E00"), "a\x80?");
  EXPECT_EQ(Written(65001, u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(Written(65001, std::u16string()), "");
}

TEST_F(StreamWriterTest, LineBreaksAndMarks) {
  // The value 7 is outside the named styles and is expected to act like lbsCr.
  const std::vector<std::pair<TNuvLineBreakStyle, std::string>> styles = {
      {lbsCrLf, "x\r\n"}, {lbsLf, "x\n"}, {lbsCr, "x\r"}, {static_cast<TNuvLineBreakStyle>(7), "x\r"}};
  for (const auto& [style, bytes] : styles) {
    TMemoryStream m;
    {
      TNuvStreamWriter w(&m, false, false, 0, false, 128);
      EXPECT_EQ(w.LineBreakStyle(), lbsCrLf);
      w.SetLineBreakStyle(style);
      w.WriteLine("x", 0);
    }
    EXPECT_EQ(m.Data(), bytes) << style;
  }
  TMemoryStream m;
  {
    TNuvStreamWriter w(&m, false, false, 1200, false, 128);
    w.WriteLine("a", 0);
    // The stream holds 61 00 0D 00 0A 00 by now; the mark replaces 61 00 and the size stays 6.
    w.WriteBOM();  // at offset 0, over the first bytes
    EXPECT_EQ(w.Position(), 2);
  }
  EXPECT_EQ(m.Data(), std::string("\xFF\xFE\r\x00\n\x00", 6));

  TNuvStreamWriter w(&m, false, false, 0, false, 128);
  EXPECT_EQ(w.GetBOMBytes(65000), "");
  EXPECT_EQ(w.GetBOMBytes(0), "");
  EXPECT_EQ(w.GetBOMBytes(1200), "\xFF\xFE");
  EXPECT_EQ(w.GetBOMBytes(1201), "\xFE\xFF");
  EXPECT_EQ(w.GetBOMBytes(65001), "\xEF\xBB\xBF");
}

TEST_F(StreamWriterTest, FileFormsCreateTruncateOrAppend) {
  TempDir tmp;
  const std::string name = tmp.Path("w.txt");
  {
    TNuvStreamWriter w(name, true, true, 0, 4096);  // append to a missing file: created
    w.WriteLine("one", 0);
  }
  EXPECT_EQ(ReadFile(name), "one\r\n");
  {
    TNuvStreamWriter w(name, false, false, 0, 4096);  // truncated
    w.WriteLine("two", 0);
  }
  EXPECT_EQ(ReadFile(name), "two\r\n");
  WriteFile(name, "\xEF\xBB\xBF" "a\r\n");
  {
    // The 0 passed here gives way to 65001, so the E9 below, taken as 1252, is stored as C3 A9.
    TNuvStreamWriter w(name, true, true, 0, 4096);  // the mark gives the code page
    EXPECT_EQ(w.CodePage(), 65001u);
    w.WriteLine("\xE9", 0);
  }
  EXPECT_EQ(ReadFile(name), "\xEF\xBB\xBF" "a\r\n\xC3\xA9\r\n");
  {
    // Here fmCreate empties the file, mark included, so z is all that remains.
    TNuvStreamWriter w(name, fmCreate, 128);  // the buffered stream's form
    EXPECT_EQ(w.CodePage(), 0u);
    w.Write(std::string("z"), 0);
  }
  EXPECT_EQ(ReadFile(name), "z");
}

TEST_F(StreamWriterTest, WrapFormAppendsAndDoesNotOwn) {
  TMemoryStream m;
  m.Write("abc", 3);
  // Moved to the start so that position 3 below proves that the constructor goes to the end.
  m.SetPosition(0);
  {
    TNuvStreamWriter w(&m, 128, true);
    EXPECT_FALSE(w.StreamOwned());
    EXPECT_EQ(w.Position(), 3);
    w.Write(std::string("d"), 0);
  }
  EXPECT_EQ(m.Data(), "abcd");
}
