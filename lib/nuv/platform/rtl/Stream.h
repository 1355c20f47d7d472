/// @file
/// The stream family: an abstract byte stream, a stream over a file handle, and a file
/// stream opened by a narrow name with a file mode word.
#pragma once

#include <cstdint>
#include <string>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/SysUtils.h>
#include <nuv/platform/rtl/Types.h>

namespace nuv {

enum class TSeekOrigin : WORD { soBeginning, soCurrent, soEnd };
using enum TSeekOrigin;

/// Origins of the 32-bit Seek.
/// @{
inline constexpr WORD soFromBeginning = 0;
inline constexpr WORD soFromCurrent = 1;
inline constexpr WORD soFromEnd = 2;
/// @}

NUV_DECLARE_EXCEPTION(EStreamError, Exception);
NUV_DECLARE_EXCEPTION(EFCreateError, EStreamError);
NUV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
NUV_DECLARE_EXCEPTION(EReadError, EStreamError);
NUV_DECLARE_EXCEPTION(EWriteError, EStreamError);

inline constexpr const char* SFCreateErrorEx = "Cannot create file \"%s\". %s";
inline constexpr const char* SFOpenErrorEx = "Cannot open file \"%s\". %s";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";

/// Fills the two `%s` of a file error text with the file name and the system message.
std::string FormatFileError(const char* text, const std::string& fileName,
                            const std::string& message);

class TStream : public TObject {
 public:
  const char* ClassName() const override { return "TStream"; }

  /// The seven overridable operations. The 32-bit forms widen their argument and call
  /// the 64-bit ones (Seek returns the low 32 bits of the result).
  /// @{
  virtual std::int64_t GetSize();
  virtual void SetSize(std::int32_t newSize);
  virtual void SetSize(std::int64_t newSize);
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Seek(std::int32_t offset, WORD origin);
  /// The new position, or -1.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  /// @}

  std::int64_t Size() { return GetSize(); }
  std::int64_t Position() { return Seek(std::int64_t{0}, soCurrent); }
  void SetPosition(std::int64_t pos) { Seek(pos, soBeginning); }

  /// All count bytes or EReadError / EWriteError.
  /// @{
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);
  /// @}
};

/// A stream over a file handle; the handle is not closed by this class.
class THandleStream : public TStream {
 public:
  explicit THandleStream(HANDLE handle) : handle_(handle) {}
  const char* ClassName() const override { return "THandleStream"; }

  HANDLE Handle() const { return handle_; }

  using TStream::SetSize;
  std::int64_t GetSize() override;
  /// Moves to newSize and cuts or extends the file there; EStreamError on failure.
  void SetSize(std::int64_t newSize) override;
  /// The bytes transferred, or -1 when the first transfer fails.
  /// @{
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  /// @}
  using TStream::Seek;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 protected:
  HANDLE handle_;
};

/// A file opened by a narrow name: mode 0xFFFF creates or truncates it, any other mode
/// word opens an existing file. Raises EFCreateError / EFOpenError with the full path
/// and the system message.
class TFileStream : public THandleStream {
 public:
  TFileStream(const std::string& fileName, WORD mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  const char* ClassName() const override { return "TFileStream"; }

  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
};

/// A stream over a growing block of memory.
class TMemoryStream : public TStream {
 public:
  const char* ClassName() const override { return "TMemoryStream"; }

  using TStream::SetSize;
  std::int64_t GetSize() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t newSize) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  using TStream::Seek;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::int64_t position_ = 0;
};

}  // namespace nuv
