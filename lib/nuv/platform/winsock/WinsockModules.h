/// @file
/// The two Winsock libraries as modules loaded by name. A name-to-function table of our
/// own stands in for each library's exports; the functions are those of Winsock.h.
#pragma once

#include <nuv/platform/rtl/Types.h>

namespace nuv::winsock {

using FARPROC = void (*)();

/// "wsock32.dll" (the Winsock 1.1 calls) and "ws2_32.dll" (the same and WSAIoctl), names
/// compared without case. Loads are counted per module. 0 with the last error ENOENT
/// (GetLastError, an errno value) for another name.
HMODULE LoadModule(const char* name);
/// nullptr with the last error ENOSYS for a name the module does not export.
FARPROC GetModuleExport(HMODULE module, const char* name);
/// FALSE with the last error EINVAL for a handle that is not loaded.
BOOL FreeModule(HMODULE module);

}  // namespace nuv::winsock
