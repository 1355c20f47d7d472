/// @file
/// Thin forwarding wrappers over platform and run-time calls, so the components read the
/// same on every platform. They add no behaviour.
#pragma once

#include <string>

#include <nuv/platform/messages/Messages.h>
#include <nuv/platform/rtl/SyncObjs.h>
#include <nuv/platform/rtl/SysUtils.h>
#include <nuv/platform/rtl/Types.h>

namespace nuv::wrap {

// Gives code in nuv::wrap the same names as nuv and passes arguments and results through
// unchanged; only IntToStr goes to the standard library. The nuv:: in front of the inner calls is
// needed, since a bare PostMessage here would find the wrapper itself.
inline BOOL PostMessage(HWND w, UINT m, WPARAM wp, LPARAM lp) { return nuv::PostMessage(w, m, wp, lp); }
inline LRESULT SendMessage(HWND w, UINT m, WPARAM wp, LPARAM lp) { return nuv::SendMessage(w, m, wp, lp); }
// By reference, as the lock state lives in the caller's object; a copy would be another lock.
inline void EnterCriticalSection(TRTLCriticalSection& cs) { nuv::EnterCriticalSection(cs); }
inline void LeaveCriticalSection(TRTLCriticalSection& cs) { nuv::LeaveCriticalSection(cs); }
inline void InitializeCriticalSection(TRTLCriticalSection& cs) { nuv::InitializeCriticalSection(cs); }
inline void DeleteCriticalSection(TRTLCriticalSection& cs) { nuv::DeleteCriticalSection(cs); }
inline DWORD GetCurrentThreadId() { return nuv::GetCurrentThreadId(); }
inline DWORD GetTickCount() { return nuv::GetTickCount(); }
inline void Sleep(DWORD ms) { nuv::Sleep(ms); }
inline double Now() { return nuv::Now(); }
inline std::string IntToStr(long long v) { return std::to_string(v); }
// Low half first, as in MakeLong: 0x34, 0x12 gives 0x1234.
inline WORD MakeWord(BYTE lo, BYTE hi) { return nuv::MakeWord(lo, hi); }
inline DWORD MakeLong(WORD lo, WORD hi) { return nuv::MakeLong(lo, hi); }
inline WORD HiWord(DWORD v) { return nuv::HiWord(v); }

}  // namespace nuv::wrap
