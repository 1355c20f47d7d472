// Socket options and control codes, with Winsock's records mapped to Linux's.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <nuv/platform/winsock/Winsock.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

// Linux keeps twice the size asked for (for its bookkeeping) and reports that.
bool IsBufferSize(int level, int optname) {
  return level == SOL_SOCKET && (optname == SO_SNDBUF || optname == SO_RCVBUF);
}

// Both buffer sizes come from one system call, and the one not asked for answers the
// thread's next call when it asks for that one on the same socket: opening and adopting
// a socket read the two one after the other.
struct TKeptBufferSize {
  SOCKET s = INVALID_SOCKET;
  int optname = 0;
  int value = 0;
  std::uint32_t serial = 0;  // the call that kept it
};
thread_local TKeptBufferSize t_keptBufferSize;

// Linux's size for SO_SNDBUF or SO_RCVBUF, as getsockopt gives it; false with errno set.
bool LinuxBufferSize(SOCKET s, int fd, int optname, int& value) {
  TKeptBufferSize& kept = t_keptBufferSize;
  if (kept.s == s && kept.optname == optname && kept.serial + 1 == TWsCall::Serial()) {
    kept.s = INVALID_SOCKET;
    value = kept.value;
    return true;
  }
  std::uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
      len > SK_MEMINFO_SNDBUF * sizeof mem[0]) {
    const bool snd = optname == SO_SNDBUF;
    value = static_cast<int>(mem[snd ? SK_MEMINFO_SNDBUF : SK_MEMINFO_RCVBUF]);
    kept = {s, snd ? SO_RCVBUF : SO_SNDBUF,
            static_cast<int>(mem[snd ? SK_MEMINFO_RCVBUF : SK_MEMINFO_SNDBUF]), TWsCall::Serial()};
    return true;
  }
  len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, optname, &value, &len) == 0;
}

int SetInt(int fd, int level, int optname, int value) {
  return ::setsockopt(fd, level, optname, &value, sizeof value);
}

// Milliseconds to whole seconds, rounded up, within what Linux accepts.
int KeepAliveSeconds(std::uint32_t ms) {
  constexpr std::uint32_t kMaxSecs = 32767;
  const std::uint32_t secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  if (secs < 1) return 1;
  return static_cast<int>(secs > kMaxSecs ? kMaxSecs : secs);
}

int KeepAliveVals(int fd, const void* in, DWORD inLen) {
  if (in == nullptr || inLen < sizeof(TCP_KEEPALIVE)) return WsFail(WSAEFAULT);
  TCP_KEEPALIVE ka;
  std::memcpy(&ka, in, sizeof ka);
  if (ka.onoff != 0 &&
      (SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveSeconds(ka.keepalivetime)) != 0 ||
       SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveSeconds(ka.keepaliveinterval)) != 0)) {
    return WsFailErrno();
  }
  if (SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, ka.onoff != 0 ? 1 : 0) != 0) return WsFailErrno();
  return 0;
}

int ReceiveAll(const TWsSlot& k, const void* in, DWORD inLen) {
  if (in == nullptr || inLen < sizeof(DWORD)) return WsFail(WSAEFAULT);
  DWORD mode;
  std::memcpy(&mode, in, sizeof mode);
  if (k.type != SOCK_RAW) return WsFail(WSAEINVAL);
  // An IPPROTO_RAW socket can only send on Linux; other modes need a packet socket.
  if (k.protocol == IPPROTO_RAW || (mode != RCVALL_OFF && mode != RCVALL_ON)) {
    return WsFail(WSAEOPNOTSUPP);
  }
  return 0;
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  TWsCall c(s, true);
  if (!c) return SOCKET_ERROR;
  if (optval == nullptr || optlen < 0) return WsFail(WSAEFAULT);
  TWsSlot& k = c.Slot();
  auto& lock = c.Held();
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (optlen < static_cast<int>(sizeof(LINGER))) return WsFail(WSAEFAULT);
    LINGER w;
    std::memcpy(&w, optval, sizeof w);
    const ::linger l{w.l_onoff != 0 ? 1 : 0, w.l_linger};
    // Linger off on a descriptor known to have it off changes nothing in Linux (the time
    // stays as it was): only our own record.
    if (l.l_onoff == 0 && k.lingerKnown && !k.lingerOn && !k.fdShared) {
      k.lingerSecs = w.l_linger;
      return 0;
    }
    lock.unlock();
    if (::setsockopt(c.Fd(), level, optname, &l, sizeof l) != 0) return WsFailErrno();
    lock.lock();
    if (c.Live()) {
      k.lingerOn = w.l_onoff != 0;
      k.lingerSecs = w.l_linger;
    }
    return 0;
  }
  lock.unlock();
  if (::setsockopt(c.Fd(), level, optname, optval, static_cast<socklen_t>(optlen)) != 0) {
    return WsFailErrno();
  }
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  if (optval == nullptr || optlen == nullptr || *optlen < 0) return WsFail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (*optlen < static_cast<int>(sizeof(LINGER))) return WsFail(WSAEFAULT);
    ::linger l{};
    socklen_t len = sizeof l;
    if (::getsockopt(c.Fd(), level, optname, &l, &len) != 0) return WsFailErrno();
    const LINGER w{static_cast<std::uint16_t>(l.l_onoff != 0 ? 1 : 0),
                   static_cast<std::uint16_t>(l.l_linger)};
    std::memcpy(optval, &w, sizeof w);
    *optlen = sizeof w;
    return 0;
  }
  if (IsBufferSize(level, optname) && *optlen >= static_cast<int>(sizeof(int))) {
    int v = 0;
    if (!LinuxBufferSize(s, c.Fd(), optname, v)) return WsFailErrno();
    v /= 2;
    std::memcpy(optval, &v, sizeof v);
    *optlen = sizeof v;
    return 0;
  }
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (::getsockopt(c.Fd(), level, optname, optval, &len) != 0) return WsFailErrno();
  *optlen = static_cast<int>(len);
  if (len == sizeof(int) && level == SOL_SOCKET &&
      (optname == SO_ERROR || IsBufferSize(level, optname))) {
    int v;
    std::memcpy(&v, optval, sizeof v);
    v = optname == SO_ERROR ? WsaErrorFromErrno(v) : v / 2;
    std::memcpy(optval, &v, sizeof v);
  }
  return 0;
}

int ioctlsocket(SOCKET s, LONG cmd, DWORD* argp) {
  TWsCall c(s, true);
  if (!c) return SOCKET_ERROR;
  if (argp == nullptr) return WsFail(WSAEFAULT);
  TWsSlot& k = c.Slot();
  auto& lock = c.Held();
  if (cmd == static_cast<LONG>(FIONREAD)) {
    if (k.type == SOCK_STREAM && k.drained) {
      // Still empty: for good after the end of data or a reset. Otherwise the count
      // that follows a read (a receive loop's question whether to go on) is that read's
      // finding; an arrival since brings its own notification. The next count asks.
      if (!k.peerClosed && k.resetError == 0) k.drained = false;
      *argp = 0;
      return 0;
    }
    lock.unlock();
    int n = 0;
    if (::ioctl(c.Fd(), FIONREAD, &n) != 0) return WsFailErrno();
    *argp = static_cast<DWORD>(n);
    if (n == 0) {
      lock.lock();
      if (c.Live() && k.type == SOCK_STREAM && (k.peerClosed || k.resetError != 0)) k.drained = true;
    }
    return 0;
  }
  if (cmd == static_cast<LONG>(FIONBIO)) {
    const bool on = *argp != 0;
    if (!on && k.events != 0) return WsFail(WSAEINVAL);
    const int fl = ::fcntl(c.Fd(), F_GETFL);
    if (fl < 0 || ::fcntl(c.Fd(), F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0) {
      return WsFailErrno();
    }
    k.nonBlocking = on;
    return 0;
  }
  return WsFail(WSAEINVAL);
}

int WSAIoctl(SOCKET s, DWORD code, void* inBuf, DWORD inLen, void* /*outBuf*/, DWORD /*outLen*/,
             DWORD* bytesReturned, void* overlapped, void* completion) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  if (overlapped != nullptr || completion != nullptr) return WsFail(WSAEOPNOTSUPP);
  int r;
  if (code == SIO_KEEPALIVE_VALS) {
    r = KeepAliveVals(c.Fd(), inBuf, inLen);
  } else if (code == SIO_RCVALL) {
    auto lock = c.Lock();
    r = ReceiveAll(c.Slot(), inBuf, inLen);
  } else {
    r = WsFail(WSAEINVAL);
  }
  if (r == 0 && bytesReturned != nullptr) *bytesReturned = 0;
  return r;
}

}  // namespace nuv::winsock
