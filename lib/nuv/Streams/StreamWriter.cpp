/*
 * Encodes text into the stream's code page and passes the bytes to the buffered stream below.
 * Set-up prepares two scratch buffers and the CR LF line break; the constructors then pick the
 * code page and, when appending, move to the end. Wide text goes through WriteWide, while narrow
 * text is either converted or written as it stands. A byte-order mark is written only when
 * WriteBOM is called.
 */
#include <nuv/Streams/StreamWriter.h>

#include <nuv/Streams/ByteOrderMark.h>
#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/Files.h>

namespace nuv {

namespace {
constexpr std::size_t kGrowStep = 1024;

// Grows in whole steps and never shrinks: from 1024 units, a need of 2500 gives 3072.
template <typename T>
void Grow(std::vector<T>& buf, std::size_t need) {
  std::size_t size = buf.size();
  while (size < need) size += kGrowStep;
  if (size != buf.size()) buf.resize(size);
}
}  // namespace

TNuvStreamWriter::TNuvStreamWriter(TStream* stream, bool append, bool detectBOM, UINT codePage,
                                   bool ownsStream, std::int32_t bufferSize)
    : TNuvBufferedStream(stream, bufferSize, ownsStream) {
  // Set after the base constructor and before detection, which may replace it.
  codePage_ = codePage;
  SetUpWriter();
  if (detectBOM) codePage_ = GetCodePageFromBOM();
  // Comes after detection, which can leave the position just behind the mark.
  if (append) Seek(std::int64_t{0}, soEnd);
}

TNuvStreamWriter::TNuvStreamWriter(const std::string& fileName, bool append, bool detectBOM,
                                   UINT codePage, std::int32_t bufferSize)
    : TNuvStreamWriter(OpenedFile{}, fileName, FileMode(fileName, append), detectBOM, codePage,
                       bufferSize) {}

// The mode is worked out before the file is opened and passed in, since afterwards the file exists
// either way. A mode other than fmCreate therefore tells that there was a file to append to; a new
// file keeps the given code page.
TNuvStreamWriter::TNuvStreamWriter(OpenedFile, const std::string& fileName, WORD mode,
                                   bool detectBOM, UINT codePage, std::int32_t bufferSize)
    : TNuvBufferedStream(fileName, mode, bufferSize) {
  codePage_ = codePage;
  SetUpWriter();
  if (mode != fmCreate) {  // appending to the file that was there
    if (detectBOM) codePage_ = GetCodePageFromBOM();
    Seek(std::int64_t{0}, soEnd);
  }
}

// The ownership flag is ignored: the stream is not owned, and writing starts at its end.
TNuvStreamWriter::TNuvStreamWriter(TStream* stream, std::int32_t bufferSize, bool)
    : TNuvStreamWriter(stream, true, false, CP_ACP, false, bufferSize) {}

// Opens with the caller's mode and does not seek, so writing starts where the opened stream
// stands, even in an existing file.
TNuvStreamWriter::TNuvStreamWriter(const std::string& fileName, WORD mode, std::int32_t bufferSize)
    : TNuvBufferedStream(fileName, mode, bufferSize) {
  codePage_ = CP_ACP;
  SetUpWriter();
}

TNuvStreamWriter::TNuvStreamWriter(const std::u16string& fileName, WORD mode,
                                   std::int32_t bufferSize)
    : TNuvBufferedStream(fileName, mode, bufferSize) {
  codePage_ = CP_ACP;
  SetUpWriter();
}

// Appending needs read access too, as mark detection and the buffer both read the file.
WORD TNuvStreamWriter::FileMode(const std::string& fileName, bool append) {
  return append && FileExists(fileName) ? static_cast<WORD>(fmOpenReadWrite | fmShareDenyWrite)
                                        : fmCreate;
}

void TNuvStreamWriter::InitBuffer() {
  TNuvBufferedStream::InitBuffer();
  SetUpWriter();
}

// Also sets the line break style back to CR LF, so a later InitBuffer call undoes
// SetLineBreakStyle.
void TNuvStreamWriter::SetUpWriter() {
  wideBuf_.assign(kGrowStep, u'\0');
  encodeBuf_.assign(kGrowStep, 0);
  SetLineBreakStyle(lbsCrLf);
}

void TNuvStreamWriter::SetLineBreakStyle(TNuvLineBreakStyle style) {
  lineBreakStyle_ = style;
  // Any style other than the two tested gives a lone CR.
  lineBreak_ = style == lbsCrLf ? "\r\n" : style == lbsLf ? "\n" : "\r";
}

std::string TNuvStreamWriter::GetBOMBytes(UINT codePage) { return BOMBytes(codePage); }

UINT TNuvStreamWriter::GetCodePageFromBOM() { return CodePageFromBOM(*this); }

// Overwrites the first bytes of the stream and leaves the position just after the mark. For a code
// page without one, nothing is written and the position stays.
void TNuvStreamWriter::WriteBOM() {
  const std::string bom = GetBOMBytes(codePage_);
  if (bom.empty()) return;
  Seek(std::int64_t{0}, soBeginning);
  // The qualified name picks the raw byte version, not the text overloads of this class.
  TNuvBufferedStream::Write(bom.data(), static_cast<std::int32_t>(bom.size()));
}

void TNuvStreamWriter::WriteWide(const char16_t* s, std::size_t units) {
  if (units == 0) return;
  // UTF-16 is laid out by hand because WideCharToMultiByte does not handle these code pages.
  // U+20AC becomes AC 20 in little-endian order and 20 AC in big-endian order.
  if (codePage_ == CP_UTF16LE || codePage_ == CP_UTF16BE) {
    const bool big = codePage_ == CP_UTF16BE;
    Grow(encodeBuf_, 2 * units + 2);
    for (std::size_t i = 0; i < units; ++i) {
      const auto lo = static_cast<BYTE>(s[i] & 0xFF);
      const auto hi = static_cast<BYTE>(s[i] >> 8);
      encodeBuf_[2 * i] = big ? hi : lo;
      encodeBuf_[2 * i + 1] = big ? lo : hi;
    }
    TNuvBufferedStream::Write(encodeBuf_.data(), static_cast<std::int32_t>(2 * units));
    return;
  }
  const int len = static_cast<int>(units);
  // The first call only measures. The length is passed explicitly, so no terminator is added and
  // zero units are converted like others.
  const int need = WideCharToMultiByte(codePage_, 0, s, len, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return;
  Grow(encodeBuf_, static_cast<std::size_t>(need));
  const int n = WideCharToMultiByte(codePage_, 0, s, len, reinterpret_cast<char*>(encodeBuf_.data()),
                                    static_cast<int>(encodeBuf_.size()), nullptr, nullptr);
  if (n > 0) TNuvBufferedStream::Write(encodeBuf_.data(), n);
}

// Returns the number of units placed at the front of wideBuf_, or 0 for empty or unconvertible
// text; units beyond that count are leftovers.
std::size_t TNuvStreamWriter::ToWide(const std::string& s, UINT srcCodePage) {
  const int len = static_cast<int>(s.size());
  const int need = MultiByteToWideChar(srcCodePage, 0, s.data(), len, nullptr, 0);
  if (need <= 0) return 0;
  Grow(wideBuf_, static_cast<std::size_t>(need));
  const int n = MultiByteToWideChar(srcCodePage, 0, s.data(), len, wideBuf_.data(),
                                    static_cast<int>(wideBuf_.size()));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void TNuvStreamWriter::Write(const std::u16string& s) { WriteWide(s.data(), s.size()); }

void TNuvStreamWriter::Write(const std::string& s, UINT srcCodePage) {
  if (s.empty()) return;
  const bool utf16 = codePage_ == CP_UTF16LE || codePage_ == CP_UTF16BE;
  // Text already in the target encoding needs no conversion. Byte E9 from code page 1252 becomes
  // C3 A9 in a UTF-8 stream.
  const bool utf78 = (codePage_ == CP_UTF7 || codePage_ == CP_UTF8) && srcCodePage != codePage_;
  if (utf16 || utf78) {
    WriteWide(wideBuf_.data(), ToWide(s, srcCodePage));
    return;
  }
  TNuvBufferedStream::Write(s.data(), static_cast<std::int32_t>(s.size()));
}

void TNuvStreamWriter::WriteLine(const std::string& s, UINT srcCodePage) {
  Write(s, srcCodePage);
  // The break takes the same route as the text, so in a UTF-16 LE stream CR LF becomes 0D 00 0A
  // 00.
  Write(lineBreak_, srcCodePage);
}

}  // namespace nuv
