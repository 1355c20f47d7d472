#include <nuv/Utils/FileUtils.h>

namespace nuv {

// The platform's narrow-name calls do the work: a wide name reaches the file system as
// UTF-8 either way.
HANDLE FileCreateW(const std::u16string& fileName) { return FileCreate(WideToFileName(fileName)); }

HANDLE FileOpenW(const std::u16string& fileName, WORD mode) {
  return FileOpen(WideToFileName(fileName), mode);
}

std::u16string ExpandFileNameW(const std::u16string& fileName) {
  char16_t buffer[MAX_PATH];
  char16_t* filePart = nullptr;
  const DWORD len = GetFullPathNameW(fileName.c_str(), MAX_PATH, buffer, &filePart);
  if (len == 0 || len >= MAX_PATH) return std::u16string();
  return std::u16string(buffer, len);
}

int WideStrLen(const char16_t* str) {
  if (!str) return 0;
  return static_cast<int>(std::char_traits<char16_t>::length(str));
}

}  // namespace nuv
