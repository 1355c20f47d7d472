/// @file
/// Writes text to a buffered stream in a chosen code page, converting from the caller's
/// code page, with byte-order marks and a chosen line break.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nuv/Streams/BufferedStream.h>

namespace nuv {

enum TNuvLineBreakStyle : std::uint8_t { lbsCrLf, lbsLf, lbsCr };

/// @copydoc nuv/Streams/StreamWriter.h
class TNuvStreamWriter : public TNuvBufferedStream {
 public:
  /// With append, positioned at the end (after taking the code page from the mark when
  /// detectBOM).
  TNuvStreamWriter(TStream* stream, bool append, bool detectBOM, UINT codePage, bool ownsStream,
                   std::int32_t bufferSize);
  /// Appending to an existing file opens it with mode 0x22 (reading and writing, others
  /// may read); otherwise the file is created or truncated.
  TNuvStreamWriter(const std::string& fileName, bool append, bool detectBOM, UINT codePage,
                   std::int32_t bufferSize);
  /// The buffered stream's forms. Wrapping appends, in code page 0, and does not own the
  /// stream whatever ownsStream says; the file forms use code page 0.
  /// @{
  TNuvStreamWriter(TStream* stream, std::int32_t bufferSize, bool ownsStream);
  TNuvStreamWriter(const std::string& fileName, WORD mode, std::int32_t bufferSize);
  TNuvStreamWriter(const std::u16string& fileName, WORD mode, std::int32_t bufferSize);
  /// @}
  const char* ClassName() const override { return "TNuvStreamWriter"; }

  virtual std::string GetBOMBytes(UINT codePage);
  virtual UINT GetCodePageFromBOM();

  using TNuvBufferedStream::Write;
  /// Write("x", 0) would pick the byte Write above and write 0 bytes: refuse character
  /// arrays; pass text as std::string.
  template <std::size_t N>
  void Write(const char (&)[N], int) = delete;
  /// s encoded in CodePage.
  virtual void Write(const std::u16string& s);
  /// s is text in srcCodePage. UTF-16 and (from another code page) UTF-7 and UTF-8 are
  /// converted; for any other pair of code pages the bytes are written unchanged.
  /// @{
  virtual void Write(const std::string& s, UINT srcCodePage);
  void WriteLine(const std::string& s, UINT srcCodePage);
  /// @}
  /// The mark of CodePage, if it has one, at offset 0.
  void WriteBOM();

  UINT CodePage() const { return codePage_; }
  void SetCodePage(UINT codePage) { codePage_ = codePage; }
  TNuvLineBreakStyle LineBreakStyle() const { return lineBreakStyle_; }
  void SetLineBreakStyle(TNuvLineBreakStyle style);
  const std::string& LineBreak() const { return lineBreak_; }

 protected:
  void InitBuffer() override;

 private:
  struct OpenedFile {};
  TNuvStreamWriter(OpenedFile, const std::string& fileName, WORD mode, bool detectBOM,
                   UINT codePage, std::int32_t bufferSize);
  static WORD FileMode(const std::string& fileName, bool append);
  void SetUpWriter();
  void WriteWide(const char16_t* s, std::size_t units);
  // s from srcCodePage into wideBuf_; the number of units, 0 when it cannot be converted.
  std::size_t ToWide(const std::string& s, UINT srcCodePage);

  std::vector<BYTE> encodeBuf_;
  std::vector<char16_t> wideBuf_;
  TNuvLineBreakStyle lineBreakStyle_ = lbsCrLf;
  UINT codePage_ = 0;
  std::string lineBreak_ = "\r\n";
};

}  // namespace nuv
