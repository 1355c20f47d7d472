/*
 * Splits a buffered byte stream into lines or reads its rest in one go, converting by code page.
 * Set-up fixes the code page, from a mark if asked, and for double-byte code pages the set of lead
 * bytes. ReadLine then takes a byte path or a UTF-16 path; both work on the base class's block and
 * logical position, and put back a unit that belongs to the next line by moving that position
 * back. A line ends at LF, CR or CR LF, or when it reaches maxLineLength_.
 */
#include <nuv/Streams/StreamReader.h>

#include <algorithm>
#include <cstring>

#include <nuv/Streams/ByteOrderMark.h>
#include <nuv/Utils/CodePageUtils.h>
#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/Files.h>

namespace nuv {

namespace {
constexpr BYTE LF = 0x0A;
constexpr BYTE CR = 0x0D;
constexpr std::int32_t kDefaultBufferSize = 4096;
constexpr std::size_t kLineBufStep = 1024;

// The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
char16_t Unit(const BYTE* p, bool bigEndian) {
  return bigEndian ? static_cast<char16_t>(p[0] << 8 | p[1]) : static_cast<char16_t>(p[1] << 8 | p[0]);
}
}  // namespace

TNuvStreamReader::TNuvStreamReader(TStream* stream, bool detectBOM, UINT codePage,
                                   bool ownsStream, std::int32_t bufferSize)
    : TNuvBufferedStream(stream, bufferSize, ownsStream) {
  InitReader(detectBOM, codePage);
}

TNuvStreamReader::TNuvStreamReader(const std::string& fileName, bool detectBOM, UINT codePage,
                                   std::int32_t bufferSize)
    : TNuvBufferedStream(fileName, fmOpenRead | fmShareDenyWrite, bufferSize) {
  InitReader(detectBOM, codePage);
}

TNuvStreamReader::TNuvStreamReader(const std::u16string& fileName, bool detectBOM,
                                   UINT codePage, std::int32_t bufferSize)
    : TNuvBufferedStream(fileName, fmOpenRead | fmShareDenyWrite, bufferSize) {
  InitReader(detectBOM, codePage);
}

// The unnamed parameters are ignored; they exist only to match the base class's constructor forms.
TNuvStreamReader::TNuvStreamReader(TStream* stream, std::int32_t, bool)
    : TNuvStreamReader(stream, false, CP_ACP, false, kDefaultBufferSize) {}

TNuvStreamReader::TNuvStreamReader(const std::string& fileName, WORD, std::int32_t)
    : TNuvStreamReader(fileName, false, CP_ACP, kDefaultBufferSize) {}

TNuvStreamReader::TNuvStreamReader(const std::u16string& fileName, WORD, std::int32_t)
    : TNuvStreamReader(fileName, false, CP_ACP, kDefaultBufferSize) {}

// Runs after the base constructor, so the buffer already exists when mark detection reads through
// it.
void TNuvStreamReader::InitReader(bool detectBOM, UINT codePage) {
  detectBOM_ = detectBOM;
  codePage_ = codePage;
  SetUpReader();
}

// A later call on the finished object repeats the set-up with the stored detectBOM_ and codePage_.
void TNuvStreamReader::InitBuffer() {
  TNuvBufferedStream::InitBuffer();
  SetUpReader();
}

void TNuvStreamReader::SetUpReader() {
  lineBuf_.reserve(kLineBufStep);
  maxLineLength_ = 2048;
  // With detection on, its result replaces the given code page, and that is CP_ACP when there is
  // no mark.
  SetCodePage(detectBOM_ ? GetCodePageFromBOM() : codePage_);
}

void TNuvStreamReader::SetCodePage(UINT codePage) {
  leadByteSet_.reset();
  // These encodings have their own rules for keeping characters whole, so the lead byte set stays
  // empty.
  if (codePage == CP_UTF16LE || codePage == CP_UTF16BE || codePage == CP_UTF8) {
    codePage_ = codePage;
    return;
  }
  TCPInfo info;
  if (!GetCPInfo(codePage == CP_ACP ? GetACP() : codePage, &info)) {
    // A failed lookup is tolerated for the ANSI code page, which is then treated as single-byte;
    // for others it raises an exception before codePage_ changes.
    if (codePage != CP_ACP)
      throw EStreamReaderError(SysErrorMessage(static_cast<int>(GetLastError())));
  } else if (info.MaxCharSize > 1) {
    // LeadByte holds pairs of first and last values, ended by a zero pair. Code page 932 has 81-9F
    // and E0-FC.
    for (int i = 0; i + 1 < MAX_LEADBYTES; i += 2) {
      const BYTE lo = info.LeadByte[i];
      const BYTE hi = info.LeadByte[i + 1];
      if (lo == 0 && hi == 0) break;
      // An int counter is needed: a BYTE would wrap to 0 after 0xFF and never pass a hi of 0xFF.
      for (int b = lo; b <= hi; ++b) leadByteSet_.set(static_cast<std::size_t>(b));
    }
  }
  codePage_ = codePage;
}

UINT TNuvStreamReader::GetCodePageFromBOM() { return CodePageFromBOM(*this); }

// Must walk from the line's start, because a trail byte can have a lead byte's value. In code page
// 932, 83 83 is one whole character and gives false, while 41 83 ends in an open lead byte and
// gives true.
bool TNuvStreamReader::EndsInLeadByte(const std::string& line) const {
  bool pending = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    pending = leadByteSet_.test(static_cast<BYTE>(line[i])) && i + 1 == line.size();
    if (leadByteSet_.test(static_cast<BYTE>(line[i]))) ++i;  // skip its trail byte
  }
  return pending;
}

// One line of byte units. Runs of plain bytes are copied from the buffer in one go; the
// unit after a CR, and units after the line is full, take the rules one at a time.
bool TNuvStreamReader::ReadByteLine(std::string& out) {
  out.clear();
  bool any = false;
  bool crSeen = false;
  std::int64_t count = 0;
  const std::int64_t max = maxLineLength_;
  // Double-byte code pages: once the line is full, only the trail byte of a character
  // whose lead byte is the line's last byte is still taken.
  bool leadChecked = false;
  bool pendingLead = false;
  for (;;) {
    // Refills when the block is used up; a refill that brings nothing ends the line with what has
    // been gathered.
    if (!InBuffer() && !FillBuffer()) break;
    const auto offset = static_cast<std::int32_t>(logicalPosition_ - bufferStart_);
    const BYTE* p = buffer_.get() + offset;
    const std::int32_t avail = bufferedCount_ - offset;
    if (!crSeen && count < max) {
      // Limits the search to the bytes at hand and the room left in the line, so k == n below
      // means that no line end was found in reach.
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(avail, max - count));
      const void* lf = std::memchr(p, LF, n);
      const std::size_t lfAt = lf ? static_cast<std::size_t>(static_cast<const BYTE*>(lf) - p) : n;
      // Looking for CR only before the first LF makes k the earlier of the two. For "ab\r\ncd", LF
      // is at 3 and CR at 2, so "ab" is copied, the CR is skipped, and the next round takes the
      // LF.
      const void* cr = std::memchr(p, CR, lfAt);
      const std::size_t k = cr ? static_cast<std::size_t>(static_cast<const BYTE*>(cr) - p) : lfAt;
      out.append(reinterpret_cast<const char*>(p), k);
      count += static_cast<std::int64_t>(k);
      logicalPosition_ += static_cast<std::int64_t>(k);
      any = any || k > 0;
      if (k == n) continue;  // buffer used up, or the line is full
      // A line end alone counts as a line read, so empty lines return true.
      any = true;
      ++logicalPosition_;
      if (p[k] == LF) break;
      crSeen = true;
      // The CR counts towards the limit although it is not stored.
      ++count;
      continue;
    }
    const BYTE b = *p;
    any = true;
    ++logicalPosition_;
    if (count >= max) {
      bool take;
      if (codePage_ == CP_UTF8) {
        // Keeps a UTF-8 character whole: with a limit of 1, C3 A9 fills the line with C3 and still
        // takes A9, so a line can exceed the limit by its trail bytes.
        take = IsUtf8TrailByte(b);
      } else {
        // Checked once, at the first byte past the limit, since the scan covers the whole line.
        // After a CR the last stored byte is no longer the one just before b.
        if (!leadChecked) pendingLead = !crSeen && EndsInLeadByte(out);
        leadChecked = true;
        // A line end after the lead byte is no trail byte: it starts the next line.
        take = pendingLead && b != LF && b != CR;
        pendingLead = false;
      }
      if (take) {
        out.push_back(static_cast<char>(b));
        ++count;
        continue;
      }
      // The byte came from the current block, so stepping back needs no refill.
      --logicalPosition_;  // this unit starts the next line
      break;
    }
    if (b == LF) break;
    if (b == CR && !crSeen) {
      crSeen = true;
      ++count;
      continue;
    }
    // A second CR, or anything after a lone CR, begins the next line.
    --logicalPosition_;
    break;
  }
  // A zero unit ends the line's text.
  out.resize(strnlen(out.data(), out.size()));
  // Reports whether bytes were consumed, not whether text remains, so a line cut to nothing by a
  // zero byte still counts.
  return any;
}

// Takes the unit straight from the block when both bytes are there; otherwise Read joins a unit
// split between two blocks. A single byte left at the end is consumed and reported as the end.
bool TNuvStreamReader::NextWideUnit(char16_t& u, bool bigEndian) {
  if (InBuffer() && bufferStart_ + bufferedCount_ - logicalPosition_ >= 2) {
    u = Unit(buffer_.get() + (logicalPosition_ - bufferStart_), bigEndian);
    logicalPosition_ += 2;
    return true;
  }
  BYTE b[2];
  if (Read(b, 2) < 2) return false;
  u = Unit(b, bigEndian);
  return true;
}

bool TNuvStreamReader::ReadWideLine(std::u16string& out, bool bigEndian) {
  out.clear();
  bool any = false;
  bool crSeen = false;
  std::int64_t count = 0;
  const std::int64_t max = maxLineLength_;
  char16_t u;
  while (NextWideUnit(u, bigEndian)) {
    any = true;
    if (count >= max) {
      // Any surrogate is accepted past the limit, so a pair is not split: with a limit of 1, D83D
      // fills the line and DE00 still joins it. A run of surrogates stays together too.
      if (IsUtf16Surrogate(u)) {
        out.push_back(u);
        ++count;
        continue;
      }
      // This may step to before bufferStart_ when the unit straddled two blocks; InBuffer then
      // fails and the next read reloads from here.
      logicalPosition_ -= 2;
      break;
    }
    if (u == LF) break;
    if (u == CR) {
      if (crSeen) {
        logicalPosition_ -= 2;
        break;
      }
      crSeen = true;
      ++count;
      continue;
    }
    if (crSeen) {
      logicalPosition_ -= 2;
      break;
    }
    out.push_back(u);
    ++count;
  }
  const auto zero = out.find(u'\0');
  // Only the text is cut at the zero unit; the position stays past the whole line.
  if (zero != std::u16string::npos) out.resize(zero);
  return any;
}

bool TNuvStreamReader::ReadLine(std::string& s) {
  if (codePage_ == CP_UTF16LE || codePage_ == CP_UTF16BE) {
    const bool r = ReadWideLine(wideLineBuf_, codePage_ == CP_UTF16BE);
    s = WideToAnsiCP(wideLineBuf_, CP_ACP);
    return r;
  }
  return ReadByteLine(s);
}

bool TNuvStreamReader::ReadLine(std::u16string& s) {
  if (codePage_ == CP_UTF16LE || codePage_ == CP_UTF16BE)
    return ReadWideLine(s, codePage_ == CP_UTF16BE);
  // The line passes through lineBuf_, a member, so its storage can be reused from one line to the
  // next.
  const bool r = ReadByteLine(lineBuf_);
  AnsiToWideCP(lineBuf_, codePage_, s);
  return r;
}

// Unlike the line readers, this applies no length limit and does not stop at zero bytes.
std::string TNuvStreamReader::ReadRemainingBytes() {
  const std::int64_t left = GetSize() - Position();
  std::string out;
  if (left <= 0) return out;
  out.resize(static_cast<std::size_t>(left));
  std::size_t done = 0;
  while (done < out.size()) {
    // Read takes a 32-bit count, so larger remainders go in chunks of at most 1 GB.
    const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const std::int32_t n = Read(out.data() + done, chunk);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Drops the unfilled tail when the stream gave less than its size promised.
  out.resize(done);
  return out;
}

std::u16string TNuvStreamReader::ReadRemainingUnits(bool bigEndian) {
  const std::string bytes = ReadRemainingBytes();
  // An odd last byte is dropped: 7 bytes give 3 units.
  std::u16string units(bytes.size() / 2, u'\0');
  const auto* p = reinterpret_cast<const BYTE*>(bytes.data());
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = Unit(p + 2 * i, bigEndian);
  return units;
}

void TNuvStreamReader::ReadToEnd(std::string& s) {
  if (codePage_ == CP_UTF16LE || codePage_ == CP_UTF16BE)
    s = WideToAnsiCP(ReadRemainingUnits(codePage_ == CP_UTF16BE), CP_ACP);
  else
    s = ReadRemainingBytes();
}

void TNuvStreamReader::ReadToEnd(std::u16string& s) {
  if (codePage_ == CP_UTF16LE || codePage_ == CP_UTF16BE)
    s = ReadRemainingUnits(codePage_ == CP_UTF16BE);
  else
    s = AnsiToWideCP(ReadRemainingBytes(), codePage_);
}

}  // namespace nuv
