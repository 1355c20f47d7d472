// Sending and receiving, with the re-enabling steps of the notification rules.
#include <cerrno>

#include <nuv/platform/winsock/Winsock.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

constexpr int kSockAddrInLen = static_cast<int>(sizeof(SOCKADDR_IN));

// Both calls read the slot's state under the lock the pin took, and settle the outcome
// and unpin under one lock: two lock rounds per call.
int Send(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen) {
  TWsCall c(s, true);
  if (!c) return SOCKET_ERROR;
  if (len < 0 || (len > 0 && buf == nullptr)) return WsFail(WSAEFAULT);
  if (to != nullptr && tolen < kSockAddrInLen) return WsFail(WSAEFAULT);
  TWsSlot& k = c.Slot();
  auto& lock = c.Held();
  const bool nonBlocking = k.nonBlocking;
  lock.unlock();
  // MSG_NOSIGNAL: a send on a lost connection is an error code, as on Winsock.
  ssize_t r;
  do {
    r = ::sendto(c.Fd(), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                 to != nullptr ? static_cast<socklen_t>(tolen) : 0);
  } while (r < 0 && errno == EINTR && !nonBlocking);
  if (r >= 0) {
    // Winsock takes all or answers would-block; Linux may take part of a stream send
    // because its buffer filled. Arm FD_WRITE as for would-block: the next room brings it.
    if (r < len && nonBlocking) {
      lock.lock();
      if (c.Live() && k.type == SOCK_STREAM) k.writeOk = true;
    }
    return static_cast<int>(r);
  }

  const int err = errno;
  int code = WsaErrorFromErrno(err);
  TWsPosts posts;
  lock.lock();
  if (!c.Live()) return WsFail(code);
  if (err == EWOULDBLOCK) k.writeOk = true;  // FD_WRITE again once there is room
  // Linux answers EPIPE after its own shutdown and after a reset alike.
  if (err == EPIPE) code = k.shutWrite ? WSAESHUTDOWN : WSAECONNRESET;
  if (code == WSAECONNRESET && k.phase == TWsPhase::kConnected) {
    k.resetError = WSAECONNRESET;
    WsAssess(k, 0, posts);
  }
  c.Release();
  posts.Send();
  return WsFail(code);
}

int Receive(SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen) {
  TWsCall c(s, true);
  if (!c) return SOCKET_ERROR;
  if (len < 0 || (len > 0 && buf == nullptr)) return WsFail(WSAEFAULT);
  if (from != nullptr && (fromlen == nullptr || *fromlen < kSockAddrInLen)) {
    return WsFail(WSAEFAULT);
  }
  TWsSlot& k = c.Slot();
  auto& lock = c.Held();
  k.readOk = true;  // before the call, so that an arrival during it is not missed
  const bool nonBlocking = k.nonBlocking;
  const bool message = k.type != SOCK_STREAM;
  lock.unlock();
  // MSG_TRUNC gives a datagram's full length: Winsock fails a short buffer with
  // WSAEMSGSIZE (after filling it) where Linux cuts silently.
  const int sysFlags = flags | (message ? MSG_TRUNC : 0);
  socklen_t fl = from != nullptr ? static_cast<socklen_t>(*fromlen) : 0;
  ssize_t r;
  do {
    r = ::recvfrom(c.Fd(), buf, static_cast<size_t>(len), sysFlags, from,
                   from != nullptr ? &fl : nullptr);
  } while (r < 0 && errno == EINTR && !nonBlocking);
  const int err = r < 0 ? errno : 0;

  TWsPosts posts;
  bool reset = false;
  lock.lock();
  if (c.Live()) {
    if (err == ECONNRESET && k.phase == TWsPhase::kConnected) k.resetError = WSAECONNRESET;
    // The notification rules read the pending error, so Linux then answers the end of
    // data; Winsock keeps answering the reset.
    reset = r == 0 && len > 0 && k.resetError != 0;
    if (k.events != 0) WsAfterRecv(k, r, len, posts);
  }
  c.Release();
  posts.Send();
  if (reset) return WsFail(WSAECONNRESET);
  if (r < 0) return WsFail(WsaErrorFromErrno(err));
  if (from != nullptr) *fromlen = static_cast<int>(fl);
  if (message && r > len) return WsFail(WSAEMSGSIZE);
  return static_cast<int>(r);
}

}  // namespace

int send(SOCKET s, const char* buf, int len, int flags) {
  return Send(s, buf, len, flags, nullptr, 0);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen) {
  return Send(s, buf, len, flags, to, tolen);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  return Receive(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen) {
  return Receive(s, buf, len, flags, from, fromlen);
}

}  // namespace nuv::winsock
