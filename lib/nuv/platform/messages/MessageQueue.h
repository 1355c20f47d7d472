/// @file
/// The message queue of one thread: its records, its epoll descriptor with the eventfd
/// that wakes it, the descriptors registered on it, and its timers.
///
/// Any thread may post; everything else runs on the owner thread. The memory of a queue
/// is recycled for later threads, never freed, so a pointer to one (held by a window slot
/// or found in the registry) is always safe to lock: the posting calls check, under the
/// lock, that the queue still belongs to the thread or window they aim at.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <nuv/platform/messages/MessageRing.h>
#include <nuv/platform/rtl/SpinLock.h>
#include <nuv/platform/messages/MessageTimers.h>

struct epoll_event;

namespace nuv {

class TIoWatch;

/// The hook PostNotedMessage's records run when taken (Messages.h).
void MsgSetNoteHook(TNoteHook hook);

/// The calling thread's id and queue; 0 and nullptr until first asked for.
/// @{
inline thread_local DWORD tMsgThreadId = 0;
inline thread_local class TMsgQueue* tMsgQueue = nullptr;
/// @}

/// @copydoc nuv/platform/messages/MessageQueue.h
class TMsgQueue {
 public:
  /// The calling thread's queue, created on first use; nullptr once the thread is ending
  /// or when the descriptors cannot be created.
  static TMsgQueue* Current() { return tMsgQueue != nullptr ? tMsgQueue : CreateCurrent(); }
  /// The queue of a thread, nullptr when it has none.
  static TMsgQueue* Find(DWORD threadId);

  // ---- any thread; 0 or an error code -------------------------------------------------
  /// Appends m if the window whose state word is state is still the one seen (expect).
  DWORD PostWindow(const MSG& m, const std::atomic<std::uint64_t>& state, std::uint64_t expect);
  DWORD PostThread(DWORD threadId, const MSG& m);
  int RemoveWindow(const TMsgFilter& f, const std::atomic<std::uint64_t>& state,
                   std::uint64_t expect);
  // onlyChange: fails with ENOENT unless watch has fd here already.
  bool Watch(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch, bool onlyChange = false);
  bool Unwatch(DWORD threadId, int fd, bool closing);

  // ---- owner thread ---------------------------------------------------------------
  /// waitNext: the caller blocks in Wait when nothing is taken, so with an empty ring the
  /// poll is left to that wait (one epoll_wait per idle wake-up instead of two).
  bool Peek(MSG* out, const TMsgFilter& f, bool remove, bool waitNext = false);
  /// Blocks in epoll until a post from another thread, a timer or a descriptor event.
  void Wait() { Poll(-1); }
  int Pending();
  int EpollFd() const { return epfd_; }
  /// Marks the window dead (state := dead) and drops its records in one critical section,
  /// so that no post slips in between.
  void Invalidate(std::atomic<std::uint64_t>& state, std::uint64_t dead, HWND wnd);

  /// Adds or restarts a timer; a thread timer (wnd 0) gets a fresh *id unless *id names one.
  bool SetTimer(HWND wnd, UINT_PTR* id, UINT elapseMs, TIMERPROC proc);
  bool KillTimer(HWND wnd, UINT_PTR id) {
    const bool killed = timers_.Kill(wnd, id);
    DisarmIfIdle();
    return killed;
  }
  void KillWindowTimers(HWND wnd) {
    timers_.KillWindow(wnd);
    DisarmIfIdle();
  }
  bool IsTimerProc(HWND wnd, UINT_PTR id, TIMERPROC proc) { return timers_.HasProc(wnd, id, proc); }

  /// The owner thread ends: its windows die, the queue goes back to the spare list.
  void End();

  /// Table indexes of the windows this thread owns (see MessageWindows).
  std::vector<std::uint32_t>& Windows() { return windows_; }

 private:
  friend struct TMsgQueueRegistry;
  struct TFdEntry {
    TIoWatch* watch = nullptr;
    std::uint32_t gen = 0;
  };

  TMsgQueue();
  ~TMsgQueue() = delete;  // recycled, never freed
  static TMsgQueue* CreateCurrent();
  bool Start(DWORD threadId);
  void Poll(int timeoutMs);
  void PrefetchWatches(const ::epoll_event* events, int n);
  void Signal();
  bool TakeTimer(MSG* out, const TMsgFilter& f, bool remove);
  // At a pass of the poll mark: a timer left due for a whole pass over the records gets
  // its turn now, so a queue that never runs dry still fires its timers.
  bool TakeStarvedTimer(MSG* out, const TMsgFilter& f, bool remove);
  // out was taken from the ring: runs the note hook for a noted record.
  static bool Taken(const MSG* out, bool remove);
  void ArmTimer(std::uint64_t due);
  void DisarmIfIdle();
  void DrainTimer(std::uint64_t now);
  void OnTimerFd();

  TSpinLock lock_;
  // Guarded by lock_ (the owner also reads epfd_ without it: only it changes it).
  DWORD threadId_ = 0;
  TMsgRing ring_;
  int epfd_ = -1;
  std::vector<TFdEntry> fds_;
  std::uint32_t watchGen_ = 0;

  // Set by the first post from another thread after the owner last drained the eventfd.
  std::atomic<bool> signalled_{false};
  std::atomic<int> watchCount_{0};
  const int eventFd_;  // kept across owners: a late writer only causes a spurious wake-up

  // Owner thread only.
  TMsgTimers timers_;
  int timerFd_ = -1;
  bool timerInEpoll_ = false;
  std::uint64_t armedNs_ = 0;  // when the timerfd fires, 0 when disarmed
  bool timerWaited_ = false;   // a timer was due at the last pass of the poll mark
  std::vector<std::uint32_t> windows_;
};

}  // namespace nuv
