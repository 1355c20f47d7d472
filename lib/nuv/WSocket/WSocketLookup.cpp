// TCustomWSocket: asynchronous and blocking lookups, and the peer and local name queries.
// At most one asynchronous lookup runs per socket; starting another cancels it silently.
#include <cstring>

#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocket/WSocketResolve.h>

namespace nuv {

namespace {

std::string DottedText(const char* addr4) {
  IN_ADDR a{};
  std::memcpy(&a, addr4, sizeof(a));
  const char* text = WSocket_inet_ntoa(a);
  return text ? std::string(text) : std::string();
}

void AddAddresses(const HOSTENT* entry, TStrings& list) {
  if (entry == nullptr || entry->h_addr_list == nullptr) return;
  for (char** p = entry->h_addr_list; *p != nullptr; ++p) list.Add(DottedText(*p));
}

// Each address of a chain, in order.
void AddAddrInfoTexts(const ADDRINFOA* ai, TStrings& list) {
  for (; ai != nullptr; ai = ai->ai_next) {
    SOCKADDR_STORAGE a{};
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(a)) continue;
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    list.Add(SockAddrText(a));
  }
}

// The official name first, then the aliases.
void AddNames(const HOSTENT* entry, TStrings& list) {
  if (entry == nullptr) return;
  list.Add(entry->h_name ? entry->h_name : "");
  if (entry->h_aliases == nullptr) return;
  for (char** p = entry->h_aliases; *p != nullptr; ++p) list.Add(*p);
}

}  // namespace

bool TCustomWSocket::BeginLookup(bool nameValid, const char* invalid) {
  TColdState& c = Cold();
  if (!nameValid) {
    RaiseException(invalid);
    TriggerDnsLookupDone(WSAEINVAL);
    return false;
  }
  if (c.lookupHandle != 0) {
    // Replaced silently. The handle goes too: kept, it would make the next
    // CancelDnsLookup (Abort, the destructor) report a lookup that no longer exists.
    WSocket_WSACancelAsyncRequest(c.lookupHandle);
    c.lookupHandle = 0;
  }
  c.dnsResult.clear();
  c.dnsResultList.Clear();
  return true;
}

void TCustomWSocket::DnsLookup(const std::string& hostName) {
  TColdState& c = Cold();
  if (!BeginLookup(!hostName.empty(), "DNS lookup: invalid host name.")) return;
  // A family other than IPv4 asks for the addresses of both, or of IPv6, in one list.
  const bool inet6 = SocketFamily() != sfIPv4;
  if (c.inet6) c.inet6->addrInfoLookup = inet6;
  if (inet6 && DnsLiteralInet6(hostName)) {
    TriggerDnsLookupDone(0);
    return;
  }
  if (!inet6 && IsDottedQuad(hostName)) {
    const std::uint32_t a = WSocket_inet_addr(hostName);
    if (a != INADDR_NONE) {
      c.dnsResult = DottedText(reinterpret_cast<const char*>(&a));
      c.dnsResultList.Add(c.dnsResult);
      TriggerDnsLookupDone(0);
      return;
    }
  }
  if (Handle() == 0) {
    RaiseException("DnsLookup: Window not assigned");
    return;
  }
  c.earlyLookupDone = false;
  c.lookupHandle = inet6 ? StartAddrInfoLookup(hostName)
                         : WSocket_WSAAsyncGetHostByName(Handle(), msgLookupDone_, hostName.c_str(),
                                                         LookupBuffer(), LookupBufferSize);
  if (c.lookupHandle == 0) {
    RaiseException(hostName + ": can't start DNS lookup - " +
                   SocketErrorText(WSocket_WSAGetLastError()));
    return;
  }
  if (c.earlyLookupDone) {
    c.earlyLookupDone = false;
    TMessage early = c.earlyLookupMsg;
    HandleLookupDone(early);
  }
}

void TCustomWSocket::HandleLookupDone(TMessage& msg) {
  TColdState& c = Cold();
  if (c.lookupHandle == 0) {
    // Completed before the start call returned its handle: replayed by DnsLookup.
    c.earlyLookupMsg = msg;
    c.earlyLookupDone = true;
    return;
  }
  if (static_cast<HANDLE>(msg.WParam) != c.lookupHandle) return;
  c.lookupHandle = 0;
  const WORD err = WSAGetAsyncError(msg.LParam);
  if (err == 0) {
    if (c.inet6 && c.inet6->addrInfoLookup)
      AddAddrInfoTexts(AddrInfoInBuffer(c.inet6->lookupBuffer.get()), c.dnsResultList);
    else
      AddAddresses(HostEntryInBuffer(LookupBuffer()), c.dnsResultList);
    c.dnsResult = c.dnsResultList.Count() > 0 ? c.dnsResultList.Strings(0) : std::string();
  }
  TriggerDnsLookupDone(err);
}

char* TCustomWSocket::LookupBuffer() {
  TColdState& c = Cold();
  if (!c.lookupBuffer) c.lookupBuffer = std::make_unique<char[]>(LookupBufferSize);  // zeroed
  return c.lookupBuffer.get();
}

void TCustomWSocket::ReverseDnsLookup(const std::string& hostAddr) {
  TColdState& c = Cold();
  if (!BeginLookup(!hostAddr.empty(), "Reverse DNS Lookup: Invalid host name.")) return;
  const std::uint32_t a = WSocket_inet_addr(hostAddr);
  if (Handle() == 0) {
    RaiseException("Reverse DNS Lookup: Window not assigned");
    return;
  }
  c.lookupHandle = WSocket_WSAAsyncGetHostByAddr(Handle(), msgReverseLookupDone_,
                                                 reinterpret_cast<const char*>(&a), sizeof(a),
                                                 AF_INET, LookupBuffer(), LookupBufferSize);
  if (c.lookupHandle == 0)
    RaiseException(hostAddr + ": can't start reverse DNS lookup - " +
                   SocketErrorText(WSocket_WSAGetLastError()));
}

void TCustomWSocket::HandleReverseLookupDone(TMessage& msg) {
  TColdState& c = Cold();
  if (static_cast<HANDLE>(msg.WParam) != c.lookupHandle) return;
  c.lookupHandle = 0;
  const WORD err = WSAGetAsyncError(msg.LParam);
  if (err == 0) {
    const HOSTENT* entry = HostEntryInBuffer(LookupBuffer());
    AddNames(entry, c.dnsResultList);
    c.dnsResult = entry && entry->h_name ? entry->h_name : "";
  }
  TriggerDnsLookupDone(err);
}

void TCustomWSocket::ReverseDnsLookupSync(const std::string& hostAddr) {
  TColdState& c = Cold();
  const bool valid = !hostAddr.empty() && hostAddr.size() <= 256;
  if (!BeginLookup(valid, "Reverse DNS Lookup: Invalid host name.")) return;
  char buf[257] = {};
  std::memcpy(buf, hostAddr.data(), hostAddr.size());
  const std::uint32_t a = WSocket_inet_addr(std::string(buf));
  const HOSTENT* entry = WSocket_gethostbyaddr(reinterpret_cast<const char*>(&a), sizeof(a), AF_INET);
  if (entry == nullptr) {
    TriggerDnsLookupDone(static_cast<WORD>(WSocket_WSAGetLastError()));
    return;
  }
  AddNames(entry, c.dnsResultList);
  c.dnsResult = entry->h_name ? entry->h_name : "";
  TriggerDnsLookupDone(0);
}

void TCustomWSocket::CancelDnsLookup() {
  if (!cold_ || cold_->lookupHandle == 0) return;
  HANDLE& lookup = cold_->lookupHandle;
  if (WSocket_WSACancelAsyncRequest(lookup) != 0) {
    lookup = 0;
    SocketError("WSACancelAsyncRequest");
    return;
  }
  lookup = 0;
  if (!HasState(csDestroying)) TriggerDnsLookupDone(WSAEINTR);
}

void TCustomWSocket::TriggerDnsLookupDone(WORD errCode) {
  if (OnDnsLookupDone) OnDnsLookupDone(this, errCode);
}

// ---- peer and local names -----------------------------------------------------------

bool TCustomWSocket::PeerAddress(SOCKADDR_STORAGE& a, const char* label) {
  if (state_ != wsConnected) return false;
  int len = sizeof(a);
  if (WSocket_getpeername(hSocket_, reinterpret_cast<SOCKADDR*>(&a), &len) == 0) return true;
  SocketError(label);
  return false;
}

std::string TCustomWSocket::GetPeerAddr() {
  SOCKADDR_STORAGE a{};
  if (!PeerAddress(a, "GetPeerName")) return "error";
  return AddressText(a);
}

std::string TCustomWSocket::GetPeerPort() {
  SOCKADDR_STORAGE a{};
  if (!PeerAddress(a, "GetPeerPort")) return "error";
  return PortText(reinterpret_cast<const SOCKADDR_IN&>(a));  // the same place in both families
}

std::string TCustomWSocket::AddressText(const SOCKADDR_STORAGE& a) const {
  if (a.ss_family == AF_INET) return AddrText(reinterpret_cast<const SOCKADDR_IN&>(a));
  return SockAddrText(a);
}

std::string TCustomWSocket::AddrText(const SOCKADDR_IN& a) {
  return DottedText(reinterpret_cast<const char*>(&a.sin_addr));
}

std::string TCustomWSocket::PortText(const SOCKADDR_IN& a) {
  return std::to_string(WSocket_ntohs(a.sin_port));
}

int TCustomWSocket::GetPeerName(SOCKADDR_IN& name, int nameLen) {
  if (state_ != wsConnected) return -1;
  return WSocket_getpeername(hSocket_, reinterpret_cast<SOCKADDR*>(&name), &nameLen);
}

int TCustomWSocket::GetSockName(SOCKADDR_IN& name, int& nameLen) {
  return WSocket_getsockname(hSocket_, reinterpret_cast<SOCKADDR*>(&name), &nameLen);
}

}  // namespace nuv
