/*
 * Opens or creates a file by its UTF-16 name, hands the handle to the base stream class and closes
 * it on destruction.
 */
#include <nuv/Streams/FileStreamW.h>

#include <nuv/Utils/FileUtils.h>

namespace nuv {

namespace {
HANDLE OpenWide(const std::u16string& fileName, WORD mode) {
  const HANDLE h = mode == fmCreate ? FileCreateW(fileName) : FileOpenW(fileName, mode);
  if (h != INVALID_HANDLE_VALUE) return h;
  // The error code is fetched first, as expanding the file name below could change it.
  const std::string message = SysErrorMessage(static_cast<int>(GetLastError()));
  throw Exception(
      FormatFileError(SFCreateErrorEx, WideToFileName(ExpandFileNameW(fileName)), message));
}
}  // namespace

// OpenWide runs before the base is built, so a failed open leaves no object and no handle to
// close.
TNuvFileStreamW::TNuvFileStreamW(const std::u16string& fileName, WORD mode)
    : THandleStream(OpenWide(fileName, mode)), fileName_(fileName) {}

TNuvFileStreamW::~TNuvFileStreamW() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

}  // namespace nuv
