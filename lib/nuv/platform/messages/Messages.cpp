// The public calls of the message layer over the window table (MessageWindows), the
// class tables (MessageClasses) and the thread queues (MessageQueue).
#include <nuv/platform/messages/Messages.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <nuv/platform/messages/MessageClasses.h>
#include <nuv/platform/messages/MessageQueue.h>
#include <nuv/platform/messages/MessageWindows.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

namespace {

std::atomic<DWORD> gLastThreadId{0};
// One-shot error for CreateWindowEx; 0 means no failure is requested.
std::atomic<DWORD> gFailNextCreateWindow{0};

// The posting time stamp of a record: the coarse clock is several times cheaper than
// the exact one and finer than the platform's tick.
DWORD CoarseTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // 5 s and 250,000,000 ns give 5250. The sum is made in 64 bits and then cut to a DWORD, so
  // stamps wrap at 2^32 ms.
  return static_cast<DWORD>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                            static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

// A live window owned by the calling thread; sets the error otherwise.
TMsgWindowSlot* OwnWindow(HWND wnd) {
  std::uint64_t state = 0;
  TMsgWindowSlot* slot = MsgFindWindow(wnd, &state);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A thread that has not yet been given an id has 0 here and cannot match, because MsgFindWindow
  // rejects slots with owner 0.
  if (MsgOwnerOf(state) != tMsgThreadId) {
    SetLastError(ERROR_WRONG_THREAD);
    return nullptr;
  }
  return slot;
}

}  // namespace

HINSTANCE GetModuleHandle() { return 0x400000; }

void TestFailNextCreateWindow(DWORD error) { gFailNextCreateWindow.store(error); }

// ---- windows ------------------------------------------------------------------------

HWND CreateWindowEx(DWORD, const char* className, const char*, DWORD, int, int, int, int, HWND,
                    UINT_PTR, HINSTANCE instance, void*) {
  // The exchange reads and clears the request in one step, so it fails exactly one call, before
  // anything has been acquired.
  if (const DWORD error = gFailNextCreateWindow.exchange(0)) {
    SetLastError(error);
    return 0;
  }
  TMsgQueue* q = TMsgQueue::Current();
  if (q == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Registers the coming window with its class. Each success must be paired with one
  // MsgClassRemoveWindow, called below on failure and otherwise when the window is retired.
  TMsgClass* cls = MsgClassAddWindow(className, instance);
  if (cls == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return 0;
  }
  const HWND wnd = MsgCreateWindow(cls, *q);
  if (wnd == 0) {
    MsgClassRemoveWindow(cls);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return wnd;
}

BOOL DestroyWindow(HWND wnd) {
  TMsgWindowSlot* slot = OwnWindow(wnd);
  if (slot == nullptr) return FALSE_;
  // tMsgQueue is used unchecked because a thread can own a window only after CreateWindowEx got a
  // queue for it.
  MsgDestroyWindow(wnd, *slot, *tMsgQueue);
  return TRUE_;
}

BOOL IsWindow(HWND wnd) {
  std::uint64_t state = 0;
  return MsgFindWindow(wnd, &state) != nullptr ? TRUE_ : FALSE_;
}

DWORD GetWindowThreadProcessId(HWND wnd) {
  std::uint64_t state = 0;
  return MsgFindWindow(wnd, &state) != nullptr ? MsgOwnerOf(state) : 0;
}

namespace {
// Shared check for the two calls below. It does not ask for the owner thread, and a bad handle is
// reported before a bad index.
TMsgWindowSlot* SlotForLong(HWND wnd, int index) {
  std::uint64_t state = 0;
  TMsgWindowSlot* slot = MsgFindWindow(wnd, &state);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  } else if (index != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    slot = nullptr;
  }
  return slot;
}
}  // namespace

LONG_PTR SetWindowLongPtr(HWND wnd, int index, LONG_PTR value) {
  TMsgWindowSlot* slot = SlotForLong(wnd, index);
  // A result of 0 may be the previous value as well as a failure; only the last error tells them
  // apart.
  return slot != nullptr ? slot->userData.exchange(value, std::memory_order_relaxed) : 0;
}

LONG_PTR GetWindowLongPtr(HWND wnd, int index) {
  TMsgWindowSlot* slot = SlotForLong(wnd, index);
  return slot != nullptr ? slot->userData.load(std::memory_order_relaxed) : 0;
}

// ---- posting and sending ------------------------------------------------------------

namespace {

BOOL PostToWindow(const MSG& m) {
  std::uint64_t state = 0;
  TMsgWindowSlot* slot = MsgFindWindow(m.hwnd, &state);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE_;
  }
  // A relaxed load is enough: MsgCreateWindow stores the queue before it publishes the state word,
  // which MsgFindWindow read with acquire.
  TMsgQueue* q = slot->queue.load(std::memory_order_relaxed);
  // Passes both the live state word and the value seen at look-up, so the queue can tell whether
  // the window was retired in between.
  if (const DWORD error = q->PostWindow(m, slot->state, state)) {
    SetLastError(error);
    return FALSE_;
  }
  return TRUE_;
}

}  // namespace

BOOL PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (wnd == 0) return PostThreadMessage(GetCurrentThreadId(), msg, wParam, lParam);
  return PostToWindow(MSG{wnd, msg, wParam, lParam, CoarseTick()});
}

BOOL PostNotedMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // There is no fallback to a thread record here, unlike in PostMessage: a noted record needs a
  // window.
  if (wnd == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE_;
  }
  // The trailing 1 fills MSG::note, which marks the record for the note hook.
  return PostToWindow(MSG{wnd, msg, wParam, lParam, CoarseTick(), 1});
}

void SetNoteHook(TNoteHook hook) { MsgSetNoteHook(hook); }

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMsgQueue* q = TMsgQueue::Find(threadId);
  const DWORD error = q == nullptr ? ERROR_INVALID_THREAD_ID
                                   : q->PostThread(threadId, MSG{0, msg, wParam, lParam, CoarseTick()});
  if (error != 0) {
    SetLastError(error);
    return FALSE_;
  }
  return TRUE_;
}

void PostQuitMessage(int exitCode) {
  // The quit request is an ordinary record, so records posted earlier come out first. It then
  // passes any filter the loop uses.
  PostThreadMessage(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMsgWindowSlot* slot = OwnWindow(wnd);
  // Runs the procedure at once, ahead of records already queued for the window. 0 may be its own
  // result or a failed ownership check.
  return slot != nullptr ? slot->proc(wnd, msg, wParam, lParam) : 0;
}

int RemoveQueuedMessages(HWND wnd, UINT min, UINT max) {
  std::uint64_t state = 0;
  TMsgWindowSlot* slot = MsgFindWindow(wnd, &state);
  // An invalid handle, 0 included, counts as nothing removed and sets no error.
  if (slot == nullptr) return 0;
  return slot->queue.load(std::memory_order_relaxed)->RemoveWindow(TMsgFilter{wnd, min, max}, slot->state, state);
}

// ---- taking and dispatching ---------------------------------------------------------

BOOL PeekMessage(MSG* out, HWND wnd, UINT min, UINT max, UINT removeFlags) {
  TMsgQueue* q = TMsgQueue::Current();
  if (q == nullptr || out == nullptr) return FALSE_;
  // Only the PM_REMOVE bit is looked at; other flag bits have no effect.
  return q->Peek(out, TMsgFilter{wnd, min, max}, (removeFlags & PM_REMOVE) != 0) ? TRUE_ : FALSE_;
}

BOOL GetMessage(MSG* out, HWND wnd, UINT min, UINT max) {
  TMsgQueue* q = TMsgQueue::Current();
  if (q == nullptr || out == nullptr) {
    SetLastError(q == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    // -1 is non-zero like an ordinary success, so a message loop has to test for a result above 0,
    // or it would dispatch a record that was not filled in.
    return -1;
  }
  // The filter is tried again after every wait, because a wake-up does not prove that a matching
  // record has arrived.
  const TMsgFilter filter{wnd, min, max};
  while (!q->Peek(out, filter, true, true)) q->Wait();
  return out->message == WM_QUIT ? FALSE_ : TRUE_;
}

BOOL TranslateMessage(const MSG*) { return FALSE_; }

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr) return 0;
  // This only says that the record claims a timer proc; both branches below check the claim
  // against the thread's timers before calling it.
  const bool timerProc = msg->message == WM_TIMER && msg->lParam != 0;
  if (msg->hwnd == 0) {
    // A thread timer. The proc is called only if it is still that timer's proc: a
    // posted WM_TIMER must not make us call an arbitrary address.
    if (timerProc && tMsgQueue != nullptr) {
      auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
      if (tMsgQueue->IsTimerProc(0, msg->wParam, proc)) proc(0, WM_TIMER, msg->wParam, msg->time);
    }
    return 0;
  }
  // The window may have been destroyed after the record was taken. Its handle then no longer
  // matches, and no procedure is called.
  TMsgWindowSlot* slot = OwnWindow(msg->hwnd);
  if (slot == nullptr) return 0;
  if (timerProc) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    // If the timer was killed or given another proc since, the record falls through to the window
    // procedure, whereas a thread timer's record is dropped.
    if (tMsgQueue->IsTimerProc(msg->hwnd, msg->wParam, proc)) {
      proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
      return 0;
    }
  }
  return slot->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// ---- timers -------------------------------------------------------------------------

UINT_PTR SetTimer(HWND wnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  // Window 0 means a thread timer and skips the ownership check. For a real window OwnWindow has
  // already set the error.
  if (wnd != 0 && OwnWindow(wnd) == nullptr) return 0;
  TMsgQueue* q = TMsgQueue::Current();
  // The id goes by address so that the queue can hand back another one, as a thread timer may
  // need.
  if (q == nullptr || !q->SetTimer(wnd, &id, elapseMs, proc)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return id != 0 ? id : 1;  // non-zero for success, also for a window timer with id 0
}

BOOL KillTimer(HWND wnd, UINT_PTR id) {
  if (wnd != 0 && OwnWindow(wnd) == nullptr) return FALSE_;
  // Uses tMsgQueue rather than Current(), so killing a timer creates no queue; a thread without
  // one has no timers.
  if (tMsgQueue == nullptr || !tMsgQueue->KillTimer(wnd, id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  return TRUE_;
}

// ---- threads and time ---------------------------------------------------------------

DWORD GetCurrentThreadId() {
  // Assigned on first use. fetch_add returns the old value, so the first thread gets 1 and 0 stays
  // free to mean "no id". Relaxed order suffices, as the ids only have to differ.
  if (tMsgThreadId == 0) tMsgThreadId = gLastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
  return tMsgThreadId;
}

// Rounds down: 5,250,999,999 ns gives 5250.
std::uint64_t GetTickCount64() { return MsgNowNs() / 1000000u; }

// Unsigned subtraction of two ticks stays right across one wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD ms) {
  // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500,000,000 ns.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts when a signal interrupts it, so the next round
  // sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- Linux integration --------------------------------------------------------------

int PendingMessageCount() { return tMsgQueue != nullptr ? tMsgQueue->Pending() : 0; }

int GetThreadEpollFd() {
  TMsgQueue* q = TMsgQueue::Current();
  // -1 tells the caller that the thread could get no queue.
  return q != nullptr ? q->EpollFd() : -1;
}

namespace {

// Common path of WatchFd and RewatchFd. Find does not create a queue for another thread, so a
// thread without one fails with ESRCH.
bool WatchOn(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch, bool onlyChange) {
  TMsgQueue* q = TMsgQueue::Find(threadId);
  if (q == nullptr) {
    errno = ESRCH;
    return false;
  }
  return q->Watch(threadId, fd, events, watch, onlyChange);
}

}  // namespace

bool WatchFd(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch) {
  return WatchOn(threadId, fd, events, watch, false);
}

bool RewatchFd(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch) {
  // onlyChange keeps a late call from adding the descriptor again after it was removed or moved to
  // another thread.
  return WatchOn(threadId, fd, events, watch, true);
}

bool UnwatchFd(DWORD threadId, int fd, bool closing) {
  TMsgQueue* q = TMsgQueue::Find(threadId);
  if (q == nullptr) {
    errno = ESRCH;
    return false;
  }
  return q->Unwatch(threadId, fd, closing);
}

}  // namespace nuv
