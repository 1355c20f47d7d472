// TCustomWSocket: options handed to the system (keep-alive, linger, no-delay, buffer
// sizes), the process-wide Winsock version, and the logging hook.
#include <cstdio>

#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/WSocket/WSocketBinding.h>

namespace nuv {

namespace {

constexpr const char* WSocketUnitName = "WSocket";

}  // namespace

void TCustomWSocket::ApplyKeepAlive() {
  const TColdState& c = ColdOrDefaults();
  if (c.keepAliveOnOff == wsKeepAliveOff) return;  // the system's default stays
  NuvAssert(hSocket_ != INVALID_SOCKET, "ApplyKeepAlive: invalid socket handle", WSocketUnitName);
  if (c.keepAliveOnOff == wsKeepAliveOnSystem) {
    const int on = 1;
    if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                           sizeof(on)) != 0)
      SocketError("setsockopt(SO_KEEPALIVE)");
    return;
  }
  TCP_KEEPALIVE in{1, static_cast<std::uint32_t>(c.keepAliveTime),
                   static_cast<std::uint32_t>(c.keepAliveInterval)};
  TCP_KEEPALIVE out{0, 0, 0};
  DWORD returned = 0;
  if (WSocket_Guarded_WSAIoctl(hSocket_, SIO_KEEPALIVE_VALS, &in, sizeof(in), &out, sizeof(out),
                               &returned, nullptr, nullptr) != 0)
    SocketError("WSocket_WSAIoctl(SIO_KEEPALIVE_VALS)");
}

void TCustomWSocket::ApplyLinger() {
  const TColdState& c = ColdOrDefaults();
  if (c.lingerOnOff == wsLingerNoSet) return;
  if (hSocket_ == INVALID_SOCKET) {
    RaiseException("Cannot set linger option at this time");
    return;
  }
  const LINGER rec{static_cast<std::uint16_t>(c.lingerOnOff == wsLingerOn ? 1 : 0),
                   static_cast<std::uint16_t>(c.lingerTimeout & 0xFFFF)};
  if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&rec),
                         sizeof(rec)) != 0)
    SocketError("setsockopt(SO_LINGER)");
}

bool TCustomWSocket::ApplyTcpNoDelay() {
  NuvAssert(hSocket_ != INVALID_SOCKET, "ApplyTcpNoDelay: invalid socket handle", WSocketUnitName);
  const int value = componentOptions_.Contains(wsoTcpNoDelay) ? -1 : 0;
  if (WSocket_setsockopt(hSocket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                         sizeof(value)) != 0) {
    SocketError("setsockopt(IPPROTO_TCP, TCP_NODELAY)");
    return false;
  }
  return true;
}

void TCustomWSocket::SetSndBufSize(int size) {
  SetBufferSize(SO_SNDBUF, size, sndBufSize_, "setsockopt(SO_SNDBUF)");
}

void TCustomWSocket::SetRcvBufSize(int size) {
  SetBufferSize(SO_RCVBUF, size, rcvBufSize_, "setsockopt(SO_RCVBUF)");
}

// No state check: without a handle the call fails and the system's error is reported.
void TCustomWSocket::SetBufferSize(int option, int size, int& recorded, const char* label) {
  if (WSocket_Guarded_setsockopt(hSocket_, SOL_SOCKET, option, reinterpret_cast<const char*>(&size),
                                 sizeof(size)) != 0) {
    SocketError(label);
    return;
  }
  recorded = size;
}

// ---- the process-wide version ---------------------------------------------------------

BYTE TCustomWSocket::ReqVerLow() const { return WinsockReqVerLow(); }

BYTE TCustomWSocket::ReqVerHigh() const { return WinsockReqVerHigh(); }

void TCustomWSocket::SetReqVer(BYTE value, BYTE (*current)(), void (*store)(BYTE),
                              const char* refusal) {
  if (value == current()) return;
  if (WinsockLoaded()) {
    // Reports whatever the thread's last Winsock error is: nothing failed in Winsock.
    SocketError(refusal);
    return;
  }
  store(value);
}

void TCustomWSocket::SetReqVerLow(BYTE value) {
  SetReqVer(value, &WinsockReqVerLow, &SetWinsockReqVerLow,
            "SetReqVerLow: WinSock version can't be changed now");
}

void TCustomWSocket::SetReqVerHigh(BYTE value) {
  SetReqVer(value, &WinsockReqVerHigh, &SetWinsockReqVerHigh,
            "SetReqVerHigh: WinSock version can't be changed now");
}

// ---- logging -----------------------------------------------------------------------------

void TCustomWSocket::SetNuvLogger(TNuvLogger* value) {
  nuvLogger_ = value;
  if (value != nullptr) value->FreeNotification(this);
}

bool TCustomWSocket::LogOptionEnabled(TLogOption logOption) {
  return nuvLogger_ != nullptr && nuvLogger_->LogOptions().Contains(logOption);
}

void TCustomWSocket::WriteDebugLog(TLogOption logOption, const std::string& msg) {
  if (nuvLogger_ != nullptr) nuvLogger_->Log(this, logOption, msg);
}

std::string TCustomWSocket::ObjectIdentity() const {
  char buf[2 * sizeof(void*) + 1];
  std::snprintf(buf, sizeof(buf), "%08llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
  return buf;
}

}  // namespace nuv
