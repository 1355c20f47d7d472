/// @file
/// Reads text line by line, or all at once, from a buffered stream in the ANSI code
/// page, another code page, UTF-8 or UTF-16 of either byte order, optionally taking the
/// code page from a byte-order mark.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include <nuv/Streams/BufferedStream.h>

namespace nuv {

NUV_DECLARE_EXCEPTION(EStreamReaderError, Exception);

/// @copydoc nuv/Streams/StreamReader.h
class TNuvStreamReader : public TNuvBufferedStream {
 public:
  TNuvStreamReader(TStream* stream, bool detectBOM, UINT codePage, bool ownsStream,
                   std::int32_t bufferSize);
  /// Files open with mode 0x20: reading, others may read.
  /// @{
  TNuvStreamReader(const std::string& fileName, bool detectBOM, UINT codePage,
                   std::int32_t bufferSize);
  TNuvStreamReader(const std::u16string& fileName, bool detectBOM, UINT codePage,
                   std::int32_t bufferSize);
  /// @}
  /// The buffered stream's forms: no mark detection, code page 0, a 4096-byte buffer;
  /// the given buffer size, ownership flag and mode are not used (the stream is not
  /// owned, files open with mode 0x20).
  /// @{
  TNuvStreamReader(TStream* stream, std::int32_t bufferSize, bool ownsStream);
  TNuvStreamReader(const std::string& fileName, WORD mode, std::int32_t bufferSize);
  TNuvStreamReader(const std::u16string& fileName, WORD mode, std::int32_t bufferSize);
  /// @}
  const char* ClassName() const override { return "TNuvStreamReader"; }

  /// The code page of a mark at the start of the stream (0 for none); leaves the
  /// position after the mark when it was inside it.
  virtual UINT GetCodePageFromBOM();
  /// True when a line was read, even an empty one; false at the end of the stream, s
  /// then empty. Narrow lines are the stream's bytes, except that UTF-16 text is
  /// converted to the ANSI code page; wide lines are converted from the code page.
  /// @{
  virtual bool ReadLine(std::string& s);
  virtual bool ReadLine(std::u16string& s);
  /// @}
  /// The rest of the stream from the position, converted as ReadLine converts.
  /// @{
  virtual void ReadToEnd(std::string& s);
  virtual void ReadToEnd(std::u16string& s);
  /// @}

  UINT CodePage() const { return codePage_; }
  std::int32_t MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(std::int32_t value) { maxLineLength_ = value < 1 ? 1 : value; }

 protected:
  void InitBuffer() override;

 private:
  void InitReader(bool detectBOM, UINT codePage);
  void SetUpReader();
  void SetCodePage(UINT codePage);
  bool EndsInLeadByte(const std::string& line) const;
  bool ReadByteLine(std::string& out);
  bool ReadWideLine(std::u16string& out, bool bigEndian);
  bool NextWideUnit(char16_t& u, bool bigEndian);
  bool InBuffer() const {
    return logicalPosition_ >= bufferStart_ && logicalPosition_ < bufferStart_ + bufferedCount_;
  }
  std::string ReadRemainingBytes();
  std::u16string ReadRemainingUnits(bool bigEndian);

  std::string lineBuf_;
  std::u16string wideLineBuf_;
  UINT codePage_ = 0;
  std::bitset<256> leadByteSet_;
  bool detectBOM_ = false;
  std::int32_t maxLineLength_ = 2048;
};

}  // namespace nuv
