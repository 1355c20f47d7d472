// Opening, connecting, listening, accepting and closing sockets, and their names.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <nuv/platform/winsock/Winsock.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

constexpr int kSockAddrInLen = static_cast<int>(sizeof(SOCKADDR_IN));

std::uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Failures Winsock reports as the FD_CONNECT outcome of a non-blocking connect.
bool IsConnectOutcome(int err) {
  return err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH ||
         err == ECONNRESET;
}

// A blocking connect interrupted by a signal goes on in the kernel: wait for it.
int FinishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return WsSoError(fd);
}

bool NameLenOk(const int* len) { return len != nullptr && *len >= kSockAddrInLen; }

// An address of its family's full length (an IPv6 one needs 28 bytes).
bool AddressLenOk(const SOCKADDR* name, int namelen) {
  return namelen >= kSockAddrInLen &&
         (name->sa_family != AF_INET6 || namelen >= static_cast<int>(sizeof(SOCKADDR_IN6)));
}

// The peer address of the connection this thread accepted last: a server reads it right
// after the accept, and a connected peer's address does not change.
struct TAcceptedPeer {
  SOCKET s = INVALID_SOCKET;
  socklen_t len = 0;
  SOCKADDR_STORAGE addr{};
};
thread_local TAcceptedPeer t_acceptedPeer;

// The accepted peer's address for getpeername on s (its slot locked), while Linux would
// still give it: not after a reset, nor after our own end of data (the close that follows
// ends the connection, and Linux then answers not connected).
bool AcceptedPeerOf(const TWsSlot& k, SOCKET s) {
  return t_acceptedPeer.s == s && k.resetError == 0 && !k.shutWrite;
}

// getsockname and getpeername.
int AddressOf(SOCKET s, SOCKADDR* name, int* namelen, int (*call)(int, sockaddr*, socklen_t*)) {
  TWsCall c(s, true);
  if (!c) return SOCKET_ERROR;
  if (name == nullptr || !NameLenOk(namelen)) return WsFail(WSAEFAULT);
  const bool accepted = call == &::getpeername && AcceptedPeerOf(c.Slot(), s);
  c.Held().unlock();
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (accepted) {
    len = t_acceptedPeer.len;
    std::memcpy(name, &t_acceptedPeer.addr, std::min<socklen_t>(len, static_cast<socklen_t>(*namelen)));
  } else if (call(c.Fd(), name, &len) != 0) {
    return WsFailErrno();
  }
  // Linux cuts an address to the room given (an IPv6 one in 16 bytes); Winsock refuses.
  if (len > static_cast<socklen_t>(*namelen)) return WsFail(WSAEFAULT);
  *namelen = static_cast<int>(len);
  return 0;
}

int HardClose(int fd) {
  const ::linger hard{1, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
  if (!WsStarted()) {
    WSASetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    WsFailErrno();
    return INVALID_SOCKET;
  }
  return WsAdd(fd, type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC), protocol, TWsPhase::kFresh,
               (type & SOCK_NONBLOCK) != 0, true);
}

int bind(SOCKET s, const SOCKADDR* name, int namelen) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  if (name == nullptr || !AddressLenOk(name, namelen)) return WsFail(WSAEFAULT);
  bool stream;
  {
    auto lock = c.Lock();
    stream = c.Slot().type == SOCK_STREAM;
  }
  // Winsock binds a port whose old connections linger in TIME_WAIT; Linux does so only
  // with SO_REUSEADDR, which still refuses a port another socket listens on.
  if (stream) {
    const int one = 1;
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(c.Fd(), name, static_cast<socklen_t>(namelen)) != 0) return WsFailErrno();
  return 0;
}

int connect(SOCKET s, const SOCKADDR* name, int namelen) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  if (name == nullptr || !AddressLenOk(name, namelen)) return WsFail(WSAEFAULT);
  TWsSlot& k = c.Slot();
  bool nonBlocking;
  bool stream;
  {
    auto lock = c.Lock();
    nonBlocking = k.nonBlocking;
    stream = k.type == SOCK_STREAM;
  }
  int err = ::connect(c.Fd(), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : errno;
  if (err == EINTR && !nonBlocking) err = FinishInterruptedConnect(c.Fd());

  TWsPosts posts;
  int result = 0;
  {
    auto lock = c.Lock();
    if (!c.Live()) return WsFail(WSAENOTSOCK);
    if (stream && nonBlocking) {
      if (err == 0) {
        k.phase = TWsPhase::kConnected;
        k.connectPending = true;
        k.connectError = 0;
      } else if (err == EINPROGRESS) {
        k.phase = TWsPhase::kConnecting;
      } else if (IsConnectOutcome(err)) {
        k.phase = TWsPhase::kFresh;
        k.connectPending = true;
        k.connectError = WsaErrorFromErrno(err);
      } else {
        return WsFail(WsaErrorFromErrno(err));
      }
      WsAssess(k, 0, posts);
      result = WsFail(WSAEWOULDBLOCK);
    } else if (err != 0) {
      return WsFail(WsaErrorFromErrno(err));
    } else if (stream) {
      k.phase = TWsPhase::kConnected;
    } else {
      // Winsock reports a datagram connect too, at once.
      k.connectPending = true;
      k.connectError = 0;
      WsAssess(k, 0, posts);
    }
  }
  posts.Send();
  return result;
}

int listen(SOCKET s, int backlog) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  if (::listen(c.Fd(), backlog) != 0) return WsFailErrno();
  auto lock = c.Lock();
  if (c.Live()) c.Slot().phase = TWsPhase::kListening;
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen) {
  TWsCall c(s);
  if (!c) return INVALID_SOCKET;
  if (addr != nullptr && !NameLenOk(addrlen)) {
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  TWsSlot& k = c.Slot();
  bool nonBlocking;
  int type;
  int protocol;
  bool lingerOff;
  {
    auto lock = c.Lock();
    k.acceptOk = true;
    nonBlocking = k.nonBlocking;
    type = k.type;
    protocol = k.protocol;
    // The new descriptor has the listener's linger setting.
    lingerOff = k.lingerKnown && !k.lingerOn && !k.fdShared;
  }
  // The peer's address is taken also when the caller wants none, for getpeername.
  TAcceptedPeer peer;
  socklen_t len = sizeof peer.addr;
  const int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    fd = ::accept4(c.Fd(), reinterpret_cast<sockaddr*>(&peer.addr), &len, flags);
  } while (fd < 0 && errno == EINTR && !nonBlocking);
  const int err = errno;

  TWsPosts posts;
  {
    auto lock = c.Lock();
    if (c.Live() && k.events != 0) WsAfterAccept(k, posts);
  }
  posts.Send();
  if (fd < 0) {
    WSASetLastError(WsaErrorFromErrno(err));
    return INVALID_SOCKET;
  }
  if (addr != nullptr) {
    // As Linux does: cut to the room given, the full length told.
    std::memcpy(addr, &peer.addr,
                std::min({static_cast<std::size_t>(len), static_cast<std::size_t>(*addrlen),
                          sizeof peer.addr}));
    *addrlen = static_cast<int>(len);
  }
  const SOCKET r = WsAdd(fd, type, protocol, TWsPhase::kConnected, nonBlocking, lingerOff);
  if (r != INVALID_SOCKET && len <= sizeof peer.addr) {
    peer.s = r;
    peer.len = len;
    t_acceptedPeer = peer;
  }
  return r;
}

int shutdown(SOCKET s, int how) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  if (::shutdown(c.Fd(), how) != 0) return WsFailErrno();
  auto lock = c.Lock();
  if (c.Live() && (how == SD_SEND || how == SD_BOTH)) c.Slot().shutWrite = true;
  return 0;
}

int WsCloseSocket(SOCKET s, bool honourLinger) {
  if (!WsStarted()) return WsFail(WSANOTINITIALISED);
  TWsSlot* k = WsFind(s);
  if (k == nullptr) return WsFail(WSAENOTSOCK);
  std::unique_lock<TSpinLock> lock(k->m);
  if (!WsLive(*k, s)) return WsFail(WSAENOTSOCK);
  // Linux's close would block for the linger time even on a non-blocking socket;
  // Winsock answers would-block until the data is out, and resets when the time is over.
  if (k->lingerOn && k->lingerSecs > 0 && k->phase == TWsPhase::kConnected) {
    int unsent = 0;
    if (::ioctl(k->fd, TIOCOUTQ, &unsent) != 0) unsent = 0;
    if (!honourLinger || (k->nonBlocking && unsent > 0)) {
      // Modulo 2^32 ms: the linger time (at most 65,535 s) is far below the wrap.
      const auto now = static_cast<std::uint32_t>(NowMs());
      if (!k->lingerStarted) {
        k->lingerStarted = true;
        k->lingerStartMs = now;
      }
      if (honourLinger && now - k->lingerStartMs < k->lingerSecs * 1000u) {
        return WsFail(WSAEWOULDBLOCK);
      }
      HardClose(k->fd);
    }
  } else if (!honourLinger) {
    HardClose(k->fd);  // the last clean-up resets what is left
  }
  WsRetire(*k, lock);
  return 0;
}

int closesocket(SOCKET s) { return WsCloseSocket(s, true); }

int getsockname(SOCKET s, SOCKADDR* name, int* namelen) {
  return AddressOf(s, name, namelen, &::getsockname);
}

int getpeername(SOCKET s, SOCKADDR* name, int* namelen) {
  return AddressOf(s, name, namelen, &::getpeername);
}

int NativeFd(SOCKET s) {
  TWsCall::Count();  // what the caller does with the descriptor is a call of its own
  TWsSlot* k = WsFind(s);
  if (k == nullptr) return -1;
  std::lock_guard<TSpinLock> g(k->m);
  if (!WsLive(*k, s)) return -1;
  k->fdShared = true;
  return k->fd;
}

}  // namespace nuv::winsock
