/*
 * Checks creating and opening files by UTF-16 name, expanding names to full paths, and measuring
 * wide strings. GetFileHandleInfo reads back what a handle was opened with, so access and share
 * modes can be compared until CloseHandle. Failed opens are told apart by GetLastError, which
 * carries errno values here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Streams/TempDir.h"
#include <nuv/Utils/Utils.h>
#include <nuv/platform/rtl/SysUtils.h>

using namespace nuv;
using nuvtest::TempDir;

TEST(FileUtilsTest, CreateAndOpenWideNames) {
  TempDir tmp;
  const std::u16string name = FileNameToWide(tmp.Path("\u00E9t\u00E9.txt"));
  const HANDLE created = FileCreateW(name);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  TFileHandleInfo info;
  ASSERT_TRUE(GetFileHandleInfo(created, &info));
  EXPECT_EQ(info.DesiredAccess, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(info.ShareMode, 0u);
  // Spelled as bytes to show that the name is recorded in UTF-8.
  EXPECT_EQ(info.FileName, tmp.Path("\xC3\xA9t\xC3\xA9.txt"));
  EXPECT_TRUE(CloseHandle(created));

  const HANDLE opened = FileOpenW(name, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileHandleInfo(opened, &info));
  EXPECT_EQ(info.DesiredAccess, GENERIC_READ);
  EXPECT_EQ(info.ShareMode, FILE_SHARE_READ | FILE_SHARE_WRITE);
  CloseHandle(opened);
  EXPECT_FALSE(GetFileHandleInfo(opened, &info));  // forgotten when closed

  EXPECT_EQ(FileOpenW(FileNameToWide(tmp.Path("missing")), fmOpenRead), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  // Refused before the file system is asked: no "missing file" error for these.
  for (const WORD mode : {WORD{3}, WORD{0x50}, WORD{0x73}}) {
    EXPECT_EQ(FileOpenW(FileNameToWide(tmp.Path("missing")), mode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL)) << mode;
  }
}

TEST(FileUtilsTest, ExpandFileNameAndWideStrLen) {
  TempDir tmp;
  nuvtest::ScopedCwd cwd(tmp.Dir());
  // The test never creates the directory a, so the two dots have to be resolved in the text of the
  // name.
  EXPECT_EQ(ExpandFileNameW(u"a/../b.txt"), FileNameToWide(tmp.Path("b.txt")));
  EXPECT_EQ(ExpandFileNameW(u"/x/./y"), u"/x/y");
  EXPECT_EQ(ExpandFileNameW(u""), u"");
  const std::u16string longName = u"/" + std::u16string(300, u'a');
  EXPECT_EQ(ExpandFileNameW(longName), u"");  // does not fit 260 units
  // One slash and 258 letters make 259 units, which leaves one of the 260 spare, as a terminating
  // zero needs.
  const std::u16string fits = u"/" + std::u16string(258, u'a');
  EXPECT_EQ(ExpandFileNameW(fits), fits);

  EXPECT_EQ(WideStrLen(nullptr), 0);
  EXPECT_EQ(WideStrLen(u""), 0);
  EXPECT_EQ(WideStrLen(u"abc"), 3);
}
