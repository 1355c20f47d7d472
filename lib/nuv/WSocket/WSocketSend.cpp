// TCustomWSocket: the send buffer's use. Bytes are copied once into pooled blocks and
// handed to the binding straight from there, every ready block of a stream in one
// gathered send call, as fast as it takes them; the write-ready notification resumes
// what it did not take.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/WSocket/WSocketBinding.h>

namespace nuv {

void TCustomWSocket::PutDataInSendBuffer(const void* data, int len) {
  if (len <= 0 || data == nullptr) return;
  std::lock_guard<TCriticalSection> lock(bufHandler_.SendLock);
  bufHandler_.Write(data, len);
  bufferedByteCount_ += len;
  allSent_ = false;
}

int TCustomWSocket::PutStringInSendBuffer(const std::string& str) {
  const int len = static_cast<int>(str.size());
  if (len > 0) PutDataInSendBuffer(str.data(), len);
  return len;
}

int TCustomWSocket::Send(const void* data, int len) {
  if (state_ != wsConnected && state_ != wsSocksConnected) {
    WSocket_WSASetLastError(WSAENOTCONN);
    SocketError("Send");
    return -1;
  }
  if (SendRefusedByLimit(len)) return -1;
  allSent_ = false;
  int result = 0;
  if (len > 0) {
    result = len;
    if (!SendUnbuffered(data, len)) {
      PutDataInSendBuffer(data, len);
      TryToSend();
    }
  } else {
    TryToSend();
  }
  // OnDataSent comes later, from the message loop, never inside Send.
  if (allSent_)
    PostMessage(Handle(), msgAsyncSelect_, hSocket_, WSAMakeSelectReply(FD_WRITE, 0));
  NoteSendBufferLevel();
  return result;
}

bool TCustomWSocket::SendRefusedByLimit(int len) {
  if (len <= 0 || sendBufferLimit_ <= 0 || bufferedByteCount_ < sendBufferLimit_) return false;
  // Flow control, not a failure of the connection: nothing is reported.
  WSocket_WSASetLastError(WSAENOBUFS);
  lastError_ = WSAENOBUFS;
  return true;
}

void TCustomWSocket::NoteSendBufferLevel() {
  if (!sendBufferOver_) {
    if (sendBufferLimit_ <= 0 || bufferedByteCount_ < sendBufferLimit_) return;
    sendBufferOver_ = true;
    TriggerSendBufferLimit(true);
  } else if (sendBufferLimit_ <= 0 ||
             2 * static_cast<std::int64_t>(bufferedByteCount_) < sendBufferLimit_) {
    sendBufferOver_ = false;
    TriggerSendBufferLimit(false);
  }
}

void TCustomWSocket::TriggerSendBufferLimit(bool over) {
  if (OnSendBufferLimit) OnSendBufferLimit(this, over);
}

int TCustomWSocket::SendStr(const std::string& str) {
  const int len = static_cast<int>(str.size());
  if (len <= 0) return len;
  return Send(str.data(), len);
}

int TCustomWSocket::SendByte(BYTE b) { return Send(&b, 1); }

int TCustomWSocket::SendTo(SOCKADDR_IN dest, int destLen, const void* data, int len) {
  return SendToAny(reinterpret_cast<const SOCKADDR*>(&dest), destLen, data, len);
}

int TCustomWSocket::SendToAddr(const SOCKADDR_STORAGE& dest, int destLen, const void* data,
                               int len) {
  return SendToAny(reinterpret_cast<const SOCKADDR*>(&dest), destLen, data, len);
}

int TCustomWSocket::SendToAny(const SOCKADDR* dest, int destLen, const void* data, int len) {
  const int r =
      WSocket_sendto(hSocket_, static_cast<const char*>(data), len, sendFlags_, dest, destLen);
  if (r > 0) {
    writeCount_ += r;
    TriggerSendData(r);
    if (allSent_ && socketType_ == SOCK_DGRAM)
      PostMessage(Handle(), msgAsyncSelect_, hSocket_, WSAMakeSelectReply(FD_WRITE, 0));
  }
  return r;
}

int TCustomWSocket::SendHoldingEvent(const void* data, int len, int& sentCount) {
  const bool saved = holdSendData_;
  holdSendData_ = true;
  heldSendData_ = 0;
  int count = 0;
  try {
    count = RealSend(data, len);
  } catch (...) {
    holdSendData_ = saved;
    throw;
  }
  holdSendData_ = saved;
  sentCount = heldSendData_;
  heldSendData_ = 0;
  return count;
}

bool TCustomWSocket::SendUnbuffered(const void* data, int len) {
  // Only what one block would carry, and only behind nothing: then one send call takes
  // the bytes as TryToSend would have taken them from the buffer, with the same events.
  std::lock_guard<TCriticalSection> lock(bufHandler_.SendLock);
  if (hSocket_ == INVALID_SOCKET || len > bufHandler_.BufSize() || !bufHandler_.IsEmpty())
    return false;
  const SOCKET socket = hSocket_;
  int sent = 0;
  const int count = SendHoldingEvent(data, len, sent);
  if (count < len) {
    // What the binding did not take waits in the buffer, as if it had been put there.
    const int taken = count > 0 ? count : 0;
    bufHandler_.Write(static_cast<const std::uint8_t*>(data) + taken, len - taken);
    bufferedByteCount_ += len - taken;
  }
  if (sent > 0) {
    TriggerSendData(sent);
    if (hSocket_ != socket) return true;  // the handler closed or replaced the socket
  }
  if (count == len) {
    allSent_ = bufHandler_.IsEmpty();  // a send from the handler may have left bytes
  } else if (count == SOCKET_ERROR) {
    SendFailed(WSocket_WSAGetLastError());
  }
  return true;
}

namespace {

// Blocks handed over in one gathered send: 256 of the default 1460 bytes are 374 KB.
constexpr int kGatherBlocks = 256;
// Set once a binding without WSASend was met: one block per send call from then on.
std::atomic<bool> gNoGatheredSend{false};

}  // namespace

void TCustomWSocket::TryToSend() {
  std::lock_guard<TCriticalSection> lock(bufHandler_.SendLock);
  if (hSocket_ == INVALID_SOCKET || bufHandler_.IsEmpty()) {
    allSent_ = true;
    return;
  }
  const SOCKET socket = hSocket_;
  int count = 0;
  for (;;) {
    // Datagrams stay one per block, and urgent data marks the end of each block.
    const bool gather = socketType_ == SOCK_STREAM && sendFlags_ == 0 &&
                        !gNoGatheredSend.load(std::memory_order_relaxed);
    WSABUF blocks[kGatherBlocks];
    const int n = bufHandler_.PeekBlocks(blocks, gather ? kGatherBlocks : 1);
    if (n <= 0) {
      allSent_ = true;
      return;
    }
    const int len = static_cast<int>(blocks[0].len);
    if (n > 1) {
      if (!SendGathered(blocks, n, count)) {
        if (count == SOCKET_ERROR) break;
        return;
      }
      continue;
    }
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(blocks[0].buf);
    int sent = 0;
    count = SendHoldingEvent(p, len, sent);
    if (count > 0) {
      bufferedByteCount_ -= count;
      if (bufferedByteCount_ < 0) bufferedByteCount_ = 0;
    }
    if (count == 0) return;
    if (count == SOCKET_ERROR) break;
    bufHandler_.Remove(count);
    if (sent > 0) {
      TriggerSendData(sent);
      if (hSocket_ != socket) return;  // the handler closed or replaced the socket
    }
    // A short send: the rest goes on the next write-ready notification, which the
    // binding arms for a short send as for one that would block.
    if (count < len) return;
  }
  SendFailed(WSocket_WSAGetLastError());
}

bool TCustomWSocket::SendGathered(WSABUF* blocks, int n, int& count) {
  const SOCKET socket = hSocket_;
  // Blocks whose bytes lie one after the other (made in one slab) go as one piece: the
  // kernel's copy is cheaper for few long pieces than for many short ones.
  std::int64_t total = 0;
  int pieces = 0;
  for (int i = 0; i < n; ++i) {
    total += blocks[i].len;
    if (pieces > 0 && blocks[pieces - 1].buf + blocks[pieces - 1].len == blocks[i].buf)
      blocks[pieces - 1].len += blocks[i].len;
    else
      blocks[pieces++] = blocks[i];
  }
  try {
    count = RealSendBlocks(blocks, pieces);
  } catch (const ESocketException&) {
    // The binding has no gathered send: the blocks go one by one, now and from now on.
    gNoGatheredSend.store(true, std::memory_order_relaxed);
    count = 0;
    return true;
  }
  if (count <= 0) return false;
  // Every byte taken leaves the buffer before any handler runs, so that a handler that
  // sends again never sees them a second time.
  int taken[kGatherBlocks];
  const int blocksTouched = bufHandler_.RemoveBlocks(count, taken, n);
  bufferedByteCount_ -= count;
  if (bufferedByteCount_ < 0) bufferedByteCount_ = 0;
  // With no handler and nothing held, no code of the user's runs here: nothing to tell.
  if (OnSendData || holdSendData_) {
    for (int i = 0; i < blocksTouched; ++i) {
      TriggerSendData(taken[i]);
      if (hSocket_ != socket) return false;  // the handler closed or replaced the socket
    }
  }
  // A short send: the rest goes on the next write-ready notification.
  return count == total;
}

void TCustomWSocket::SendFailed(int err) {
  switch (err) {
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOTCONN:
      if (LogOptionEnabled(loWsockErr))
        WriteDebugLog(loWsockErr, Name() + " Winsock Send failed - " + SocketErrorText(err));
      // Set first, so that the close stays silent and the event carries the send error.
      closeInvoked_ = true;
      Close();
      TriggerSessionClosed(static_cast<WORD>(err));
      break;
    case WSAEWOULDBLOCK:
      break;  // the binding reports when the connection is writable again
    default:
      SocketError("TryToSend failed");
      break;
  }
}

int TCustomWSocket::RealSend(const void* data, int len) {
  const char* buf = static_cast<const char*>(data);
  int r;
  if (socketType_ == SOCK_DGRAM) {
    int toLen = 0;
    const SOCKADDR* to = AddressInUse(toLen);
    r = WSocket_sendto(hSocket_, buf, len, sendFlags_, to, toLen);
  } else {
    r = WSocket_send(hSocket_, buf, len, sendFlags_);
  }
  if (r > 0) {
    writeCount_ += r;
    if (TWSocketCounter* c = Counter()) c->LastSendTicks = GetTickCount();
    TriggerSendData(r);
  }
  return r;
}

int TCustomWSocket::RealSendBlocks(WSABUF* blocks, int count) {
  DWORD sent = 0;
  if (WSocket_WSASend(hSocket_, blocks, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) ==
      SOCKET_ERROR)
    return SOCKET_ERROR;
  const int r = static_cast<int>(sent);
  if (r > 0) {
    writeCount_ += r;
    if (TWSocketCounter* c = Counter()) c->LastSendTicks = GetTickCount();
  }
  return r;
}

void TCustomWSocket::TriggerSendData(int bytesSent) {
  if (holdSendData_) {
    heldSendData_ += bytesSent;
    return;
  }
  if (OnSendData) OnSendData(this, bytesSent);
}

void TCustomWSocket::TriggerDataSent(WORD errCode) {
  if (LogOptionEnabled(loWsockDump))
    WriteDebugLog(loWsockDump, ObjectIdentity() + " TriggerDataSent " + std::to_string(hSocket_));
  if (OnDataSent) OnDataSent(this, errCode);
}

void TCustomWSocket::Flush() {
  while (hSocket_ != INVALID_SOCKET && !allSent_) {
    TryToSend();
    NoteSendBufferLevel();
    MessagePump();
  }
}

void TCustomWSocket::DeleteBufferedData() {
  std::lock_guard<TCriticalSection> lock(bufHandler_.SendLock);
  bufHandler_.Clear();
  bufferedByteCount_ = 0;
  sendBufferOver_ = false;
}

TSocketSendFlags TCustomWSocket::SendFlags() {
  if (sendFlags_ == 0) return wsSendNormal;
  if (sendFlags_ == MSG_OOB) return wsSendUrgent;
  RaiseException("Invalid internal SendFlags");
  return wsSendNormal;
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags value) {
  switch (value) {
    case wsSendNormal:
      sendFlags_ = 0;
      break;
    case wsSendUrgent:
      sendFlags_ = MSG_OOB;
      break;
    default:
      RaiseException("Invalid SendFlags");
      break;
  }
}

void TCustomWSocket::SetBufSize(int value) { bufHandler_.SetBufSize(value); }

int TCustomWSocket::BufSize() { return bufHandler_.BufSize(); }

}  // namespace nuv
