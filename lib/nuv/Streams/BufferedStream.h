/// @file
/// One memory buffer of 128 bytes to 64 KB in front of another byte stream, so that many
/// small reads and writes become few large ones on the stream underneath.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nuv/platform/rtl/Files.h>  // the file mode word
#include <nuv/platform/rtl/Stream.h>

namespace nuv {

/// @copydoc nuv/Streams/BufferedStream.h
class TNuvBufferedStream : public TStream {
 public:
  /// Wraps stream (which must be given: an assertion otherwise), destroying it with
  /// this object when ownsStream.
  TNuvBufferedStream(TStream* stream, std::int32_t bufferSize, bool ownsStream);
  /// Opens the file through the platform file stream (narrow name) or TNuvFileStreamW
  /// (wide name) with the file mode word; a write-only mode opens for reading and writing.
  /// @{
  TNuvBufferedStream(const std::string& fileName, WORD mode, std::int32_t bufferSize);
  TNuvBufferedStream(const std::u16string& fileName, WORD mode, std::int32_t bufferSize);
  /// @}
  /// Writes held data back first. A destructor cannot report a failed write: callers
  /// that must know call FlushBuffer before destroying the object.
  ~TNuvBufferedStream() override;
  TNuvBufferedStream(const TNuvBufferedStream&) = delete;
  TNuvBufferedStream& operator=(const TNuvBufferedStream&) = delete;
  const char* ClassName() const override { return "TNuvBufferedStream"; }

  using TStream::Seek;
  using TStream::SetSize;
  std::int64_t GetSize() override;
  void SetSize(std::int64_t newSize) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  /// Writes the held data back to the wrapped stream; EWriteError ("Stream write
  /// error") on a short write, the data then staying held.
  void FlushBuffer();

  /// Callers must not move a stream the object owns: it remembers where it left it.
  TStream* WrappedStream() const { return wrappedStream_; }
  bool StreamOwned() const { return streamOwned_; }
  std::int32_t BufferSize() const { return bufferSize_; }
  bool SizeIsFixed() const { return sizeIsFixed_; }
  std::int64_t CachedSize() const { return cachedSize_; }

 protected:
  /// Clamps the buffer size, allocates the buffer and takes the wrapped stream's
  /// position. Base constructors do not dispatch to overrides in C++, so each layer's
  /// constructor finishes its own set-up after this one has run.
  virtual void InitBuffer();
  /// Flushes, then reads a buffer-full at the logical position; false when nothing came.
  bool FillBuffer();
  /// The size at the end of the stream as the file has it (held data not included).
  std::int64_t EndSize();

  TStream* wrappedStream_ = nullptr;
  bool streamOwned_ = false;
  std::unique_ptr<BYTE[]> buffer_;
  std::int32_t bufferSize_ = 0;
  std::int32_t bufferedCount_ = 0;
  std::int32_t dirtyCount_ = 0;
  std::int64_t bufferStart_ = 0;
  std::int64_t logicalPosition_ = 0;
  std::int64_t cachedSize_ = 0;
  bool sizeIsFixed_ = false;

 private:
  std::int64_t wrappedPosition_ = -1;  // -1: not known
  // Positions the wrapped stream, skipping the call when it is known to be there: only
  // a stream this object owns (nobody else moves it) has a known position.
  void MoveWrapped(std::int64_t pos);
  static WORD OpeningMode(WORD mode);
  void AdoptFile(std::unique_ptr<TStream> file, WORD mode, std::int32_t bufferSize);
};

}  // namespace nuv
