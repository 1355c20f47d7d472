// TCustomSocksWSocket: the proxy settings, the requests of each SOCKS level, and the
// negotiation that runs in the data-available path until the proxy has connected.
//
// Handlers of the negotiation's events may close or reopen the socket. After each
// trigger the code checks that the handle and SocksState are still those it works for.
#include <nuv/WSocket/SocksWSocket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocket/WSocketResolve.h>
#include <nuv/platform/rtl/StrUtils.h>

namespace nuv {

namespace {

// The part of the reply buffer a read may fill; the last byte stays free.
constexpr int ReplyRoom = SocksRcvBufSize - 1;

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void AppendPort(std::string& request, int port) {
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
}

// The message of a SOCKS 5 reply code other than 0.
std::pair<int, std::string> Socks5Failure(BYTE code) {
  switch (code) {
    case 1: return {SocksErrGeneralFailure, "general SOCKS server failure"};
    case 2: return {SocksErrConnNotAllowed, "connection not allowed by ruleset"};
    case 3: return {SocksErrNetUnreachable, "network unreachable"};
    case 4: return {SocksErrHostUnreachable, "host unreachable"};
    case 5: return {SocksErrConnRefused, "connection refused"};
    case 6: return {SocksErrTtlExpired, "time to live expired"};
    case 7: return {SocksErrBadCommand, "command not supported"};
    case 8: return {SocksErrBadAddrType, "address type not supported"};
    default: return {SocksErrUnassigned, "unassigned error #" + std::to_string(code)};
  }
}

// The message of a SOCKS 4 reply code other than 90 (granted).
std::pair<int, std::string> Socks4Failure(BYTE code) {
  switch (code) {
    case 91: return {SocksErrRejected, "request rejected or failed"};
    case 92: return {SocksErrConnRefused, "connection refused"};
    case 93: return {SocksErrAuthFailed, "authentification failed"};
    default: return {SocksErrUnassigned, "unassigned error #" + std::to_string(code)};
  }
}

}  // namespace

// ---- construction and defaults ----------------------------------------------------------

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* owner) : TCustomWSocket(owner) {
  // The base constructor ran only its own AssignDefaultValue.
  ResetSocks();
}

TCustomSocksWSocket::~TCustomSocksWSocket() { DestroySocket(); }

void TCustomSocksWSocket::AssignDefaultValue() {
  TCustomWSocket::AssignDefaultValue();
  ResetSocks();
}

void TCustomSocksWSocket::ResetSocks() {
  socksState_ = 0;
  socksHeldCount_ = 0;
  if (!socks_) return;  // the defaults
  socks_->rcvCount = 0;
  socks_->heldOffset = 0;
  socks_->server.clear();
  socks_->port.clear();
  socks_->level = "5";
  socks_->serverAssigned = false;
  socks_->portAssigned = false;
}

TCustomSocksWSocket::TSocksBlock& TCustomSocksWSocket::Socks() {
  if (!socks_) socks_ = std::make_unique<TSocksBlock>();
  return *socks_;
}

const TCustomSocksWSocket::TSocksBlock& TCustomSocksWSocket::SocksOrDefaults() const {
  static const TSocksBlock* const defaults = new TSocksBlock;  // never destroyed, as the base's
  return socks_ ? *socks_ : *defaults;
}

// ---- properties -----------------------------------------------------------------------------

bool TCustomSocksWSocket::RefusedUnlessClosed(const char* setting) {
  if (state_ == wsClosed) return false;
  RaiseException(std::string("Can't change socks ") + setting + " if not closed");
  return true;
}

void TCustomSocksWSocket::SetSocksServer(const std::string& value) {
  if (RefusedUnlessClosed("server")) return;
  std::string text = Trim(value);
  if (text.empty() && !socks_) return;  // the default already
  TSocksBlock& k = Socks();
  k.server = std::move(text);
  k.serverAssigned = !k.server.empty();
}

void TCustomSocksWSocket::SetSocksPort(const std::string& value) {
  if (RefusedUnlessClosed("port")) return;
  std::string text = Trim(value);
  if (text.empty() && !socks_) return;  // the default already
  TSocksBlock& k = Socks();
  k.port = std::move(text);
  k.portAssigned = !k.port.empty();
}

void TCustomSocksWSocket::SetSocksLevel(const std::string& value) {
  if (RefusedUnlessClosed("level")) return;
  if (value != "4" && value != "5" && value != "4A" && value != "4a") {
    RaiseException("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  Socks().level = UpperCase(value);
}

// ---- triggers -------------------------------------------------------------------------------

void TCustomSocksWSocket::TriggerSocksConnected(WORD errCode) {
  if (OnSocksConnected) OnSocksConnected(this, errCode);
}

void TCustomSocksWSocket::TriggerSocksError(int error, const std::string& msg) {
  if (OnSocksError) OnSocksError(this, error, msg);
}

void TCustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState authState) {
  if (OnSocksAuthState) OnSocksAuthState(this, authState);
}

void TCustomSocksWSocket::TriggerSessionClosed(WORD errCode) {
  // The proxy hung up while it had our credentials: a refusal without a status byte.
  if (socksState_ == 2) TriggerSocksAuthState(socksAuthFailure);
  TCustomWSocket::TriggerSessionClosed(errCode);
}

// ---- connecting -------------------------------------------------------------------------------

void TCustomSocksWSocket::Connect() {
  // A socket in use is refused by the base before anything of a live session is touched.
  if (!SocksServerAssigned() || (hSocket_ != INVALID_SOCKET && state_ != wsClosed)) {
    TCustomWSocket::Connect();
    return;
  }
  const TSocksBlock& k = Socks();
  if (LowerCase(Proto()) != "tcp" && Trim(Proto()) != "6") {
    RaiseException("TCP is the only protocol supported thru socks server");
    return;
  }
  try {
    // The socket connects to the proxy; the target's port only goes into the request.
    if (!portResolved_) {
      sin_.sin_port = WSocket_htons(static_cast<WORD>(ResolvePort(k.port, Proto())));
      portResolved_ = true;
    }
    if (!addrResolved_) {
      if (SocketFamily() == sfIPv4)
        sin_.sin_addr.s_addr = ResolveHost(k.server);
      else
        ResolveAddrCandidates(k.server);  // a proxy reached over IPv6 too
      addrResolved_ = true;
    }
    portNum_ = ResolvePort(Port(), Proto()) & 0xFFFF;
  } catch (Exception& e) {
    RaiseException("Connect: " + e.Message());
    return;
  }
  socksState_ = 1;
  Socks().rcvCount = 0;
  TCustomWSocket::Connect();
}

void TCustomSocksWSocket::Listen() {
  if (SocksServerAssigned()) {
    RaiseException("Listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

void TCustomSocksWSocket::NotifySessionConnected(WORD errCode) {
  TSocksBlock& k = Socks();
  if (socksState_ != 1) {
    TCustomWSocket::NotifySessionConnected(errCode);
    return;
  }
  const SOCKET socket = hSocket_;
  TriggerSocksConnected(errCode);
  if (errCode != 0) {
    TCustomWSocket::NotifySessionConnected(errCode);
    return;
  }
  if (hSocket_ != socket || socksState_ != 1) return;  // the handler closed or reopened
  if (SocksLevel4()) {
    SocksSendConnectRequest();
    return;
  }
  k.authMethod = k.authentication == socksNoAuthentication ? 0 : 2;
  const char greeting[3] = {5, 1, static_cast<char>(k.authMethod)};
  SendRequest(std::string(greeting, sizeof(greeting)));
}

// ---- requests --------------------------------------------------------------------------------

void TCustomSocksWSocket::SendRequest(const std::string& request) {
  try {
    Send(request.data(), static_cast<int>(request.size()));
  } catch (...) {
  }
}

void TCustomSocksWSocket::SocksSendConnectRequest() {
  socksState_ = 3;
  std::string request;
  if (SocksLevel4() ? BuildSocks4Request(request) : BuildSocks5Request(request)) SendRequest(request);
}

bool TCustomSocksWSocket::BuildSocks4Request(std::string& request) {
  TSocksBlock& k = Socks();
  const bool level4A = k.level == "4A";
  // The user id and the 4A host name end at a zero byte: one inside would cut the field
  // short and make the rest of it read as another field.
  if (k.usercode.size() > SocksMaxFieldLength) {
    SocksFail(SocksErrFieldTooLong, "socks usercode too long");
    return false;
  }
  if (k.usercode.find('\0') != std::string::npos) {
    SocksFail(SocksErrFieldZeroByte, "socks usercode contains a zero byte");
    return false;
  }
  if (level4A && Addr().size() > SocksMaxFieldLength) {
    SocksFail(SocksErrFieldTooLong, "socks address too long");
    return false;
  }
  if (level4A && Addr().find('\0') != std::string::npos) {
    SocksFail(SocksErrFieldZeroByte, "socks address contains a zero byte");
    return false;
  }
  BYTE ip[4] = {0, 0, 0, 1};  // 4A: an invalid address that asks the proxy to resolve
  if (!level4A) {
    std::uint32_t resolved = 0;
    try {
      resolved = ResolveHost(Addr());
    } catch (Exception& e) {
      TriggerSocksError(SocksErrResolve, std::string(e.ClassName()) + " " + e.Message());
      InternalClose(true, SocksErrResolve);
      return false;
    }
    std::memcpy(ip, &resolved, sizeof(ip));  // already in network order
  }
  request += static_cast<char>(4);
  request += static_cast<char>(1);
  AppendPort(request, portNum_);
  request.append(reinterpret_cast<const char*>(ip), sizeof(ip));
  request += k.usercode;
  request += '\0';
  if (level4A) {
    request += Addr();
    request += '\0';
  }
  return true;
}

bool TCustomSocksWSocket::BuildSocks5Request(std::string& request) {
  if (Addr().size() > SocksMaxFieldLength) {
    SocksFail(SocksErrFieldTooLong, "socks address too long");
    return false;
  }
  SOCKADDR_STORAGE target{};
  if (SocketFamily() != sfIPv4 && ParseAddressLiteral(Addr(), AF_INET6, target)) {
    // An IPv6 literal goes as its 16 bytes (address type 4).
    const char head[4] = {5, 1, 0, 4};
    request.assign(head, sizeof(head));
    const IN6_ADDR& bytes = reinterpret_cast<const SOCKADDR_IN6&>(target).sin6_addr;
    request.append(reinterpret_cast<const char*>(&bytes), sizeof(bytes));
    AppendPort(request, portNum_);
    return true;
  }
  const char head[5] = {5, 1, 0, 3, static_cast<char>(Addr().size())};
  request.assign(head, sizeof(head));
  request += Addr();  // as text, also when dotted: the proxy resolves it
  AppendPort(request, portNum_);
  return true;
}

void TCustomSocksWSocket::SocksSendAuthRequest() {
  TSocksBlock& k = Socks();
  if (k.usercode.size() > SocksMaxFieldLength) {
    SocksFail(SocksErrFieldTooLong, "socks usercode too long");
    return;
  }
  if (k.password.size() > SocksMaxFieldLength) {
    SocksFail(SocksErrFieldTooLong, "socks password too long");
    return;
  }
  const SOCKET socket = hSocket_;
  socksState_ = 2;
  TriggerSocksAuthState(socksAuthStart);
  if (hSocket_ != socket || socksState_ != 2) return;
  std::string request;
  request += static_cast<char>(1);
  request += static_cast<char>(k.usercode.size());
  request += k.usercode;
  request += static_cast<char>(k.password.size());
  request += k.password;
  SendRequest(request);
}

void TCustomSocksWSocket::SocksFail(int error, const std::string& msg) {
  if (LogOptionEnabled(loWsockErr))
    WriteDebugLog(loWsockErr, ObjectIdentity() + " Socks error #" + std::to_string(error) + " " + msg);
  const SOCKET socket = hSocket_;
  TriggerSocksError(error, msg);
  if (hSocket_ != socket) return;  // the handler closed or reopened the socket
  socksState_ = 0;
  NotifySessionConnected(static_cast<WORD>(error));
  if (hSocket_ != socket) return;
  InternalClose(true, static_cast<WORD>(error));
}

// ---- receiving -------------------------------------------------------------------------------

int TCustomSocksWSocket::RcvdCount() {
  if (socksHeldCount_ > 0) return socksHeldCount_;
  return TCustomWSocket::RcvdCount();
}

int TCustomSocksWSocket::RecvRaw(void* buffer, int bufferSize, int flags) {
  if (socksHeldCount_ <= 0) return TCustomWSocket::RecvRaw(buffer, bufferSize, flags);
  const int n = std::max(0, std::min(bufferSize, socksHeldCount_));
  TSocksBlock& k = Socks();
  if (n > 0) std::memcpy(buffer, k.rcvBuf + k.heldOffset, static_cast<std::size_t>(n));
  k.heldOffset += n;
  socksHeldCount_ -= n;
  return n;
}

bool TCustomSocksWSocket::ReceiveReply(int limit) {
  TSocksBlock& k = Socks();
  const int n = Receive(k.rcvBuf + k.rcvCount, limit - k.rcvCount);
  if (n < 0) return false;
  k.rcvCount += n;
  return true;
}

bool TCustomSocksWSocket::TriggerDataAvailable(WORD errCode) {
  if (socksState_ == 0) return TCustomWSocket::TriggerDataAvailable(errCode);
  if (errCode != 0) {
    SocksFail(errCode, "data receive error");
    return false;
  }
  switch (socksState_) {
    case 1:
      return HandleGreetingReply();
    case 2:
      return HandleAuthReply();
    case 3:
      return SocksLevel4() ? HandleSocks4Reply() : HandleSocks5Reply();
    default:
      SocksFail(SocksErrInternal, "internal error");
      return false;
  }
}

bool TCustomSocksWSocket::HandleGreetingReply() {
  TSocksBlock& k = Socks();
  if (!ReceiveReply(ReplyRoom)) return true;
  if (SocksLevel4()) {
    SocksFail(SocksErrProtocol, "TWSocket logic error");
    return true;
  }
  if (k.rcvCount < 2) return true;
  k.rcvCount = 0;  // anything after the two bytes is not ours to keep
  if (k.rcvBuf[0] != 5) {
    SocksFail(SocksErrVersion, "socks version error");
    return true;
  }
  if (k.rcvBuf[1] == 0) {
    if (k.authMethod != 0) {
      const SOCKET socket = hSocket_;
      TriggerSocksAuthState(socksAuthNotRequired);
      if (hSocket_ != socket || socksState_ != 1) return true;
    }
    SocksSendConnectRequest();
  } else if (k.rcvBuf[1] == 2 && k.authMethod == 2) {
    SocksSendAuthRequest();
  } else {
    // Credentials go only to a proxy that was offered them.
    SocksFail(SocksErrAuthMethod, "authentification method not acceptable");
  }
  return true;
}

bool TCustomSocksWSocket::HandleAuthReply() {
  TSocksBlock& k = Socks();
  if (!ReceiveReply(ReplyRoom)) return true;
  if (k.rcvCount >= 1 && k.rcvBuf[0] != 1) {
    SocksFail(SocksErrVersion, "socks version error");
    return true;
  }
  if (k.rcvCount == 2) {
    if (k.rcvBuf[1] != 0) {
      SocksFail(SocksErrAuthFailed, "socks authentication failed");
      return true;
    }
    k.rcvCount = 0;
    const SOCKET socket = hSocket_;
    TriggerSocksAuthState(socksAuthSuccess);
    if (hSocket_ != socket || socksState_ != 2) return true;
    SocksSendConnectRequest();
  } else if (k.rcvCount > 2) {
    SocksFail(SocksErrProtocol, "too much data availaible");
  }
  return true;
}

bool TCustomSocksWSocket::HandleSocks4Reply() {
  TSocksBlock& k = Socks();
  // Exactly the 8 reply bytes: whatever the target sends next stays in the socket.
  if (!ReceiveReply(8)) return true;
  if (k.rcvCount < 8) return true;
  k.rcvCount = 0;
  if (k.rcvBuf[0] != 0) {
    SocksFail(SocksErrVersion, "socks version error");
    return true;
  }
  if (k.rcvBuf[1] != 90) {
    const auto [code, msg] = Socks4Failure(k.rcvBuf[1]);
    SocksFail(code, msg);
    return true;
  }
  const SOCKET socket = hSocket_;
  socksState_ = 0;
  NotifySessionConnected(0);
  if (hSocket_ != socket || socksState_ != 0) return true;
  return TriggerDataAvailable(0);
}

bool TCustomSocksWSocket::HandleSocks5Reply() {
  TSocksBlock& k = Socks();
  if (!ReceiveReply(ReplyRoom)) return true;
  if (k.rcvCount >= 1 && k.rcvBuf[0] != 5) {
    SocksFail(SocksErrVersion, "socks version error");
    return true;
  }
  if (k.rcvCount >= 2 && k.rcvBuf[1] != 0) {
    const auto [code, msg] = Socks5Failure(k.rcvBuf[1]);
    SocksFail(code, msg);
    return true;
  }
  if (k.rcvCount < 5) return true;
  const BYTE addrType = k.rcvBuf[3];
  // An IPv6 bound address (type 4) is taken only by a socket that is not IPv4-only.
  const bool inet6 = addrType == 4 && SocketFamily() != sfIPv4;
  const int needed = addrType == 1 ? 10 : addrType == 3 ? k.rcvBuf[4] + 7 : inet6 ? 22 : 5;
  if (needed > ReplyRoom) {
    // A bound name this long could never be completed in the buffer.
    SocksFail(SocksErrReplyTooLong, "socks reply too long");
    return true;
  }
  if (k.rcvCount < needed) return true;
  int portOffset = 0;
  if (addrType == 1) {
    k.boundAddr = std::to_string(k.rcvBuf[4]) + "." + std::to_string(k.rcvBuf[5]) + "." +
                  std::to_string(k.rcvBuf[6]) + "." + std::to_string(k.rcvBuf[7]);
    portOffset = 8;
  } else if (addrType == 3) {
    k.boundAddr.assign(reinterpret_cast<const char*>(k.rcvBuf + 5), k.rcvBuf[4]);
    portOffset = k.rcvBuf[4] + 5;
  } else if (inet6) {
    SOCKADDR_STORAGE a{};
    auto& a6 = reinterpret_cast<SOCKADDR_IN6&>(a);
    a6.sin6_family = AF_INET6;
    std::memcpy(&a6.sin6_addr, k.rcvBuf + 4, 16);
    k.boundAddr = SockAddrText(a);
    portOffset = 20;
  } else {
    SocksFail(SocksErrBadAddrType, "address type not supported");
    return true;
  }
  k.boundPort = std::to_string((k.rcvBuf[portOffset] << 8) | k.rcvBuf[portOffset + 1]);
  const int end = portOffset + 2;
  // The held bytes are in place before the application hears of the session, so that its
  // OnSessionConnected may already read them; a close there drops them with the session.
  socksHeldCount_ = std::max(0, k.rcvCount - end);
  if (socksHeldCount_ > 0) k.heldOffset = end;
  k.rcvCount = 0;
  const SOCKET socket = hSocket_;
  socksState_ = 0;
  NotifySessionConnected(0);
  if (hSocket_ != socket || socksState_ != 0) return true;
  bool taken = TriggerDataAvailable(0);
  // The socket no longer reports the held bytes as waiting, so the data-available loop
  // would not offer them again: offer them here while the handler takes some.
  while (taken && hSocket_ == socket && socksState_ == 0 && socksHeldCount_ > 0) {
    const int before = socksHeldCount_;
    taken = TriggerDataAvailable(0);
    if (socksHeldCount_ == before) break;
  }
  return taken;
}

}  // namespace nuv
