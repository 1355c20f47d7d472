// The socket handle table behind the Winsock stand-in (private to this folder).
//
// A handle is (generation << kIndexBits) | (slot index + 1). Slots live in chunks that are
// never freed, so a slot pointer stays valid for the life of the process; a slot that is
// freed goes to the back of a FIFO and is handed out again only when enough others are
// free. Validity is checked under the slot's lock: open, and the same generation.
#pragma once

#include <cstdint>
#include <mutex>

#include <nuv/platform/messages/Messages.h>
#include <nuv/platform/rtl/SpinLock.h>
#include <nuv/platform/winsock/Winsock.h>

namespace nuv::winsock {

enum class TWsPhase : std::uint8_t { kFresh, kConnecting, kConnected, kListening };

// One socket, in one cache line. Every field is guarded by m. The handle also gives the
// slot's index and the generation of the socket it holds or last held (see WsAdd).
class alignas(64) TWsSlot final : public TIoWatch {
 public:
  // Runs the posting rules for the descriptor's readiness (WinsockAsync.cpp).
  void OnIoReady(std::uint32_t events) override;

  SOCKET handle = 0;
  // The WSAAsyncSelect registration.
  HWND wnd = 0;
  int fd = -1;
  UINT msg = 0;
  LONG events = 0;
  DWORD watchThread = 0;  // thread whose epoll has fd; 0 when not watched
  // When a would-block close with linger time began (low 32 bits of the clock in ms),
  // once lingerStarted.
  std::uint32_t lingerStartMs = 0;
  // Calls running outside the lock with fd; a closesocket meanwhile leaves the close
  // of fd to the last of them, so the number cannot go to another socket under them.
  std::uint16_t busy = 0;
  std::uint16_t resetError = 0;  // connection lost (Winsock code): FD_CLOSE at once
  std::uint16_t connectError = 0;
  std::uint16_t lingerSecs = 0;
  std::int16_t protocol = 0;
  TSpinLock m;
  TWsPhase phase = TWsPhase::kFresh;
  std::uint8_t type = 0;
  bool open = false;
  // The re-enabling state of each event of the WSAAsyncSelect registration.
  bool readOk = false;
  bool writeOk = false;
  bool closeOk = false;
  // An FD_READ record is queued and not yet taken: a socket has one at most, so a reader
  // that loops over its receive calls does not pile them up.
  bool readQueued = false;
  bool acceptOk : 1 = false;
  bool peerClosed : 1 = false;      // end of data from the peer seen
  bool connectPending : 1 = false;  // outcome known, FD_CONNECT not yet posted
  bool closeDeferred : 1 = false;
  bool shutWrite : 1 = false;
  bool lingerOn : 1 = false;
  bool lingerStarted : 1 = false;
  // NativeFd has handed fd out: a copy of it may exist, so its epoll registration is
  // removed before the close (the close removes it only with the last copy).
  bool fdShared : 1 = false;
  bool nonBlocking : 1 = false;
  // lingerOn and lingerSecs say what the descriptor has (it was made or accepted here
  // with linger off, and every change went through setsockopt since).
  bool lingerKnown : 1 = false;
  // A stream's receive queue was found empty (a read that did not fill its buffer, a
  // would-block read, a count of 0), and no arrival has been seen since. After the
  // peer's end of data or a reset nothing can arrive, so it holds for good then.
  bool drained : 1 = false;
  // Its epoll registration has EPOLLOUT. A connected stream gets it only once it waits
  // for room (FD_WRITE re-enabled and not posted at once): until then each change of
  // room would only wake the thread for nothing.
  bool outWatched : 1 = false;
  // Its epoll registration is level-triggered: a listener's, so that the accept queue's
  // state is reported at each look and an accept need not ask for it (WinsockAsync.cpp).
  bool acceptLevel : 1 = false;

  void ResetState();
};
static_assert(sizeof(TWsSlot) == 64);

// Notification records gathered under a slot lock and posted after it is released.
class TWsPosts {
 public:
  void Add(HWND wnd, UINT msg, SOCKET s, LONG event, int error);
  void Send();
  bool Empty() const { return n_ == 0; }

 private:
  struct TRec {
    HWND wnd;
    UINT msg;
    SOCKET s;
    LONG events;
    int error;
  };
  TRec recs_[6];
  int n_ = 0;
};

// Registers fd (taking ownership) and returns its handle, INVALID_SOCKET with the error
// set when the table is full.
// lingerOff: the descriptor is known to have linger off (a new one, or one accepted from
// a listener known to have it off).
SOCKET WsAdd(int fd, int type, int protocol, TWsPhase phase, bool nonBlocking, bool lingerOff);
// The slot of a handle, or nullptr; the caller locks it and checks Live().
TWsSlot* WsFind(SOCKET s);
inline bool WsLive(const TWsSlot& k, SOCKET s) { return k.open && k.handle == s; }
// Closes a locked, open slot: the handle becomes invalid at once; the descriptor is
// closed now or by the last running call. Unlocks the slot.
void WsRetire(TWsSlot& k, std::unique_lock<TSpinLock>& lock);
// The notification rules (WinsockAsync.cpp), all on a locked, live slot. Assess turns
// readiness bits (EPOLL*) into records; the After* steps re-enable and re-post what a
// receive (result r of a call asking len bytes) or an accept leaves pending.
void WsAssess(TWsSlot& k, std::uint32_t ev, TWsPosts& out);
void WsAfterRecv(TWsSlot& k, long r, int len, TWsPosts& out);
void WsAfterAccept(TWsSlot& k, TWsPosts& out);
// After FD_WRITE was re-enabled on a locked, live slot: the thread whose registration
// must now get EPOLLOUT (marked so), or 0. WsWatchOut then changes it, unlocked.
DWORD WsNeedsOut(TWsSlot& k);
void WsWatchOut(DWORD thread, int fd, TWsSlot& k);

// closesocket; without honourLinger it never answers WSAEWOULDBLOCK (last clean-up).
int WsCloseSocket(SOCKET s, bool honourLinger);
// Every open handle (for the last clean-up).
void WsOpenHandles(void (*fn)(SOCKET));

// True once WSAStartup has succeeded more often than WSACleanup.
bool WsStarted();
// Sets the thread's Winsock error and returns SOCKET_ERROR.
int WsFail(int error);
int WsFailErrno();
// The bytes waiting in a locked stream slot's receive queue, with the slot's drained
// state: no system call while it holds, and a count of 0 sets it.
int WsQueued(TWsSlot& k);

// Pins a live socket for one call (see TWsSlot::busy). Sets WSANOTINITIALISED or
// WSAENOTSOCK when it fails. With keepLocked the slot stays locked after pinning (Held()),
// so a call's first steps need no second lock; the unpin then runs under that lock.
class TWsCall {
 public:
  explicit TWsCall(SOCKET s, bool keepLocked = false);
  // Calls made on this thread so far: an answer kept by one call for the next one knows
  // that nothing came between.
  static std::uint32_t Serial() { return serial_; }
  // For a call that reaches a socket without a pin.
  static void Count() { ++serial_; }
  ~TWsCall();
  TWsCall(const TWsCall&) = delete;
  TWsCall& operator=(const TWsCall&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }
  TWsSlot& Slot() const { return *slot_; }
  int Fd() const { return fd_; }
  SOCKET Handle() const { return handle_; }
  // The slot locked, and whether it still holds this call's socket.
  std::unique_lock<TSpinLock> Lock() const { return std::unique_lock<TSpinLock>(slot_->m); }
  bool Live() const { return WsLive(*slot_, handle_); }
  // The lock kept by the constructor; the caller may unlock and lock it again.
  std::unique_lock<TSpinLock>& Held() { return held_; }
  // Ends the pin now, under Held() when it is locked (it is unlocked after).
  void Release();

 private:
  std::unique_lock<TSpinLock> held_;
  TWsSlot* slot_ = nullptr;
  SOCKET handle_ = INVALID_SOCKET;
  int fd_ = -1;
  static inline thread_local std::uint32_t serial_ = 0;
};

// Readiness of fd now (poll bits, which equal the EPOLL* bits), and bytes waiting.
std::uint32_t WsPollNow(int fd);
int WsBytesWaiting(int fd);
// Pending socket error (errno value) of fd, read and cleared.
int WsSoError(int fd);

}  // namespace nuv::winsock
