// TCustomWSocket: the IPv6 side. A socket whose SocketFamily is not sfIPv4 resolves Addr
// with getaddrinfo, keeps the addresses it has still to try, and works on an IPv6 address
// kept in its Inet6 block; an IPv4 socket never comes here.
#include <nuv/WSocket/CustomWSocket.h>

#include <cstring>

#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocket/WSocketResolve.h>

namespace nuv {

namespace {

int ResolverFamily(TSocketFamily f) { return f == sfIPv6 ? AF_INET6 : AF_UNSPEC; }

int SetIntOption(SOCKET s, int level, int option, int value) {
  return WSocket_setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

TCustomWSocket::TInet6State& TCustomWSocket::Inet6() {
  TColdState& c = Cold();
  if (!c.inet6) c.inet6 = std::make_unique<TInet6State>();
  return *c.inet6;
}

const SOCKADDR_IN6& TCustomWSocket::Sin6() const {
  static const SOCKADDR_IN6 none{};
  return cold_ && cold_->inet6 ? cold_->inet6->sin6 : none;
}

void TCustomWSocket::ResolveAddrCandidates(const std::string& host) {
  std::vector<SOCKADDR_STORAGE> addrs = ResolveHostAddrs(host, ResolverFamily(SocketFamily()));
  TInet6State& v6 = Inet6();
  UseAddress(addrs.front());
  v6.nextAddrs.assign(addrs.begin() + 1, addrs.end());
}

void TCustomWSocket::UseAddress(const SOCKADDR_STORAGE& a) {
  if (a.ss_family == AF_INET6) {
    addrFamily_ = AF_INET6;
    Inet6().sin6 = reinterpret_cast<const SOCKADDR_IN6&>(a);
  } else {
    addrFamily_ = AF_INET;
    sin_.sin_addr = reinterpret_cast<const SOCKADDR_IN&>(a).sin_addr;
  }
}

const SOCKADDR* TCustomWSocket::AddressInUse(int& len) {
  if (addrFamily_ != AF_INET6) {
    len = sizeof(sin_);
    return reinterpret_cast<const SOCKADDR*>(&sin_);
  }
  SOCKADDR_IN6& a = Inet6().sin6;
  a.sin6_port = sin_.sin_port;  // the port is resolved into Sin for both families
  len = sizeof(a);
  return reinterpret_cast<const SOCKADDR*>(&a);
}

bool TCustomWSocket::ConnectNextAddress() {
  if (!cold_ || !cold_->inet6 || cold_->inet6->nextAddrs.empty() || socketType_ != SOCK_STREAM ||
      state_ != wsConnecting)
    return false;
  std::vector<SOCKADDR_STORAGE>& next = cold_->inet6->nextAddrs;
  if (LogOptionEnabled(loWsockInfo))
    WriteDebugLog(loWsockInfo, ObjectIdentity() + " TWSocket tries the next address of " + Addr());
  const SOCKET failed = hSocket_;
  hSocket_ = INVALID_SOCKET;  // what is still queued for it is stale now
  WSocket_closesocket(failed);
  UseAddress(next.front());
  next.erase(next.begin());
  OpenAndConnect(true);
  return true;
}

int TCustomWSocket::LocalAddressInet6(SOCKADDR_STORAGE& local) {
  auto& a = reinterpret_cast<SOCKADDR_IN6&>(local);
  // The default LocalAddr, every IPv4 address, stands for every address of the family.
  if (LocalAddr() != "0.0.0.0") local = ResolveHostAddrs(LocalAddr(), AF_INET6).front();
  a.sin6_family = AF_INET6;
  a.sin6_port = WSocket_htons(static_cast<WORD>(localPortNum_));
  return sizeof(a);
}

bool TCustomWSocket::ApplyMultiCastSendInet6() {
  if (MultiCastIpTTL() != 1 &&
      SetIntOption(hSocket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, MultiCastIpTTL()) != 0) {
    SocketError("setsockopt(IPV6_MULTICAST_HOPS)");
    return false;
  }
  const int itf = static_cast<int>(MultiCastIfIndex());
  if (itf != 0 && SetIntOption(hSocket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, itf) != 0) {
    SocketError("setsockopt(IPV6_MULTICAST_IF)");
    return false;
  }
  return true;
}

bool TCustomWSocket::MultiCastJoin(const std::string& group) {
  return ChangeMembership(group, true);
}

bool TCustomWSocket::MultiCastLeave(const std::string& group) {
  return ChangeMembership(group, false);
}

bool TCustomWSocket::ChangeMembership(const std::string& group, bool join) {
  const bool v6 = addrFamily_ == AF_INET6;
  static const char* const kLabels[2][2] = {
      {"setsockopt(IP_DROP_MEMBERSHIP)", "setsockopt(IP_ADD_MEMBERSHIP)"},
      {"setsockopt(IPV6_LEAVE_GROUP)", "setsockopt(IPV6_JOIN_GROUP)"}};
  const char* label = kLabels[v6 ? 1 : 0][join ? 1 : 0];
  SOCKADDR_STORAGE g{};
  if (hSocket_ == INVALID_SOCKET || socketType_ != SOCK_DGRAM ||
      !ParseAddressLiteral(group, v6 ? AF_INET6 : AF_INET, g)) {
    WSocket_WSASetLastError(hSocket_ == INVALID_SOCKET ? WSAENOTSOCK : WSAEINVAL);
    SocketError(label);
    return false;
  }
  int r;
  if (v6) {
    const auto& g6 = reinterpret_cast<const SOCKADDR_IN6&>(g);
    IPV6_MREQ m{};
    m.ipv6mr_multiaddr = g6.sin6_addr;
    m.ipv6mr_interface = MultiCastIfIndex() != 0 ? MultiCastIfIndex() : g6.sin6_scope_id;
    r = WSocket_setsockopt(hSocket_, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                           reinterpret_cast<const char*>(&m), sizeof(m));
  } else {
    IP_MREQ m{};
    m.imr_multiaddr = reinterpret_cast<const SOCKADDR_IN&>(g).sin_addr;
    m.imr_interface.s_addr = LocalAddr() == "0.0.0.0" ? INADDR_ANY : ResolveHost(LocalAddr());
    r = WSocket_setsockopt(hSocket_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                           reinterpret_cast<const char*>(&m), sizeof(m));
  }
  if (r == 0) return true;
  SocketError(label);
  return false;
}

bool TCustomWSocket::DnsLiteralInet6(const std::string& hostName) {
  SOCKADDR_STORAGE a{};
  if (!ParseAddressLiteral(hostName, ResolverFamily(SocketFamily()), a)) return false;
  TColdState& c = Cold();
  c.dnsResult = SockAddrText(a);
  c.dnsResultList.Add(c.dnsResult);
  return true;
}

HANDLE TCustomWSocket::StartAddrInfoLookup(const std::string& hostName) {
  TInet6State& v6 = Inet6();
  if (!v6.lookupBuffer) v6.lookupBuffer = std::make_unique<char[]>(AddrInfoLookupBufferSize);
  return WSocket_WSAAsyncGetAddrInfo(Handle(), msgLookupDone_, Unbracketed(hostName).c_str(),
                                     ResolverFamily(v6.family), v6.lookupBuffer.get(),
                                     AddrInfoLookupBufferSize);
}

SOCKET TCustomWSocket::AcceptInet6() {
  SOCKADDR_STORAGE a{};
  int len = sizeof(a);
  const SOCKET r = WSocket_accept(hSocket_, reinterpret_cast<SOCKADDR*>(&a), &len);
  if (r == INVALID_SOCKET) return r;
  Inet6().sin6 = reinterpret_cast<const SOCKADDR_IN6&>(a);
  // A peer of the other family on a dual-stack listener is an IPv4 peer for Sin too.
  IN_ADDR v4{};
  if (MappedIPv4(a, v4)) {
    sin_.sin_addr = v4;
    sin_.sin_port = Inet6().sin6.sin6_port;
  }
  return r;
}

}  // namespace nuv
