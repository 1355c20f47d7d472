/// @file
/// Files under the platform's names: handle-based open with access and sharing, full
/// path names, existence tests, folder creation, path helpers and the program's path.
///
/// A handle is the file descriptor. Wide names are UTF-16 and reach the file system as
/// UTF-8; narrow names are the file system's bytes, passed on unchanged. POSIX has no
/// share modes: they are checked for validity and recorded with the handle, not enforced.
/// Failures leave the errno value as the thread's last error (SysErrorMessage gives its
/// text).
#pragma once

#include <string>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD FILE_SHARE_DELETE = 4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

inline constexpr DWORD MAX_PATH = 260;
inline constexpr char PathDelim = '/';

/// The file mode word.
/// @{
inline constexpr WORD fmCreate = 0xFFFF;
inline constexpr WORD fmOpenRead = 0x00;
inline constexpr WORD fmOpenWrite = 0x01;
inline constexpr WORD fmOpenReadWrite = 0x02;
inline constexpr WORD fmShareCompat = 0x00;
inline constexpr WORD fmShareExclusive = 0x10;
inline constexpr WORD fmShareDenyWrite = 0x20;
inline constexpr WORD fmShareDenyRead = 0x30;
inline constexpr WORD fmShareDenyNone = 0x40;
/// @}

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile);
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);

/// What CreateFile was asked for, kept until CloseHandle.
struct TFileHandleInfo {
  DWORD DesiredAccess = 0;
  DWORD ShareMode = 0;
  std::string FileName;  ///< as the file system got it
};
bool GetFileHandleInfo(HANDLE handle, TFileHandleInfo* info);

/// Access and share arguments for a file mode word; false for access bits 3 or sharing
/// bits above 0x40 (bits above bit 7 are ignored).
bool FileModeToAccess(WORD mode, DWORD* desiredAccess, DWORD* shareMode);

/// Narrow-name file handles: create (or truncate) for reading and writing without
/// sharing, or open an existing file with a mode word. INVALID_HANDLE_VALUE on failure.
/// @{
HANDLE FileCreate(const std::string& fileName);
HANDLE FileOpen(const std::string& fileName, WORD mode);
/// @}

/// Full path names, made absolute against the working folder and with ".", ".." and
/// repeated delimiters removed; the file need not exist. GetFullPathNameW returns the
/// length written (without the zero), or the buffer size needed (with it) when bufLen is
/// too small, or 0 on failure.
/// @{
DWORD GetFullPathNameW(const char16_t* fileName, DWORD bufLen, char16_t* buffer,
                       char16_t** filePart);
std::string ExpandFileName(const std::string& fileName);
/// @}

bool FileExists(const std::string& fileName);       ///< a file, not a folder
bool DirectoryExists(const std::string& dirName);
/// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& dirName);

std::string ExtractFileName(const std::string& path);
std::string ExtractFilePath(const std::string& path);  ///< up to and with the last delimiter
/// Replaces the extension of the file-name part (from its last "."), or appends.
std::string ChangeFileExt(const std::string& path, const std::string& ext);
std::string IncludeTrailingPathDelimiter(const std::string& path);

/// Full path of the running program; empty if it cannot be found.
std::string ProgramPath();

/// The per-user local application-data folder: $XDG_CONFIG_HOME when it is an absolute
/// path, else $HOME/.config. False when neither is set. The folder may not exist yet.
bool LocalAppDataPath(std::string* path);

/// UTF-16 file names as the file system sees them (lone surrogates become '?').
/// @{
std::string WideToFileName(const std::u16string& name);
std::u16string FileNameToWide(const std::string& name);
/// @}

}  // namespace nuv
