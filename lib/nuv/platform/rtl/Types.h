/// @file
/// Fixed-size names of the platform's basic types, shared by every stand-in.
#pragma once

#include <cstdint>

namespace nuv {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ATOM = std::uint16_t;

/// Opaque non-zero handles; 0 means "none".
/// @{
using HWND = std::uintptr_t;
using HINSTANCE = std::uintptr_t;
using HMODULE = std::uintptr_t;
using HANDLE = std::intptr_t;
/// @}

inline constexpr BOOL TRUE_ = 1;
inline constexpr BOOL FALSE_ = 0;

/// Word-packing helpers.
/// @{
constexpr WORD MakeWord(BYTE lo, BYTE hi) { return static_cast<WORD>(lo | (hi << 8)); }
// The high word is widened to DWORD before the shift, because a bare WORD would promote to signed
// int and a value from 0x8000 up would reach the sign bit. Event 0x0010 with error 10061 (0x274D)
// packs to 0x274D0010.
constexpr DWORD MakeLong(WORD lo, WORD hi) { return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16); }
// The shift on an unsigned DWORD brings in zeros, so 0x274D0010 gives back 0x274D.
constexpr WORD HiWord(DWORD v) { return static_cast<WORD>(v >> 16); }
constexpr WORD LoWord(DWORD v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr BYTE LoByte(WORD v) { return static_cast<BYTE>(v & 0xFF); }
// For 0x0201 this gives 2 and LoByte gives 1.
constexpr BYTE HiByte(WORD v) { return static_cast<BYTE>(v >> 8); }
/// @}

}  // namespace nuv
