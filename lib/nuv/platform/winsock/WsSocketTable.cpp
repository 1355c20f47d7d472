#include <nuv/platform/winsock/WsSocketTable.h>

#include <atomic>
#include <deque>

#include <poll.h>
#include <unistd.h>

namespace nuv::winsock {

namespace {

constexpr int kIndexBits = 20;
constexpr SOCKET kIndexMask = (SOCKET{1} << kIndexBits) - 1;
constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunks = 1u << (kIndexBits - kChunkBits);
constexpr std::uint32_t kMaxSlots = (1u << kIndexBits) - 1;  // index + 1 fits the mask
// A freed slot waits until this many others are free before it is used again.
constexpr std::size_t kMinFree = 64;

// The slots' chunks, made as sockets need them and never freed. Constant-initialised, as
// the start-up count (Winsock.cpp): every call reads them, and a guarded static would add
// a load of its guard, often a cache miss after the work between two calls.
constinit std::atomic<TWsSlot*> gChunks[kChunks] = {};

TWsSlot* SlotAt(std::uint32_t index) {
  if (index >= kMaxSlots) return nullptr;
  TWsSlot* chunk = gChunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

// The numbering of the slots: which are made, and which are free to be taken again.
class TWsTable {
 public:
  TWsSlot* Take(std::uint32_t& index) {
    std::lock_guard<std::mutex> g(m_);
    if (free_.size() > kMinFree || (count_ == kMaxSlots && !free_.empty())) {
      index = free_.front();
      free_.pop_front();
    } else if (count_ < kMaxSlots) {
      index = count_++;
      auto& chunk = gChunks[index >> kChunkBits];
      if (chunk.load(std::memory_order_relaxed) == nullptr) {
        chunk.store(new TWsSlot[kChunkSize], std::memory_order_release);  // never freed
      }
    } else {
      return nullptr;
    }
    return SlotAt(index);
  }

  void Give(std::uint32_t index) {
    std::lock_guard<std::mutex> g(m_);
    free_.push_back(index);
  }

  std::uint32_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::uint32_t count_ = 0;
  std::deque<std::uint32_t> free_;
};

// Never destroyed: sockets may be closed from static destructors of other units.
TWsTable& Table() {
  static TWsTable* t = new TWsTable;
  return *t;
}

std::uint32_t IndexOf(const TWsSlot& k) {
  return static_cast<std::uint32_t>((k.handle & kIndexMask) - 1);
}

// Ends one call's hold on the slot (locked by lock, unlocked on return); the last one out
// after a closesocket closes fd.
void UnpinLocked(TWsSlot& k, std::unique_lock<TSpinLock>& lock) {
  int fd = -1;
  if (--k.busy == 0 && k.closeDeferred) {
    k.closeDeferred = false;
    fd = k.fd;
    k.fd = -1;
  }
  lock.unlock();
  if (fd >= 0) {
    ::close(fd);
    Table().Give(IndexOf(k));
  }
}

void Unpin(TWsSlot& k) {
  std::unique_lock<TSpinLock> lock(k.m);
  UnpinLocked(k, lock);
}

}  // namespace

void TWsSlot::ResetState() {
  busy = 0;
  closeDeferred = false;
  nonBlocking = false;
  phase = TWsPhase::kFresh;
  shutWrite = false;
  lingerOn = false;
  lingerStarted = false;
  lingerSecs = 0;
  lingerStartMs = 0;
  fdShared = false;
  lingerKnown = false;
  drained = false;
  outWatched = false;
  acceptLevel = false;
  wnd = 0;
  msg = 0;
  events = 0;
  watchThread = 0;
  readOk = writeOk = acceptOk = closeOk = false;
  readQueued = false;
  connectPending = false;
  connectError = 0;
  peerClosed = false;
  resetError = 0;
}

void TWsPosts::Add(HWND wnd, UINT msg, SOCKET s, LONG event, int error) {
  if (n_ > 0) {
    TRec& last = recs_[n_ - 1];
    if (last.wnd == wnd && last.msg == msg && last.s == s && last.error == error) {
      last.events |= event;
      return;
    }
  }
  if (n_ < static_cast<int>(sizeof recs_ / sizeof recs_[0]))
    recs_[n_++] = {wnd, msg, s, event, error};
}

namespace {

// A read notice was taken from its queue: the socket may post the next one.
void ReadNoticeTaken(const MSG& m) {
  const auto s = static_cast<SOCKET>(m.wParam);
  TWsSlot* k = WsFind(s);
  if (k == nullptr) return;
  std::lock_guard<TSpinLock> g(k->m);
  if (WsLive(*k, s)) k->readQueued = false;
}

}  // namespace

void TWsPosts::Send() {
  static const bool hooked = (SetNoteHook(&ReadNoticeTaken), true);
  (void)hooked;
  for (int i = 0; i < n_; ++i) {
    const TRec& r = recs_[i];
    const LPARAM reply = WSAMakeSelectReply(static_cast<WORD>(r.events), static_cast<WORD>(r.error));
    // A read notice that cannot be posted leaves none queued.
    if ((r.events & FD_READ) == 0) {
      PostMessage(r.wnd, r.msg, static_cast<WPARAM>(r.s), reply);
    } else if (!PostNotedMessage(r.wnd, r.msg, static_cast<WPARAM>(r.s), reply)) {
      if (TWsSlot* k = WsFind(r.s)) {
        std::lock_guard<TSpinLock> g(k->m);
        if (WsLive(*k, r.s)) k->readQueued = false;
      }
    }
  }
  n_ = 0;
}

SOCKET WsAdd(int fd, int type, int protocol, TWsPhase phase, bool nonBlocking, bool lingerOff) {
  std::uint32_t index = 0;
  TWsSlot* k = Table().Take(index);
  if (k == nullptr) {
    ::close(fd);
    WSASetLastError(WSAEMFILE);
    return INVALID_SOCKET;
  }
  std::lock_guard<TSpinLock> g(k->m);
  // The generation after the one of the socket the slot last held (0 for a fresh slot).
  const SOCKET gen = (k->handle >> kIndexBits) + 1;
  k->handle = (gen << kIndexBits) | (index + 1);
  k->open = true;
  k->fd = fd;
  k->type = static_cast<std::uint8_t>(type);
  k->protocol = static_cast<std::int16_t>(protocol);
  k->ResetState();
  k->phase = phase;
  k->nonBlocking = nonBlocking;
  k->lingerKnown = lingerOff;
  return k->handle;
}

TWsSlot* WsFind(SOCKET s) {
  const SOCKET low = s & kIndexMask;
  if (s == INVALID_SOCKET || low == 0) return nullptr;
  return SlotAt(static_cast<std::uint32_t>(low - 1));
}

void WsRetire(TWsSlot& k, std::unique_lock<TSpinLock>& lock) {
  k.open = false;
  const DWORD watcher = k.watchThread;
  const int fd = k.fd;
  const bool othersRunning = k.busy > 0;
  // Closed below, and no copy of it exists: the close takes it off the epoll.
  const bool closingNow = !othersRunning && !k.fdShared;
  k.watchThread = 0;
  k.events = 0;
  k.closeDeferred = true;
  ++k.busy;  // keeps fd ours until the steps below are done
  lock.unlock();
  if (watcher != 0) UnwatchFd(watcher, fd, closingNow);
  // Wakes a call blocked in recv or accept on another thread; the last call out closes fd.
  if (othersRunning) ::shutdown(fd, SHUT_RD);
  Unpin(k);
}

void WsOpenHandles(void (*fn)(SOCKET)) {
  const std::uint32_t n = Table().Count();
  for (std::uint32_t i = 0; i < n; ++i) {
    TWsSlot* k = SlotAt(i);
    if (k == nullptr) continue;
    SOCKET s = INVALID_SOCKET;
    {
      std::lock_guard<TSpinLock> g(k->m);
      if (k->open) s = k->handle;
    }
    if (s != INVALID_SOCKET) fn(s);
  }
}

int WsFail(int error) {
  WSASetLastError(error);
  return SOCKET_ERROR;
}

int WsFailErrno() { return WsFail(WsaErrorFromErrno(errno)); }

TWsCall::TWsCall(SOCKET s, bool keepLocked) {
  ++serial_;
  if (!WsStarted()) {
    WSASetLastError(WSANOTINITIALISED);
    return;
  }
  TWsSlot* k = WsFind(s);
  if (k != nullptr) {
    std::unique_lock<TSpinLock> lock(k->m);
    if (WsLive(*k, s)) {
      ++k->busy;
      fd_ = k->fd;
      handle_ = s;
      slot_ = k;
      if (keepLocked) held_ = std::move(lock);
      return;
    }
  }
  WSASetLastError(WSAENOTSOCK);
}

void TWsCall::Release() {
  if (slot_ == nullptr) return;
  if (!held_.owns_lock()) held_ = std::unique_lock<TSpinLock>(slot_->m);
  UnpinLocked(*slot_, held_);
  slot_ = nullptr;
}

TWsCall::~TWsCall() {
  if (slot_ == nullptr) return;
  if (held_.owns_lock())
    UnpinLocked(*slot_, held_);
  else
    Unpin(*slot_);
}

std::uint32_t WsPollNow(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLOUT | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  return static_cast<std::uint16_t>(p.revents);
}

int WsBytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int WsQueued(TWsSlot& k) {
  if (k.drained) return 0;
  const int n = WsBytesWaiting(k.fd);
  if (n == 0) k.drained = true;
  return n;
}

int WsSoError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace nuv::winsock
