#include <nuv/platform/rtl/Files.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

namespace {

std::mutex g_handlesLock;
std::unordered_map<HANDLE, TFileHandleInfo> g_handles;

HANDLE FailHandle(int err) {
  SetLastError(static_cast<DWORD>(err));
  return INVALID_HANDLE_VALUE;
}

HANDLE OpenFile(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
  if (name.empty()) return FailHandle(ENOENT);
  int flags = O_CLOEXEC;
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: return FailHandle(EINVAL);
  }
  int fd;
  do {
    fd = ::open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailHandle(errno);
  // A folder opens for reading here; as a file it is not there.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return FailHandle(EISDIR);
  }
  std::lock_guard<std::mutex> lock(g_handlesLock);
  g_handles[fd] = TFileHandleInfo{access, share, name};
  return fd;
}

bool FullPath(const std::string& name, std::string* out) {
  if (name.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  std::string path;
  if (name[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      SetLastError(static_cast<DWORD>(errno));
      return false;
    }
    path = std::string(cwd) + "/";
  }
  path += name;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string result;
  for (const auto& p : parts) result += "/" + p;
  if (result.empty() || name.back() == '/') result += "/";
  *out = result;
  return true;
}

}  // namespace

std::string WideToFileName(const std::u16string& name) {
  std::string out;
  WideToMultiByte(CP_UTF8, name, out);
  return out;
}

std::u16string FileNameToWide(const std::string& name) {
  std::u16string out;
  MultiByteToWide(CP_UTF8, name, out);
  return out;
}

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void*,
                   DWORD creationDisposition, DWORD, HANDLE) {
  if (!fileName) return FailHandle(EINVAL);
  return OpenFile(WideToFileName(fileName), desiredAccess, shareMode, creationDisposition);
}

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void*,
                   DWORD creationDisposition, DWORD, HANDLE) {
  if (!fileName) return FailHandle(EINVAL);
  return OpenFile(fileName, desiredAccess, shareMode, creationDisposition);
}

BOOL CloseHandle(HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    g_handles.erase(handle);
  }
  if (handle < 0 || handle > INT_MAX || ::close(static_cast<int>(handle)) != 0) {
    SetLastError(handle < 0 ? EBADF : static_cast<DWORD>(errno));
    return FALSE_;
  }
  return TRUE_;
}

bool GetFileHandleInfo(HANDLE handle, TFileHandleInfo* info) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  const auto it = g_handles.find(handle);
  if (it == g_handles.end()) return false;
  if (info) *info = it->second;
  return true;
}

bool FileModeToAccess(WORD mode, DWORD* desiredAccess, DWORD* shareMode) {
  static constexpr DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  static constexpr DWORD kShare[] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE};
  const unsigned access = mode & 3u;
  const unsigned share = (mode & 0xF0u) >> 4;
  if (access == 3 || share > 4) return false;
  *desiredAccess = kAccess[access];
  *shareMode = kShare[share];
  return true;
}

HANDLE FileCreate(const std::string& fileName) {
  return CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, 0);
}

HANDLE FileOpen(const std::string& fileName, WORD mode) {
  DWORD access = 0;
  DWORD share = 0;
  if (!FileModeToAccess(mode, &access, &share)) return FailHandle(EINVAL);
  return CreateFileA(fileName.c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, 0);
}

DWORD GetFullPathNameW(const char16_t* fileName, DWORD bufLen, char16_t* buffer,
                       char16_t** filePart) {
  std::string full;
  if (!fileName || !FullPath(WideToFileName(fileName), &full)) return 0;
  const std::u16string wide = FileNameToWide(full);
  const auto len = static_cast<DWORD>(wide.size());
  if (!buffer || len + 1 > bufLen) return len + 1;
  wide.copy(buffer, wide.size());
  buffer[len] = 0;
  if (filePart) {
    const auto slash = wide.find_last_of(u'/');
    *filePart = slash + 1 < wide.size() ? buffer + slash + 1 : nullptr;
  }
  return len;
}

std::string ExpandFileName(const std::string& fileName) {
  std::string full;
  return FullPath(fileName, &full) ? full : std::string();
}

bool FileExists(const std::string& fileName) {
  struct stat st {};
  return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& dirName) {
  struct stat st {};
  return !dirName.empty() && ::stat(dirName.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& dirName) {
  if (dirName.empty()) return false;
  std::string path = dirName;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DirectoryExists(path)) return true;
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(path.substr(0, slash)))
    return false;
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    SetLastError(static_cast<DWORD>(errno));
    return false;
  }
  return DirectoryExists(path);
}

std::string ExtractFileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFilePath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  return !path.empty() && path.back() == PathDelim ? path : path + PathDelim;
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool LocalAppDataPath(std::string* path) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    *path = xdg;
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home && home[0]) {
    *path = IncludeTrailingPathDelimiter(home) + ".config";
    return true;
  }
  SetLastError(ENOENT);
  return false;
}

}  // namespace nuv
