/*
 * Keeps one block of the wrapped stream in memory and serves reads and writes from it. The block
 * starts at bufferStart_, bufferedCount_ says how many of its bytes are valid, and dirtyCount_ how
 * many, counted from its start, must be written back. Read and Write move only logicalPosition_
 * and call FillBuffer when that position leaves the block; FillBuffer flushes before it loads. The
 * wrapped stream's own position is tracked apart from the logical one, so it is moved just before
 * a transfer and not on each Seek.
 */
#include <nuv/Streams/BufferedStream.h>

#include <algorithm>
#include <cstring>

#include <nuv/Streams/FileStreamW.h>
#include <nuv/platform/rtl/Files.h>

namespace nuv {

namespace {
constexpr std::int32_t kMinBufferSize = 128;
constexpr std::int32_t kMaxBufferSize = 65536;
}  // namespace

TNuvBufferedStream::TNuvBufferedStream(TStream* stream, std::int32_t bufferSize, bool ownsStream)
    : bufferSize_(bufferSize) {
  // The check comes before any use of the pointer, because InitBuffer asks the stream for its
  // position.
  NuvAssert(stream != nullptr, "Stream must be assigned", "Streams");
  wrappedStream_ = stream;
  streamOwned_ = ownsStream;
  // The size of a stream handed in is asked for anew each time, since it may change outside this
  // object.
  sizeIsFixed_ = false;
  InitBuffer();
}

TNuvBufferedStream::TNuvBufferedStream(const std::string& fileName, WORD mode,
                                       std::int32_t bufferSize) {
  const WORD m = OpeningMode(mode);
  AdoptFile(std::make_unique<TFileStream>(fileName, m), m, bufferSize);
}

TNuvBufferedStream::TNuvBufferedStream(const std::u16string& fileName, WORD mode,
                                       std::int32_t bufferSize) {
  const WORD m = OpeningMode(mode);
  AdoptFile(std::make_unique<TNuvFileStreamW>(fileName, m), m, bufferSize);
}

TNuvBufferedStream::~TNuvBufferedStream() {
  try {
    // The flush must come before the delete below, as it writes to the wrapped stream.
    FlushBuffer();
  } catch (const Exception&) {
    // Nothing can be reported from here; see the declaration.
  }
  if (streamOwned_) delete wrappedStream_;
}

// Swaps only the access bits and keeps the sharing bits: fmOpenWrite | fmShareDenyWrite (0x21)
// becomes 0x22.
WORD TNuvBufferedStream::OpeningMode(WORD mode) {
  // The buffer must be able to read the blocks it writes into.
  if (mode != fmCreate && (mode & 3) == fmOpenWrite)
    return static_cast<WORD>((mode & ~3) | fmOpenReadWrite);
  return mode;
}

void TNuvBufferedStream::AdoptFile(std::unique_ptr<TStream> file, WORD mode,
                                   std::int32_t bufferSize) {
  // The reader's mode fmOpenRead | fmShareDenyWrite (0x20) passes this test, so its size is asked
  // for once and then served from cachedSize_.
  sizeIsFixed_ = mode != fmCreate && (mode & 3) == fmOpenRead && (mode & 0x30) != 0;
  // Size is read while the unique_ptr still holds the file, so an exception here destroys it.
  if (sizeIsFixed_) cachedSize_ = file->Size();
  wrappedStream_ = file.release();
  streamOwned_ = true;
  bufferSize_ = bufferSize;
  InitBuffer();
}

// Sizes between the limits are rounded down to a multiple of 128: 300 becomes 300 - 44 = 256.
void TNuvBufferedStream::InitBuffer() {
  if (bufferSize_ < kMinBufferSize)
    bufferSize_ = kMinBufferSize;
  else if (bufferSize_ > kMaxBufferSize)
    bufferSize_ = kMaxBufferSize;
  else
    bufferSize_ -= bufferSize_ % kMinBufferSize;
  buffer_ = std::make_unique<BYTE[]>(static_cast<std::size_t>(bufferSize_));
  logicalPosition_ = wrappedStream_->Position();
  // Someone else may move a stream that is not owned, so its position counts as unknown from the
  // start.
  wrappedPosition_ = streamOwned_ ? logicalPosition_ : -1;
}

// For a stream that is not owned, both callers set wrappedPosition_ back to -1, so every transfer
// positions it again.
void TNuvBufferedStream::MoveWrapped(std::int64_t pos) {
  if (pos != wrappedPosition_) wrappedStream_->SetPosition(pos);
  wrappedPosition_ = pos;
}

void TNuvBufferedStream::FlushBuffer() {
  if (dirtyCount_ <= 0) return;
  MoveWrapped(bufferStart_);
  // Marked unknown before the transfer: if Write throws or falls short, the next attempt seeks
  // again. dirtyCount_ is cleared only after success, so the same bytes can be retried.
  wrappedPosition_ = -1;
  if (wrappedStream_->Write(buffer_.get(), dirtyCount_) != dirtyCount_)
    throw EWriteError(SWriteError);
  if (streamOwned_) wrappedPosition_ = bufferStart_ + dirtyCount_;
  dirtyCount_ = 0;
}

bool TNuvBufferedStream::FillBuffer() {
  // Held data must go out first, because the read below overwrites the buffer.
  FlushBuffer();
  MoveWrapped(logicalPosition_);
  wrappedPosition_ = -1;
  bufferStart_ = logicalPosition_;
  // A negative result from the wrapped stream counts as nothing read.
  bufferedCount_ = std::max(wrappedStream_->Read(buffer_.get(), bufferSize_), 0);
  if (streamOwned_) wrappedPosition_ = bufferStart_ + bufferedCount_;
  return bufferedCount_ > 0;
}

std::int32_t TNuvBufferedStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<BYTE*>(buffer);
  std::int32_t remaining = count;
  while (remaining > 0) {
    // After a Seek the position may lie anywhere, before the block as well as past it.
    if (logicalPosition_ < bufferStart_ || logicalPosition_ >= bufferStart_ + bufferedCount_) {
      if (!FillBuffer()) break;
    }
    const auto offset = static_cast<std::int32_t>(logicalPosition_ - bufferStart_);
    const std::int32_t n = std::min(remaining, bufferedCount_ - offset);
    std::memcpy(out, buffer_.get() + offset, static_cast<std::size_t>(n));
    out += n;
    logicalPosition_ += n;
    remaining -= n;
  }
  // Less than count is returned only when a refill brought nothing, normally at the end of the
  // stream.
  return count - remaining;
}

std::int32_t TNuvBufferedStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto* in = static_cast<const BYTE*>(buffer);
  std::int32_t remaining = count;
  while (remaining > 0) {
    // Valid bytes may grow at their end without reading; anything else reloads, so no
    // unread byte of the stream lies inside the range that is written back.
    if (logicalPosition_ < bufferStart_ || logicalPosition_ > bufferStart_ + bufferedCount_ ||
        logicalPosition_ == bufferStart_ + bufferSize_)
      FillBuffer();
    // A refill at the end of the stream leaves an empty block that starts at the logical position,
    // so the offset is 0 and writing goes on from there.
    const auto offset = static_cast<std::int32_t>(logicalPosition_ - bufferStart_);
    // With a 128-byte buffer starting at 0, writing 50 bytes at position 100 copies 28, flushes
    // and reloads at 128, then copies the other 22.
    const std::int32_t n = std::min(remaining, bufferSize_ - offset);
    std::memcpy(buffer_.get() + offset, in, static_cast<std::size_t>(n));
    bufferedCount_ = std::max(bufferedCount_, offset + n);
    // Dirty bytes are counted from the block's start, not from the first changed byte, so a flush
    // also writes back the unchanged bytes before it.
    dirtyCount_ = std::max(dirtyCount_, offset + n);
    in += n;
    logicalPosition_ += n;
    remaining -= n;
  }
  return count;
}

std::int64_t TNuvBufferedStream::EndSize() {
  return sizeIsFixed_ ? cachedSize_ : wrappedStream_->Size();
}

// Leaves the buffer as it is; the next Read or Write decides whether it still fits. A negative
// target returns -1 and keeps the logical position.
std::int64_t TNuvBufferedStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t pos;
  switch (origin) {
    case soBeginning: pos = offset; break;
    case soCurrent: pos = logicalPosition_ + offset; break;
    case soEnd: {
      const std::int64_t end = EndSize();
      pos = end + offset;
      // Held data past the computed position, or past the end of the file (a positive
      // offset from the end must count from the end of the held data as well).
      const std::int64_t heldEnd = bufferStart_ + dirtyCount_;
      // With a file of 1000 bytes and 30 dirty bytes held from 990, heldEnd is 1020. Seeking to
      // offset 0 from the end first gives 1000, then flushes and gives 1020.
      if (dirtyCount_ > 0 && (heldEnd > pos || heldEnd > end)) {
        FlushBuffer();
        pos = wrappedStream_->Size() + offset;
        wrappedPosition_ = -1;
      }
      break;
    }
    default: pos = -1; break;
  }
  if (pos < 0) return -1;
  logicalPosition_ = pos;
  return pos;
}

std::int64_t TNuvBufferedStream::GetSize() {
  // Dirty bytes may reach past the end of the file, so they count towards the size without being
  // flushed.
  return std::max(EndSize(), bufferStart_ + dirtyCount_);
}

// Cuts held data to the new size without writing it. With bufferStart_ 100 and 60 dirty bytes, a
// new size of 130 keeps 30 of them and a new size of 80 keeps none; otherwise a later flush would
// make the stream grow again.
void TNuvBufferedStream::SetSize(std::int64_t newSize) {
  wrappedPosition_ = -1;
  wrappedStream_->SetSize(newSize);
  logicalPosition_ = wrappedStream_->Position();
  if (newSize < bufferStart_ + dirtyCount_)
    dirtyCount_ = static_cast<std::int32_t>(std::max<std::int64_t>(newSize - bufferStart_, 0));
  if (newSize < bufferStart_ + bufferedCount_)
    bufferedCount_ = static_cast<std::int32_t>(std::max<std::int64_t>(newSize - bufferStart_, 0));
}

}  // namespace nuv
