/*
 * Pins how an INI file is parsed, queried, changed and written back. Tests typically put raw bytes
 * in a temporary file, open it, read through the object, then call UpdateFile and compare the
 * bytes on disk. Reads and writes work on the lines held in memory, and the disk changes only on
 * UpdateFile. The constructor's flag picks the output encoding: true forces ANSI, false allows
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/IniFiles/IniFiles.h>
#include "Streams/TempDir.h"
#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/Files.h>
#include <nuv/platform/rtl/Stream.h>

using namespace nuv;
using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  // Tests compare single bytes such as 0xE9, whose meaning depends on the code page; setting it
  // before each test also undoes the switch to 932 made by one of them.
  void SetUp() override { ASSERT_TRUE(SetACP(1252)); }
  std::string Name() const { return tmp.Path("test.ini"); }
  TempDir tmp;
};

std::vector<std::string> Items(const TStrings& s) {
  std::vector<std::string> v;
  for (int i = 0; i < s.Count(); ++i) v.push_back(s.Strings(i));
  return v;
}

}  // namespace

TEST_F(IniFileTest, TrimsCommentsAndIgnoresCase) {
  WriteFile(Name(), "  [Data]  \r\n Server = host1 \r\n; comment\r\nPort=23\r\n");
  TNuvUtf8IniFile ini(Name(), true);
  EXPECT_EQ(ini.ReadString("Data", "Server", "none"), "host1");
  EXPECT_EQ(ini.ReadString("data", "PORT", "none"), "23");
  EXPECT_EQ(ini.ReadString("Data", "Missing", "none"), "none");
  EXPECT_EQ(ini.ReadString("Other", "Port", "none"), "none");
  // Nothing was changed, yet the file is rewritten from the parsed lines: the comment is gone, the
  // spaces are trimmed and a blank line closes the section.
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(Name()), "[Data]\r\nServer=host1\r\nPort=23\r\n\r\n");
}

TEST_F(IniFileTest, LinesOutsideSectionsAndBareLines) {
  // Lines before the first section are dropped, and "[Data" without its bracket opens none. "[]"
  // opens a section with an empty name, which takes x=1. Inside S the second "[Data" is an
  // ordinary line without "=", and the line holding only a tab vanishes.
  WriteFile(Name(), "before=1\n[Data\n[]\nx=1\n[S]\n[Data\nk = v\n a==b \n\t\n");
  TNuvUtf8IniFile ini(Name(), true);
  TStringList names;
  ini.ReadSections(names);
  EXPECT_EQ(Items(names), (std::vector<std::string>{"", "S"}));
  EXPECT_EQ(ini.ReadString("", "x", "-"), "1");
  TStringList keys;
  ini.ReadSection("S", keys);
  EXPECT_EQ(Items(keys), (std::vector<std::string>{"", "k", "a"}));  // [Data is kept, no key
  TStringList values;
  ini.ReadSectionValues("S", values);
  EXPECT_EQ(Items(values), (std::vector<std::string>{"[Data", "k=v", "a==b"}));
  // The first "=" ends the key, so a==b is key a with value "=b".
  EXPECT_EQ(ini.ReadString("S", "a", "-"), "=b");
  ini.ReadSectionValues("missing", values);
  EXPECT_TRUE(Items(values).empty());
}

TEST_F(IniFileTest, LastOccurrenceWins) {
  WriteFile(Name(), "[Data]\nPort=1\n[Data]\nPort=2\nport=3\n");
  TNuvUtf8IniFile ini(Name(), true);
  EXPECT_EQ(ini.ReadString("DATA", "Port", ""), "3");
  ini.WriteString("Data", "Port", "4");  // replaces the last line only
  TStringList values;
  ini.ReadSectionValues("Data", values);
  EXPECT_EQ(Items(values), (std::vector<std::string>{"Port=2", "Port=4"}));
  // Sections of the same name are written back separately, not merged.
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(Name()), "[Data]\r\nPort=1\r\n\r\n[Data]\r\nPort=2\r\nPort=4\r\n\r\n");

  // Each removal takes the last match and uncovers the one before: without Port=4 the answer is 2,
  // and without the second [Data] it is 1 from the first.
  ini.DeleteKey("Data", "port");
  EXPECT_EQ(ini.ReadString("Data", "Port", ""), "2");
  ini.EraseSection("data");
  EXPECT_EQ(ini.ReadString("Data", "Port", ""), "1");
  ini.EraseSection("data");
  ini.EraseSection("data");  // nothing left: nothing happens
  ini.DeleteKey("Data", "Port");
  TStringList names;
  ini.ReadSections(names);
  EXPECT_TRUE(Items(names).empty());
}

TEST_F(IniFileTest, ReadsFollowWrites) {
  TNuvUtf8IniFile ini("", true);
  ini.WriteString("B", "only", "b");
  for (int i = 0; i < 70; ++i) {
    ini.WriteString("A", "k" + std::to_string(i), "v" + std::to_string(i));
    // At i = 0 this stores an empty value, which must then read back as empty and not as the
    // default "-".
    if (i % 7 == 0) ini.WriteString("A", "k0", std::string(static_cast<std::size_t>(i), 'x'));
    for (int j = 1; j <= i; ++j)
      ASSERT_EQ(ini.ReadString("a", "K" + std::to_string(j), "-"), "v" + std::to_string(j)) << i;
    // k0 was last rewritten at the latest multiple of 7, so at i = 20 it holds 20 / 7 * 7 = 14
    // characters.
    ASSERT_EQ(ini.ReadString("A", "k0", "-"), std::string(static_cast<std::size_t>(i / 7 * 7), 'x'));
    ASSERT_EQ(ini.ReadString("B", "only", "-"), "b");
  }
  // Values replaced again and again: what they replaced must not pile up or be found.
  for (int i = 0; i < 300; ++i) {
    ini.WriteString("B", "only", std::to_string(i) + std::string(100, 'y'));
    ASSERT_EQ(ini.ReadString("B", "only", "-"), std::to_string(i) + std::string(100, 'y'));
    ASSERT_EQ(ini.ReadString("A", "k69", "-"), "v69");
  }
  // The line becomes k1=x=y and splits at its first "=", so no lookup can find a key named k1=x.
  ini.WriteString("A", "k1=x", "y");  // a key with "=" names the key before it
  EXPECT_EQ(ini.ReadString("A", "k1", "-"), "x=y");
  EXPECT_EQ(ini.ReadString("A", "k1=x", "-"), "-");
  ini.EraseSection("A");
  EXPECT_EQ(ini.ReadString("B", "only", "-"), "299" + std::string(100, 'y'));  // now first
  EXPECT_EQ(ini.ReadString("A", "k1", "-"), "-");
}

TEST_F(IniFileTest, CaseFollowsTheAnsiCodePageInForce) {
  WriteFile(Name(), "[S]\n\xE9=1\n");
  TNuvUtf8IniFile ini(Name(), true);
  EXPECT_EQ(ini.ReadString("S", "\xC9", "-"), "1");  // e acute and E acute in 1252
  // The same object stays open across the switch, so key comparison has to follow the current code
  // page and not one remembered from loading.
  ASSERT_TRUE(SetACP(932));                           // 0xE9 leads a double-byte pair
  EXPECT_EQ(ini.ReadString("S", "\xC9", "-"), "-");
  EXPECT_EQ(ini.ReadString("S", "\xE9", "-"), "1");
}

TEST_F(IniFileTest, WrittenValuesAreTrimmedOnlyByTheFile) {
  {
    TNuvUtf8IniFile ini(Name(), true);  // no file yet
    ini.WriteString("Data", "Server", " x ");
    // Memory keeps the spaces and so does the written line; they are lost when the file is loaded
    // again.
    EXPECT_EQ(ini.ReadString("Data", "Server", ""), " x ");
    ini.WriteInteger("Window", "Top", -120);
    ini.UpdateFile();
  }
  TNuvUtf8IniFile again(Name(), true);
  EXPECT_EQ(again.ReadString("Data", "Server", ""), "x");
  EXPECT_EQ(again.ReadInteger("Window", "Top", 0), -120);
  EXPECT_EQ(ReadFile(Name()), "[Data]\r\nServer= x \r\n\r\n[Window]\r\nTop=-120\r\n\r\n");
}

TEST_F(IniFileTest, ReadInteger) {
  // The default 7 marks a rejected value. Trailing letters, a prefix without digits and a number
  // beyond 32 bits are refused whole, so 12abc does not give 12. $FFFFFFFF fits in 32 bits and
  // reads as -1.
  WriteFile(Name(), "[N]\nhex=0x1F\ndollar=$1F\nneg=-5\nmixed=12abc\nempty=\nX=0X\nbig=99999999999\n"
                    "max=$FFFFFFFF\nplus=+8\n");
  TNuvUtf8IniFile ini(Name(), true);
  const std::vector<std::pair<const char*, std::int32_t>> cases = {
      {"hex", 31}, {"dollar", 31}, {"neg", -5}, {"mixed", 7}, {"empty", 7}, {"missing", 7},
      {"X", 7},    {"big", 7},     {"max", -1}, {"plus", 8},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(ini.ReadInteger("N", key, 7), value) << key;
}

TEST_F(IniFileTest, Utf8ForNonAsciiUnlessForcedAnsi) {
  {
    TNuvUtf8IniFile ini(Name(), false);
    ini.WriteString("Data", "Name", "caf\xE9");
    ini.UpdateFile();
  }
  EXPECT_EQ(ReadFile(Name()), "\xEF\xBB\xBF[Data]\r\nName=caf\xC3\xA9\r\n\r\n");
  {
    // The flag governs writing only: the marked UTF-8 file is still decoded, C3 A9 becoming E9,
    // and then saved as ANSI without the mark.
    TNuvUtf8IniFile ini(Name(), true);
    EXPECT_EQ(ini.ReadString("Data", "Name", ""), "caf\xE9");
    ini.UpdateFile();
  }
  EXPECT_EQ(ReadFile(Name()), "[Data]\r\nName=caf\xE9\r\n\r\n");
  {
    TNuvUtf8IniFile ini(Name(), false);
    ini.WriteString("Data", "Name", "plain");
    ini.UpdateFile();
  }
  EXPECT_EQ(ReadFile(Name()), "[Data]\r\nName=plain\r\n\r\n");  // ASCII: no mark
}

TEST_F(IniFileTest, Utf16FilesAreReadAndWrittenBackAsAnsi) {
  const std::u16string text = u"[Data]\r\nServer=h\u00F4te\r\n";
  std::string bytes = "\xFF\xFE";
  // Low byte first, matching the FF FE mark: U+00F4 becomes F4 00.
  for (const char16_t u : text) bytes += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  WriteFile(Name(), bytes);
  TNuvUtf8IniFile ini(Name(), true);
  EXPECT_EQ(ini.ReadString("Data", "Server", ""), "h\xF4te");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(Name()), "[Data]\r\nServer=h\xF4te\r\n\r\n");
}

TEST_F(IniFileTest, LongLinesAreSeveralLines) {
  const std::string value(3000, 'v');
  WriteFile(Name(), "[S]\nk=" + value + "\n");
  TNuvUtf8IniFile ini(Name(), true);
  TStringList values;
  ini.ReadSectionValues("S", values);
  // A line is cut at 2048 characters: "k=" plus 2046 of the value, then the other 954 as a line of
  // their own without a key.
  EXPECT_EQ(Items(values), (std::vector<std::string>{"k=" + value.substr(0, 2046), value.substr(2046)}));
}

TEST_F(IniFileTest, ReadSectionIsOneUpdate) {
  WriteFile(Name(), "[S]\na=1\nb=2\n");
  TNuvUtf8IniFile ini(Name(), true);
  TStringList keys;
  keys.Add("old");
  int changes = 0;
  // Attached after "old" is added, so the counter sees only what ReadSection does: clearing the
  // list and adding two keys must notify once.
  keys.OnChange = [&](TObject*) { ++changes; };
  ini.ReadSection("S", keys);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Items(keys), (std::vector<std::string>{"a", "b"}));
  // A missing section empties the list instead of leaving the earlier keys in it.
  ini.ReadSection("missing", keys);
  EXPECT_TRUE(Items(keys).empty());
}

TEST_F(IniFileTest, FilesThatCannotBeReadOrWritten) {
  {
    TNuvUtf8IniFile ini("", true);  // no file name: empty, not an error
    EXPECT_EQ(ini.ReadString("a", "b", "d"), "d");
  }
  {
    TNuvUtf8IniFile ini(Name(), true);
    ini.WriteString("S", "k", "v");
  }
  EXPECT_FALSE(FileExists(Name()));  // destruction does not write

  // The folder nodir does not exist and UpdateFile does not create it, so the save throws, with
  // the system's reason in the message.
  const std::string bad = tmp.Path("nodir/x.ini");
  TNuvUtf8IniFile ini(bad, true);
  ini.WriteString("S", "k", "v");
  try {
    ini.UpdateFile();
    FAIL() << "written";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + bad + "\". No such file or directory");
  }
  // A failed save leaves the values in memory intact.
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
}
