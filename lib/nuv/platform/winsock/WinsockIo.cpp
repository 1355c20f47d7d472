// Sending and receiving, with the re-enabling steps of the notification rules.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include <nuv/platform/winsock/Winsock.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

constexpr int kSockAddrInLen = static_cast<int>(sizeof(SOCKADDR_IN));

// Both calls read the slot's state under the lock the pin took, and settle the outcome
// and unpin under one lock: two lock rounds per call. Send takes len bytes in count
// pieces (one for send and sendto, several for WSASend); argError, when not 0, is the
// callers' verdict on their arguments, given once the socket has been checked.
int Send(SOCKET s, const iovec* pieces, int count, std::size_t len, int flags,
         const SOCKADDR* to, int tolen, int argError) {
  TWsCall c(s, true);
  if (!c) return SOCKET_ERROR;
  if (argError != 0) return WsFail(argError);
  if (to != nullptr && tolen < kSockAddrInLen) return WsFail(WSAEFAULT);
  TWsSlot& k = c.Slot();
  auto& lock = c.Held();
  const bool nonBlocking = k.nonBlocking;
  lock.unlock();
  // MSG_NOSIGNAL: a send on a lost connection is an error code, as on Winsock.
  ssize_t r;
  do {
    if (count == 1) {
      r = ::sendto(c.Fd(), pieces[0].iov_base, pieces[0].iov_len, flags | MSG_NOSIGNAL, to,
                   to != nullptr ? static_cast<socklen_t>(tolen) : 0);
    } else {
      msghdr m{};
      m.msg_name = const_cast<SOCKADDR*>(to);
      m.msg_namelen = to != nullptr ? static_cast<socklen_t>(tolen) : 0;
      m.msg_iov = const_cast<iovec*>(pieces);
      m.msg_iovlen = static_cast<std::size_t>(count);
      r = ::sendmsg(c.Fd(), &m, flags | MSG_NOSIGNAL);
    }
  } while (r < 0 && errno == EINTR && !nonBlocking);
  if (r >= 0) {
    // Winsock takes all or answers would-block; Linux may take part of a stream send
    // because its buffer filled. Arm FD_WRITE as for would-block: the next room brings it.
    if (static_cast<std::size_t>(r) < len && nonBlocking) {
      lock.lock();
      DWORD outThread = 0;
      if (c.Live() && k.type == SOCK_STREAM) {
        k.writeOk = true;
        outThread = WsNeedsOut(k);
      }
      lock.unlock();
      if (outThread != 0) WsWatchOut(outThread, c.Fd(), k);
    }
    return static_cast<int>(r);
  }

  const int err = errno;
  int code = WsaErrorFromErrno(err);
  TWsPosts posts;
  lock.lock();
  if (!c.Live()) return WsFail(code);
  DWORD outThread = 0;
  if (err == EWOULDBLOCK) {
    k.writeOk = true;  // FD_WRITE again once there is room
    outThread = WsNeedsOut(k);
  }
  // Linux answers EPIPE after its own shutdown and after a reset alike.
  if (err == EPIPE) code = k.shutWrite ? WSAESHUTDOWN : WSAECONNRESET;
  if (code == WSAECONNRESET && k.phase == TWsPhase::kConnected) {
    k.resetError = WSAECONNRESET;
    WsAssess(k, 0, posts);
  }
  lock.unlock();
  if (outThread != 0) WsWatchOut(outThread, c.Fd(), k);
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
  // After the peer's end of data with the queue found empty, Linux can only answer 0.
  const bool atEnd = !message && flags == 0 && len > 0 && from == nullptr && k.peerClosed &&
                     k.drained && k.resetError == 0;
  lock.unlock();
  // MSG_TRUNC gives a datagram's full length: Winsock fails a short buffer with
  // WSAEMSGSIZE (after filling it) where Linux cuts silently.
  const int sysFlags = flags | (message ? MSG_TRUNC : 0);
  socklen_t fl = from != nullptr ? static_cast<socklen_t>(*fromlen) : 0;
  ssize_t r = 0;
  while (!atEnd) {
    r = ::recvfrom(c.Fd(), buf, static_cast<size_t>(len), sysFlags, from,
                   from != nullptr ? &fl : nullptr);
    if (!(r < 0 && errno == EINTR && !nonBlocking)) break;
  }
  const int err = r < 0 ? errno : 0;

  TWsPosts posts;
  bool reset = false;
  lock.lock();
  if (c.Live()) {
    if (err == ECONNRESET && k.phase == TWsPhase::kConnected) k.resetError = WSAECONNRESET;
    // The notification rules read the pending error, so Linux then answers the end of
    // data; Winsock keeps answering the reset.
    reset = r == 0 && len > 0 && k.resetError != 0;
    // What a consuming read tells of the queue: empty when it did not fill the buffer or
    // would block; unknown when it filled it.
    if (!message && flags == 0 && len > 0) {
      if (r >= 0)
        k.drained = r < len;
      else if (err == EWOULDBLOCK)
        k.drained = true;
    }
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

int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen) {
  const bool fault = len < 0 || (len > 0 && buf == nullptr);
  const iovec piece{const_cast<char*>(buf), fault ? 0 : static_cast<std::size_t>(len)};
  return Send(s, &piece, 1, piece.iov_len, flags, to, tolen, fault ? WSAEFAULT : 0);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  return sendto(s, buf, len, flags, nullptr, 0);
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, void* overlapped,
            void* completion) {
  constexpr DWORD kMaxPieces = 1024;  // Linux's IOV_MAX
  int argError = 0;
  if ((count > 0 && buffers == nullptr) || sent == nullptr)
    argError = WSAEFAULT;
  else if (count == 0 || count > kMaxPieces || overlapped != nullptr || completion != nullptr)
    argError = WSAEINVAL;
  iovec pieces[kMaxPieces];
  std::size_t len = 0;
  for (DWORD i = 0; argError == 0 && i < count; ++i) {
    if (buffers[i].len > 0 && buffers[i].buf == nullptr) argError = WSAEFAULT;
    pieces[i] = {buffers[i].buf, buffers[i].len};
    len += buffers[i].len;
  }
  const int r = Send(s, pieces, argError == 0 ? static_cast<int>(count) : 0, len,
                     static_cast<int>(flags), nullptr, 0, argError);
  if (r == SOCKET_ERROR) return SOCKET_ERROR;
  *sent = static_cast<DWORD>(r);
  return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
  return Receive(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen) {
  return Receive(s, buf, len, flags, from, fromlen);
}

}  // namespace nuv::winsock
