/*
 * Tests TNuvBufferedStream, which holds written data in memory and passes it on to a wrapped
 * stream, either one given by the caller or a file it opens by name. Position and Size must count
 * the held data as if it were already written, while the file itself is read back to see what has
 * really been flushed. Held data goes out on FlushBuffer, on some seeks, and when the object is
 * destroyed, so many tests put it in an inner block and look at the file after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/Streams/Streams.h>
#include "Streams/TempDir.h"
#include <nuv/Utils/Utils.h>

using namespace nuv;
using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

namespace {

// Consecutive byte values starting at first, so that a misplaced byte shows. The values wrap, and
// the pattern repeats after 256 bytes.
std::string Bytes(int n, char first = 0) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(first + i);
  return s;
}

// A stream that takes at most `room` bytes, like a full disk.
class ShortWriteStream : public TMemoryStream {
 public:
  explicit ShortWriteStream(std::int32_t room) : room_(room) {}
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    return TMemoryStream::Write(buffer, std::min(count, room_));
  }

 private:
  std::int32_t room_;
};

}  // namespace

TEST(BufferedStreamTest, BufferSizeIsClampedAndRounded) {
  // Sizes are held between 128 and 65536 and rounded down to a multiple of 128: 1000 becomes 7 *
  // 128 = 896, and 65537 is cut to 65536.
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
      {0, 128},       {127, 128},     {128, 128},   {129, 128}, {1000, 896},
      {4096, 4096},   {65536, 65536}, {65537, 65536}, {-5, 128},
  };
  for (const auto& [given, expected] : cases) {
    TMemoryStream m;
    TNuvBufferedStream b(&m, given, false);
    EXPECT_EQ(b.BufferSize(), expected) << given;
  }
}

TEST(BufferedStreamTest, WrapNeedsAStreamAndStartsAtItsPosition) {
  try {
    // The cast picks the constructor taking a stream; a bare nullptr could also convert to a file
    // name.
    TNuvBufferedStream b(static_cast<TStream*>(nullptr), 128, false);
    FAIL() << "constructed";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Stream must be assigned");
  }
  TMemoryStream m;
  m.Write("0123456789", 10);
  m.SetPosition(4);
  TNuvBufferedStream b(&m, 128, false);
  EXPECT_EQ(b.Position(), 4);
  char c;
  EXPECT_EQ(b.Read(&c, 1), 1);
  EXPECT_EQ(c, '4');
}

TEST(BufferedStreamTest, ReadStopsAtTheEnd) {
  TempDir tmp;
  WriteFile(tmp.Path("ten"), "0123456789");
  TNuvBufferedStream b(tmp.Path("ten"), fmOpenRead, 128);
  char buf[20];
  EXPECT_EQ(b.Read(buf, 20), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(b.Read(buf, 20), 0);
  EXPECT_EQ(b.Read(buf, 0), 0);
  EXPECT_EQ(b.Read(buf, -1), 0);
}

TEST(BufferedStreamTest, OverwriteInsideUnflushedData) {
  TempDir tmp;
  const std::string name = tmp.Path("f");
  const std::string data = Bytes(200, 'A');
  {
    TNuvBufferedStream b(name, fmCreate, 128);  // 200 bytes span two buffers
    EXPECT_EQ(b.Write(data.data(), 200), 200);
    // Offset 10 lies in the first 128 bytes while the write ended in the next block, so the
    // overwrite has to go back without losing the 72 bytes beyond.
    EXPECT_EQ(b.Seek(std::int64_t{10}, soBeginning), 10);
    EXPECT_EQ(b.Write("0123456789", 10), 10);
  }
  std::string expected = data;
  expected.replace(10, 10, "0123456789");
  EXPECT_EQ(ReadFile(name), expected);
}

TEST(BufferedStreamTest, AppendAtTheEndKeepsEarlierBytes) {
  TempDir tmp;
  const std::string name = tmp.Path("f");
  const std::string old = Bytes(100, 1);
  WriteFile(name, old);
  {
    TNuvBufferedStream b(name, fmOpenReadWrite, 4096);
    EXPECT_EQ(b.Seek(std::int64_t{0}, soEnd), 100);
    EXPECT_EQ(b.Write("xyz", 3), 3);
    EXPECT_EQ(b.Size(), 103);  // unflushed data counts
    EXPECT_EQ(ReadFile(name), old);
    // From the end, past the held data: counts from the end of that data.
    EXPECT_EQ(b.Seek(std::int64_t{10}, soEnd), 113);
    // The seek to 100 + 3 + 10 = 113 has flushed the three bytes but does not lengthen the file.
    EXPECT_EQ(ReadFile(name), old + "xyz");
  }
  EXPECT_EQ(ReadFile(name), old + "xyz");
}

TEST(BufferedStreamTest, SeekFromTheEndFlushesHeldDataBeyondIt) {
  TempDir tmp;
  const std::string name = tmp.Path("f");
  TNuvBufferedStream b(name, fmCreate, 128);
  b.Write("abcdef", 6);
  EXPECT_EQ(b.Seek(std::int64_t{-2}, soEnd), 4);
  EXPECT_EQ(ReadFile(name), "abcdef");
  // Each of the three bad seeks, before the start, from 4 back by 5, and with an unknown origin,
  // must return -1 and leave the position alone.
  const std::int64_t pos = b.Position();
  EXPECT_EQ(b.Seek(std::int64_t{-1}, soBeginning), -1);
  EXPECT_EQ(b.Seek(std::int64_t{-5}, soCurrent), -1);
  EXPECT_EQ(b.Seek(std::int64_t{0}, static_cast<TSeekOrigin>(9)), -1);
  EXPECT_EQ(b.Position(), pos);
  EXPECT_EQ(b.Seek(std::int64_t{50}, soBeginning), 50);  // beyond the end is allowed
}

TEST(BufferedStreamTest, ReadsBackWhatItWroteAcrossBuffers) {
  TMemoryStream m;
  const std::string data = Bytes(1000, 7);
  {
    TNuvBufferedStream b(&m, 128, false);
    // Steps of 3 do not divide 128, so some writes cross a buffer edge: the one at offset 126
    // covers 126 to 128. The last step, at 999, writes a single byte.
    for (std::size_t i = 0; i < data.size(); i += 3)
      b.Write(data.data() + i, static_cast<std::int32_t>(std::min<std::size_t>(3, data.size() - i)));
    b.SetPosition(0);
    std::string back(1000, '\0');
    EXPECT_EQ(b.Read(back.data(), 1000), 1000);
    EXPECT_EQ(back, data);
    b.SetPosition(500);
    b.Write("!", 1);
    b.SetPosition(499);
    char three[3];
    EXPECT_EQ(b.Read(three, 3), 3);
    EXPECT_EQ(std::string(three, 3), data.substr(499, 1) + "!" + data.substr(501, 1));
  }
  std::string expected = data;
  expected[500] = '!';
  EXPECT_EQ(m.Data(), expected);
}

// Random seeks, reads and writes against a string that models the file.
TEST(BufferedStreamTest, AgreesWithAModelOfTheFile) {
  TempDir tmp;
  const std::string name = tmp.Path("model");
  std::string model;
  // The fixed seed gives the same steps on each run, so a failure at a traced step can be
  // repeated.
  std::uint32_t seed = 1;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat quickly, so they are dropped. The result is 0 to
    // n - 1, and n must not be 0.
    return (seed >> 8) % n;
  };
  {
    TNuvBufferedStream b(name, fmCreate, 128);
    std::int64_t pos = 0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(step);
      switch (next(4)) {
        case 0: {  // seek, within or a little past the end
          pos = next(static_cast<std::uint32_t>(model.size()) + 40);
          ASSERT_EQ(b.Seek(pos, soBeginning), pos);
          break;
        }
        case 1: {
          const auto n = static_cast<std::int32_t>(next(300));
          std::string got(static_cast<std::size_t>(n), '\0');
          const std::int32_t r = b.Read(got.data(), n);
          const std::string expected =
              pos < static_cast<std::int64_t>(model.size()) ? model.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n)) : "";
          // Comparing the r bytes returned with the model checks their count too: a read past the
          // end has to return 0.
          ASSERT_EQ(got.substr(0, static_cast<std::size_t>(r)), expected);
          pos += r;
          break;
        }
        case 2: {
          const std::string data = Bytes(static_cast<int>(next(300)), static_cast<char>(step));
          ASSERT_EQ(b.Write(data.data(), static_cast<std::int32_t>(data.size())), static_cast<std::int32_t>(data.size()));
          // A write beyond the end fills the gap with zero bytes.
          if (static_cast<std::size_t>(pos) > model.size()) model.resize(static_cast<std::size_t>(pos), '\0');
          // Only the overlap is replaced, and the rest lengthens the model: with 100 bytes, 30
          // written at 90 replace 10 and leave 120.
          model.replace(static_cast<std::size_t>(pos), std::min(data.size(), model.size() - static_cast<std::size_t>(pos)), data);
          pos += static_cast<std::int64_t>(data.size());
          break;
        }
        default:
          ASSERT_EQ(b.Size(), static_cast<std::int64_t>(model.size()));
          ASSERT_EQ(b.Position(), pos);
          break;
      }
    }
  }
  EXPECT_EQ(ReadFile(name), model);
}

TEST(BufferedStreamTest, SetSizeCutsHeldData) {
  TempDir tmp;
  {
    TNuvBufferedStream b(tmp.Path("f"), fmCreate, 4096);
    b.Write(Bytes(200, 'a').data(), 200);
    b.SetSize(std::int64_t{50});
    EXPECT_EQ(b.Size(), 50);
    EXPECT_EQ(b.Position(), 50);
  }
  EXPECT_EQ(ReadFile(tmp.Path("f")), Bytes(50, 'a'));
}

TEST(BufferedStreamTest, ShortWriteRaisesAndKeepsTheData) {
  ShortWriteStream s(5);
  TNuvBufferedStream b(&s, 128, false);
  // Ten bytes fit in the buffer, so the wrapped stream is first called by FlushBuffer, where it
  // takes 5 of 10.
  b.Write("0123456789", 10);
  try {
    b.FlushBuffer();
    FAIL() << "flushed";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
  EXPECT_EQ(b.Size(), 10);  // still held
}

TEST(BufferedStreamTest, OpeningModes) {
  TempDir tmp;
  const std::string name = tmp.Path("f");
  WriteFile(name, "12345");
  // The cast needs a wrapped stream that has a handle, as one opened by file name does.
  auto handleOf = [](const TNuvBufferedStream& b) {
    return dynamic_cast<THandleStream*>(b.WrappedStream())->Handle();
  };
  {
    TNuvBufferedStream b(name, fmOpenWrite | fmShareDenyNone, 128);  // write-only
    TFileHandleInfo info;
    ASSERT_TRUE(GetFileHandleInfo(handleOf(b), &info));
    EXPECT_EQ(info.DesiredAccess, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(info.ShareMode, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_TRUE(b.StreamOwned());
  }
  // The size counts as fixed for 0x10, 0x20 and 0x30. With 0x22 the low digit differs from 0x20,
  // and that alone makes it variable.
  const std::vector<std::pair<WORD, bool>> fixed = {
      {0x00, false}, {0x10, true}, {0x20, true}, {0x30, true}, {0x40, false}, {0x22, false},
  };
  for (const auto& [mode, isFixed] : fixed) {
    TNuvBufferedStream b(name, mode, 128);
    EXPECT_EQ(b.SizeIsFixed(), isFixed) << mode;
  }
  TNuvBufferedStream reader(name, fmOpenRead | fmShareDenyWrite, 128);
  EXPECT_EQ(reader.CachedSize(), 5);
  {
    TNuvBufferedStream writer(name, fmOpenReadWrite, 128);
    writer.Seek(std::int64_t{0}, soEnd);
    writer.Write("678", 3);
  }
  EXPECT_EQ(reader.Size(), 5);  // the size it had at open
  EXPECT_EQ(reader.Seek(std::int64_t{0}, soEnd), 5);
}

TEST(BufferedStreamTest, WideFileNames) {
  TempDir tmp;
  const std::u16string name = FileNameToWide(tmp.Path("")) + u"caf\u00E9.txt";
  {
    TNuvBufferedStream b(name, fmCreate, 128);
    b.Write("wide", 4);
  }
  // U+00E9 is stored on disk as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(ReadFile(tmp.Path("caf\xC3\xA9.txt")), "wide");
  TNuvFileStreamW f(name, fmOpenRead);
  EXPECT_EQ(f.FileName(), name);
  EXPECT_EQ(f.Size(), 4);
}

TEST(BufferedStreamTest, WideFileStreamErrors) {
  TempDir tmp;
  const std::u16string missing = FileNameToWide(tmp.Path("none.txt"));
  try {
    TNuvFileStreamW f(missing, fmOpenRead);
    FAIL() << "opened";
  } catch (const Exception& e) {
    // The handler also catches derived classes, so the class name is what proves the exact type.
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Cannot create file \"" + tmp.Path("none.txt") +
                               "\". No such file or directory");
  }
  EXPECT_THROW(TNuvBufferedStream(FileNameToWide(tmp.Path("no/dir")), fmCreate, 128), Exception);
  // The narrow form raises the platform stream's own texts.
  try {
    TNuvBufferedStream b(tmp.Path("none.txt"), fmOpenRead, 128);
    FAIL() << "opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message().rfind("Cannot open file \"", 0), 0u);
  }
}
