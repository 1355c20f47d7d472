/// @file
/// File helpers for wide (UTF-16) file names.
#pragma once

#include <string>

#include <nuv/platform/rtl/Files.h>
#include <nuv/platform/rtl/Types.h>

namespace nuv {

/// Creates or truncates the file for reading and writing without sharing;
/// INVALID_HANDLE_VALUE on failure.
HANDLE FileCreateW(const std::u16string& fileName);
/// Opens an existing file by the file mode word; INVALID_HANDLE_VALUE at once for access
/// bits 3 or sharing bits above 0x40.
HANDLE FileOpenW(const std::u16string& fileName, WORD mode);
/// The full path name; empty when it cannot be formed or is MAX_PATH units or longer.
std::u16string ExpandFileNameW(const std::u16string& fileName);
/// Units before the terminating zero; 0 for no string.
int WideStrLen(const char16_t* str);

}  // namespace nuv
