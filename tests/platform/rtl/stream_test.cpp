#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

#include "Streams/TempDir.h"
#include <nuv/platform/rtl/Files.h>
#include <nuv/platform/rtl/Stream.h>

using namespace nuv;
using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

TEST(FileStreamTest, CreateWriteSeekReadAndSize) {
  TempDir tmp;
  const std::string name = tmp.Path("f.bin");
  {
    TFileStream f(name, fmCreate);
    EXPECT_EQ(f.Write("hello world", 11), 11);
    EXPECT_EQ(f.Size(), 11);
    EXPECT_EQ(f.Seek(std::int64_t{-5}, soEnd), 6);
    char buf[8] = {};
    EXPECT_EQ(f.Read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.Read(buf, 8), 0);
    EXPECT_EQ(f.Seek(std::int64_t{-1}, soBeginning), -1);
    EXPECT_EQ(f.Seek(std::int64_t{0}, static_cast<TSeekOrigin>(7)), -1);
    f.SetSize(std::int64_t{5});
    EXPECT_EQ(f.Position(), 5);
    EXPECT_EQ(f.Seek(2, soFromBeginning), 2);  // the 32-bit form
  }
  EXPECT_EQ(ReadFile(name), "hello");
  {
    TFileStream f(name, fmCreate);  // truncates
  }
  EXPECT_EQ(ReadFile(name), "");
}

TEST(FileStreamTest, ErrorsNameTheFullPathAndTheSystemMessage) {
  TempDir tmp;
  nuvtest::ScopedCwd cwd(tmp.Dir());
  try {
    TFileStream f("sub/../missing.txt", fmOpenRead);
    FAIL() << "opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + tmp.Path("missing.txt") +
                               "\". No such file or directory");
  }
  try {
    TFileStream f("nodir/new.txt", fmCreate);
    FAIL() << "created";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + tmp.Path("nodir/new.txt") +
                               "\". No such file or directory");
  }
  WriteFile(tmp.Path("x"), "x");
  EXPECT_THROW(TFileStream(tmp.Path("x"), 3), EFOpenError);     // access bits 3
  EXPECT_THROW(TFileStream(tmp.Path("x"), 0x50), EFOpenError);  // sharing above 0x40
  EXPECT_THROW(TFileStream(tmp.Dir(), fmOpenRead), EFOpenError);  // a folder is no file
}

TEST(FileStreamTest, ModeWordBecomesAccessAndSharing) {
  TempDir tmp;
  const std::string name = tmp.Path("m");
  WriteFile(name, "abc");
  struct Case {
    WORD mode;
    DWORD access;
    DWORD share;
    int openFlags;
  };
  const std::vector<Case> cases = {
      {0x00, GENERIC_READ, 0, O_RDONLY},
      {0x01, GENERIC_WRITE, 0, O_WRONLY},
      {0x12, GENERIC_READ | GENERIC_WRITE, 0, O_RDWR},
      {0x20, GENERIC_READ, FILE_SHARE_READ, O_RDONLY},
      {0x32, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, O_RDWR},
      {0x40, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, O_RDONLY},
      {0x122, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, O_RDWR},  // high bits ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TFileStream f(name, c.mode);
    TFileHandleInfo info;
    ASSERT_TRUE(GetFileHandleInfo(f.Handle(), &info));
    EXPECT_EQ(info.DesiredAccess, c.access);
    EXPECT_EQ(info.ShareMode, c.share);
    EXPECT_EQ(fcntl(static_cast<int>(f.Handle()), F_GETFL) & O_ACCMODE, c.openFlags);
  }
  TFileStream created(name, fmCreate);
  TFileHandleInfo info;
  ASSERT_TRUE(GetFileHandleInfo(created.Handle(), &info));
  EXPECT_EQ(info.DesiredAccess, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(info.ShareMode, 0u);
}

TEST(FileStreamTest, MemoryStream) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("abcdef", 6), 6);
  m.SetPosition(2);
  m.WriteBuffer("XY", 2);
  EXPECT_EQ(m.Data(), "abXYef");
  char buf[4];
  m.SetPosition(4);
  EXPECT_THROW(m.ReadBuffer(buf, 4), EReadError);
  m.SetSize(std::int64_t{3});
  EXPECT_EQ(m.Data(), "abX");
  EXPECT_EQ(m.Position(), 3);
}

TEST(FilesTest, FullPathsAndPathHelpers) {
  TempDir tmp;
  nuvtest::ScopedCwd cwd(tmp.Dir());
  EXPECT_EQ(ExpandFileName("a/./b//../c.txt"), tmp.Path("a/c.txt"));
  EXPECT_EQ(ExpandFileName("/x/../../y/"), "/y/");
  EXPECT_EQ(ExpandFileName(""), "");

  char16_t buf[MAX_PATH];
  char16_t* filePart = nullptr;
  const DWORD len = GetFullPathNameW(u"/tmp/../etc/hosts", MAX_PATH, buf, &filePart);
  EXPECT_EQ(std::u16string(buf, len), u"/etc/hosts");
  EXPECT_EQ(std::u16string(filePart), u"hosts");
  EXPECT_EQ(GetFullPathNameW(u"/etc/hosts", 5, buf, nullptr), 11u);  // size needed

  EXPECT_EQ(ChangeFileExt("/a.b/prog", ".ini"), "/a.b/prog.ini");
  EXPECT_EQ(ChangeFileExt("/a/prog.x.exe", ".ini"), "/a/prog.x.ini");
  EXPECT_EQ(ExtractFileName("/a/b/c.exe"), "c.exe");
  EXPECT_EQ(ExtractFilePath("/a/b/c.exe"), "/a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");

  EXPECT_TRUE(ForceDirectories(tmp.Path("p/q/r")));
  EXPECT_TRUE(DirectoryExists(tmp.Path("p/q/r")));
  EXPECT_FALSE(FileExists(tmp.Path("p/q")));
  WriteFile(tmp.Path("file"), "");
  EXPECT_TRUE(FileExists(tmp.Path("file")));
  EXPECT_FALSE(ForceDirectories(tmp.Path("file/sub")));

  const std::string program = ProgramPath();
  EXPECT_NE(ExtractFileName(program).find("stream_test"), std::string::npos) << program;
}
