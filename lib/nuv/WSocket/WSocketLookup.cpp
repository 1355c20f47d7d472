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

// The official name first, then the aliases.
void AddNames(const HOSTENT* entry, TStrings& list) {
  if (entry == nullptr) return;
  list.Add(entry->h_name ? entry->h_name : "");
  if (entry->h_aliases == nullptr) return;
  for (char** p = entry->h_aliases; *p != nullptr; ++p) list.Add(*p);
}

}  // namespace

bool TCustomWSocket::BeginLookup(bool nameValid, const char* invalid) {
  if (!nameValid) {
    RaiseException(invalid);
    TriggerDnsLookupDone(WSAEINVAL);
    return false;
  }
  if (lookupHandle_ != 0) {
    // Replaced silently. The handle goes too: kept, it would make the next
    // CancelDnsLookup (Abort, the destructor) report a lookup that no longer exists.
    WSocket_WSACancelAsyncRequest(lookupHandle_);
    lookupHandle_ = 0;
  }
  dnsResult_.clear();
  dnsResultList_->Clear();
  return true;
}

void TCustomWSocket::DnsLookup(const std::string& hostName) {
  if (!BeginLookup(!hostName.empty(), "DNS lookup: invalid host name.")) return;
  if (IsDottedQuad(hostName)) {
    const std::uint32_t a = WSocket_inet_addr(hostName);
    if (a != INADDR_NONE) {
      dnsResult_ = DottedText(reinterpret_cast<const char*>(&a));
      dnsResultList_->Add(dnsResult_);
      TriggerDnsLookupDone(0);
      return;
    }
  }
  if (Handle() == 0) {
    RaiseException("DnsLookup: Window not assigned");
    return;
  }
  earlyLookupDone_ = false;
  lookupHandle_ = WSocket_WSAAsyncGetHostByName(Handle(), msgLookupDone_, hostName.c_str(),
                                                LookupBuffer(), LookupBufferSize);
  if (lookupHandle_ == 0) {
    RaiseException(hostName + ": can't start DNS lookup - " +
                   SocketErrorText(WSocket_WSAGetLastError()));
    return;
  }
  if (earlyLookupDone_) {
    earlyLookupDone_ = false;
    TMessage early = earlyLookupMsg_;
    HandleLookupDone(early);
  }
}

void TCustomWSocket::HandleLookupDone(TMessage& msg) {
  if (lookupHandle_ == 0) {
    // Completed before the start call returned its handle: replayed by DnsLookup.
    earlyLookupMsg_ = msg;
    earlyLookupDone_ = true;
    return;
  }
  if (static_cast<HANDLE>(msg.WParam) != lookupHandle_) return;
  lookupHandle_ = 0;
  const WORD err = WSAGetAsyncError(msg.LParam);
  if (err == 0) {
    AddAddresses(HostEntryInBuffer(LookupBuffer()), *dnsResultList_);
    dnsResult_ = dnsResultList_->Count() > 0 ? dnsResultList_->Strings(0) : std::string();
  }
  TriggerDnsLookupDone(err);
}

char* TCustomWSocket::LookupBuffer() {
  if (!lookupBuffer_) lookupBuffer_ = std::make_unique<char[]>(LookupBufferSize);  // zeroed
  return lookupBuffer_.get();
}

void TCustomWSocket::ReverseDnsLookup(const std::string& hostAddr) {
  if (!BeginLookup(!hostAddr.empty(), "Reverse DNS Lookup: Invalid host name.")) return;
  const std::uint32_t a = WSocket_inet_addr(hostAddr);
  if (Handle() == 0) {
    RaiseException("Reverse DNS Lookup: Window not assigned");
    return;
  }
  lookupHandle_ = WSocket_WSAAsyncGetHostByAddr(Handle(), msgReverseLookupDone_,
                                                reinterpret_cast<const char*>(&a), sizeof(a),
                                                AF_INET, LookupBuffer(), LookupBufferSize);
  if (lookupHandle_ == 0)
    RaiseException(hostAddr + ": can't start reverse DNS lookup - " +
                   SocketErrorText(WSocket_WSAGetLastError()));
}

void TCustomWSocket::HandleReverseLookupDone(TMessage& msg) {
  if (static_cast<HANDLE>(msg.WParam) != lookupHandle_) return;
  lookupHandle_ = 0;
  const WORD err = WSAGetAsyncError(msg.LParam);
  if (err == 0) {
    const HOSTENT* entry = HostEntryInBuffer(LookupBuffer());
    AddNames(entry, *dnsResultList_);
    dnsResult_ = entry && entry->h_name ? entry->h_name : "";
  }
  TriggerDnsLookupDone(err);
}

void TCustomWSocket::ReverseDnsLookupSync(const std::string& hostAddr) {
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
  AddNames(entry, *dnsResultList_);
  dnsResult_ = entry->h_name ? entry->h_name : "";
  TriggerDnsLookupDone(0);
}

void TCustomWSocket::CancelDnsLookup() {
  if (lookupHandle_ == 0) return;
  if (WSocket_WSACancelAsyncRequest(lookupHandle_) != 0) {
    lookupHandle_ = 0;
    SocketError("WSACancelAsyncRequest");
    return;
  }
  lookupHandle_ = 0;
  if (!HasState(csDestroying)) TriggerDnsLookupDone(WSAEINTR);
}

void TCustomWSocket::TriggerDnsLookupDone(WORD errCode) {
  if (OnDnsLookupDone) OnDnsLookupDone(this, errCode);
}

// ---- peer and local names -----------------------------------------------------------

bool TCustomWSocket::PeerAddress(SOCKADDR_IN& a, const char* label) {
  if (state_ != wsConnected) return false;
  int len = sizeof(a);
  if (WSocket_getpeername(hSocket_, reinterpret_cast<SOCKADDR*>(&a), &len) == 0) return true;
  SocketError(label);
  return false;
}

std::string TCustomWSocket::GetPeerAddr() {
  SOCKADDR_IN a{};
  if (!PeerAddress(a, "GetPeerName")) return "error";
  return DottedText(reinterpret_cast<const char*>(&a.sin_addr));
}

std::string TCustomWSocket::GetPeerPort() {
  SOCKADDR_IN a{};
  if (!PeerAddress(a, "GetPeerPort")) return "error";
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
