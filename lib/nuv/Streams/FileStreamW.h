/// @file
/// A file stream opened by a wide (UTF-16) file name.
#pragma once

#include <string>

#include <nuv/platform/rtl/Stream.h>

namespace nuv {

/// @copydoc nuv/Streams/FileStreamW.h
class TNuvFileStreamW : public THandleStream {
 public:
  /// Mode 0xFFFF creates or truncates the file, any other mode word opens it. On failure
  /// raises Exception with `"Cannot create file "%s". %s"` (full path, system message),
  /// for opening as well as for creating.
  TNuvFileStreamW(const std::u16string& fileName, WORD mode);
  ~TNuvFileStreamW() override;
  TNuvFileStreamW(const TNuvFileStreamW&) = delete;
  TNuvFileStreamW& operator=(const TNuvFileStreamW&) = delete;
  const char* ClassName() const override { return "TNuvFileStreamW"; }

  const std::u16string& FileName() const { return fileName_; }

 private:
  std::u16string fileName_;
};

}  // namespace nuv
