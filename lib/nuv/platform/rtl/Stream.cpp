#include <nuv/platform/rtl/Stream.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <nuv/platform/rtl/Files.h>

namespace nuv {

std::string FormatFileError(const char* text, const std::string& fileName,
                            const std::string& message) {
  std::string out;
  const std::string* args[] = {&fileName, &message};
  int next = 0;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && next < 2) {
      out += *args[next++];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// --- TStream -------------------------------------------------------------------------

std::int64_t TStream::GetSize() {
  const std::int64_t pos = Seek(std::int64_t{0}, soCurrent);
  const std::int64_t size = Seek(std::int64_t{0}, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(std::int32_t newSize) { SetSize(static_cast<std::int64_t>(newSize)); }

void TStream::SetSize(std::int64_t) {}

std::int32_t TStream::Seek(std::int32_t offset, WORD origin) {
  const std::int64_t r = Seek(static_cast<std::int64_t>(offset), static_cast<TSeekOrigin>(origin));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(r & 0xFFFFFFFF));
}

void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError(SWriteError);
}

// --- THandleStream -------------------------------------------------------------------

namespace {
int Fd(HANDLE h) { return h >= 0 && h <= INT_MAX ? static_cast<int>(h) : -1; }
}  // namespace

std::int64_t THandleStream::GetSize() {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return TStream::GetSize();
  return static_cast<std::int64_t>(st.st_size);
}

void THandleStream::SetSize(std::int64_t newSize) {
  Seek(newSize, soBeginning);
  if (::ftruncate(Fd(handle_), static_cast<off_t>(newSize)) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    throw EStreamError(SysErrorMessage(errno));
  }
}

std::int32_t THandleStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  auto* p = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(Fd(handle_), p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(static_cast<DWORD>(errno));
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t THandleStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto* p = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(Fd(handle_), p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(static_cast<DWORD>(n < 0 ? errno : EIO));
      return done > 0 ? done : -1;
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  int whence;
  switch (origin) {
    case soBeginning: whence = SEEK_SET; break;
    case soCurrent: whence = SEEK_CUR; break;
    case soEnd: whence = SEEK_END; break;
    default: return -1;
  }
  const off_t r = ::lseek(Fd(handle_), static_cast<off_t>(offset), whence);
  if (r < 0) SetLastError(static_cast<DWORD>(errno));
  return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

// --- TFileStream ---------------------------------------------------------------------

namespace {
HANDLE OpenByMode(const std::string& fileName, WORD mode) {
  const HANDLE h = mode == fmCreate ? FileCreate(fileName) : FileOpen(fileName, mode);
  if (h != INVALID_HANDLE_VALUE) return h;
  const std::string message = SysErrorMessage(static_cast<int>(GetLastError()));
  const std::string full = ExpandFileName(fileName);
  if (mode == fmCreate) throw EFCreateError(FormatFileError(SFCreateErrorEx, full, message));
  throw EFOpenError(FormatFileError(SFOpenErrorEx, full, message));
}
}  // namespace

TFileStream::TFileStream(const std::string& fileName, WORD mode)
    : THandleStream(OpenByMode(fileName, mode)), fileName_(fileName) {}

TFileStream::~TFileStream() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// --- TMemoryStream -------------------------------------------------------------------

void TMemoryStream::SetSize(std::int64_t newSize) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(newSize, 0)));
  position_ = std::min(position_, newSize);
}

std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  const std::int64_t left = GetSize() - position_;
  if (count <= 0 || left <= 0) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, left));
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto end = static_cast<std::size_t>(position_) + static_cast<std::size_t>(count);
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ += count;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t pos;
  switch (origin) {
    case soBeginning: pos = offset; break;
    case soCurrent: pos = position_ + offset; break;
    case soEnd: pos = GetSize() + offset; break;
    default: return -1;
  }
  if (pos < 0) return -1;
  position_ = pos;
  return pos;
}

}  // namespace nuv
