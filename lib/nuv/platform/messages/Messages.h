/// @file
/// Hidden windows and per-thread message queues.
///
/// A window handle is an opaque non-zero value naming a slot of a process-wide table
/// (owner thread, class, window procedure, one pointer slot). Handles carry a generation,
/// so a destroyed window's handle never names a later window.
///
/// Every thread that creates a window, posts to itself or asks for its queue gets one:
/// a ring of fixed (window, message, wParam, lParam) records, an epoll descriptor and an
/// eventfd. Records are delivered in the order they were posted, on the owner thread only.
/// Steady state allocates nothing per message; dispatch is one table look-up.
///
/// Thread rules: PostMessage and PostThreadMessage are safe from any thread. Everything
/// else that takes a window works on the window's owner thread (SendMessage from another
/// thread returns 0 and sets ERROR_WRONG_THREAD); Peek/Get work on the calling thread's
/// queue.
#pragma once

#include <cstdint>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;

/// Platform error codes this layer sets (GetLastError).
/// @{
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_WRONG_THREAD = 1402;  ///< our use: operation off the owner thread
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;  ///< PostThreadMessage: no such queue
/// @}

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  /// Ours, not the platform's: non-zero for a record posted with PostNotedMessage.
  std::uint32_t note = 0;
};

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;  ///< bytes of per-window data; one pointer slot at index 0 is served
  HINSTANCE hInstance = 0;
  const char* lpszClassName = nullptr;
};

/// The running program's module handle (a fixed non-zero value).
HINSTANCE GetModuleHandle();

/// Window classes, by name and module. RegisterClass returns 0 and sets the error
/// when the name is taken; UnregisterClass fails while windows of the class exist.
/// @{
ATOM RegisterClass(const WNDCLASS* wc);
BOOL UnregisterClass(const char* className, HINSTANCE instance);
BOOL GetClassInfo(HINSTANCE instance, const char* className, WNDCLASS* out);
/// @}

/// Creates a window owned by the calling thread. Position, size, parent, menu and
/// creation data are accepted and ignored. Returns 0 and sets the error on failure.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                    int x, int y, int width, int height, HWND parent, UINT_PTR menu,
                    HINSTANCE instance, void* param);
/// Owner thread only. Sends WM_DESTROY, kills the window's timers and discards the
/// records still queued for it.
BOOL DestroyWindow(HWND wnd);
BOOL IsWindow(HWND wnd);
/// Owner thread of a window, 0 for an invalid handle.
DWORD GetWindowThreadProcessId(HWND wnd);

/// The per-window slot: index 0 only (a pointer-sized value). Other indexes fail with
/// ERROR_INVALID_PARAMETER and return 0.
/// @{
LONG_PTR SetWindowLongPtr(HWND wnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND wnd, int index);
/// @}

/// Appends a record to the queue of the window's owner thread. From any thread.
BOOL PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
/// A record with hwnd 0 for the given thread (created on demand for the calling thread only).
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
/// Calls the window procedure directly; owner thread only.
LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

/// Filters: wnd 0 takes records of every window of the thread and thread records;
/// min = max = 0 takes every number, otherwise min..max inclusive. WM_QUIT passes every
/// number filter and every window filter. Due timers are delivered as WM_TIMER records
/// when nothing else matches.
BOOL PeekMessage(MSG* out, HWND wnd, UINT min, UINT max, UINT removeFlags);
/// Blocks until a matching record is there. Returns 0 for WM_QUIT, else non-zero: -1 when
/// the thread has no queue (it is ending, or out of descriptors).
BOOL GetMessage(MSG* out, HWND wnd, UINT min, UINT max);
BOOL TranslateMessage(const MSG* msg);  ///< no-op
LRESULT DispatchMessage(const MSG* msg);
LRESULT DefWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
/// Queues WM_QUIT (wParam = exitCode) for the calling thread.
void PostQuitMessage(int exitCode);

/// Same name, same number, process-wide, in 0xC000..0xFFFF; names compare without
/// regard to case; 0 for an empty name.
UINT RegisterWindowMessage(const char* name);

/// SetTimer/KillTimer on a window (id chosen by the caller; setting an existing id again
/// restarts it). A due timer yields one WM_TIMER (wParam = id, lParam = proc) per
/// PeekMessage/GetMessage pass, never piling up. With a TIMERPROC, DispatchMessage calls
/// the proc instead of the window procedure.
/// @{
UINT_PTR SetTimer(HWND wnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND wnd, UINT_PTR id);
/// @}

/// A small unique id of the calling thread (never 0) and milliseconds since an arbitrary
/// start, wrapping at 2^32.
/// @{
DWORD GetCurrentThreadId();
DWORD GetTickCount();
std::uint64_t GetTickCount64();
/// @}
void Sleep(DWORD ms);

// ---- Linux integration -------------------------------------------------------------

/// Removes the queued records of wnd whose number is in min..max inclusive (min = max = 0:
/// every number); returns how many went. Owner thread or any thread.
int RemoveQueuedMessages(HWND wnd, UINT min, UINT max);

/// PostMessage for a record whose taking must be known: when it is taken from the queue
/// (GetMessage, or PeekMessage with PM_REMOVE) the note hook runs with it, on the taking
/// thread, outside the queue's lock. A record dropped unread (a purge, the window's end)
/// runs no hook. The Winsock stand-in notes its read notices so that a socket has at most
/// one of them queued at a time.
BOOL PostNotedMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
using TNoteHook = void (*)(const MSG& m);
/// One hook per process; the last one set wins.
void SetNoteHook(TNoteHook hook);

/// Number of records (and due timers) waiting in the calling thread's queue.
int PendingMessageCount();

/// The calling thread's epoll descriptor (the queue is created on demand). It is readable
/// whenever a record posted from another thread, a due timer or a registered descriptor's
/// event is waiting. Records a thread posts to itself do not make it readable: a GUI loop
/// that watches this descriptor must also drain the queue before it blocks (Qt:
/// aboutToBlock) while PendingMessageCount() > 0.
int GetThreadEpollFd();

/// Readiness of a descriptor registered on a thread's epoll. OnIoReady runs on that
/// thread, from inside PeekMessage/GetMessage, with the epoll event bits; it must only
/// post records (PostMessage) and change its own registration, never run user code.
/// Records it posts keep the order of the events: the epoll is polled when the records
/// queued at the previous poll have been taken (or the queue is empty), at most once per
/// pass over the queue.
class TIoWatch {
 public:
  virtual ~TIoWatch() = default;
  virtual void OnIoReady(std::uint32_t events) = 0;
};

/// Adds, or changes, fd on the epoll of thread threadId (which must have a queue) with
/// the given EPOLL* bits. From any thread. Returns false with errno set on failure.
bool WatchFd(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch);
/// Changes the EPOLL* bits of fd, only while watch has it on thread threadId's epoll
/// (false with ENOENT otherwise: it moved or went meanwhile). From any thread.
bool RewatchFd(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch);
/// Removes fd. No OnIoReady for it runs after this returns on the owner thread; from
/// another thread, an OnIoReady in progress may still finish. closing: the caller closes
/// fd right after and it is the only descriptor of its file, so that close takes it off
/// the epoll and the system call that would is left out.
bool UnwatchFd(DWORD threadId, int fd, bool closing = false);

/// Test hooks: make the next RegisterClass or CreateWindowEx fail with the given error.
/// @{
void TestFailNextRegisterClass(DWORD error);
void TestFailNextCreateWindow(DWORD error);
/// @}

}  // namespace nuv
