// TCustomWSocket: opening a handle and putting it to work. None of these wait for the
// network; completion arrives as notifications (see WSocketEvents.cpp).
#include <cctype>

#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocket/WSocketResolve.h>

namespace nuv {

namespace {

int SetIntOption(SOCKET s, int level, int option, int value) {
  return WSocket_setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof(value));
}

bool StartsWithRaw(const std::string& proto) {
  if (proto.size() < 4) return false;
  return std::tolower(static_cast<unsigned char>(proto[0])) == 'r' &&
         std::tolower(static_cast<unsigned char>(proto[1])) == 'a' &&
         std::tolower(static_cast<unsigned char>(proto[2])) == 'w' && proto[3] == '_';
}

}  // namespace

void TCustomWSocket::ResolveRemotePort() {
  if (portResolved_) return;
  portNum_ = ResolvePort(Port(), Proto()) & 0xFFFF;  // 70000 is port 4464
  sin_.sin_port = WSocket_htons(static_cast<WORD>(portNum_));
  portResolved_ = true;
}

void TCustomWSocket::ResolveRemoteAddr() {
  if (addrResolved_) return;
  if (SocketFamily() == sfIPv4)
    sin_.sin_addr.s_addr = ResolveHost(Addr());
  else
    ResolveAddrCandidates(Addr());
  addrResolved_ = true;
}

void TCustomWSocket::Connect() {
  if (hSocket_ != INVALID_SOCKET && state_ != wsClosed) {
    RaiseException("Connect: Socket already in use");
    return;
  }
  if (!portAssigned_) {
    RaiseException("Connect: No Port Specified");
    return;
  }
  if (!addrAssigned_) {
    RaiseException("Connect: No IP Address Specified");
    return;
  }
  if (!protoAssigned_) {
    RaiseException("Connect: No Protocol Specified");
    return;
  }

  try {
    if (!protoResolved_) {
      protoNumber_ = ResolveProto(Proto());
      if (protoNumber_ == IPPROTO_TCP)
        socketType_ = SOCK_STREAM;
      else if (protoNumber_ == IPPROTO_UDP)
        socketType_ = SOCK_DGRAM;
      else
        socketType_ = SOCK_RAW;
      protoResolved_ = true;
    }
    ResolveRemotePort();
    if (!localPortResolved_) {
      localPortNum_ = ResolvePort(LocalPort(), Proto()) & 0xFFFF;
      localPortResolved_ = true;
    }
    ResolveRemoteAddr();
  } catch (Exception& e) {
    RaiseException("connect: " + e.Message());
    return;
  }

  DeleteBufferedData();
  OpenAndConnect(false);
}

bool TCustomWSocket::OpenAndConnect(bool nextAddress) {
  ClearEndOfData();
  hSocket_ = WSocket_socket(addrFamily_, socketType_, protoNumber_);
  // A system without IPv6 refuses the family: the next address may be an IPv4 one.
  while (hSocket_ == INVALID_SOCKET && cold_ && cold_->inet6 &&
         !cold_->inet6->nextAddrs.empty() && WSocket_WSAGetLastError() == WSAEAFNOSUPPORT) {
    UseAddress(cold_->inet6->nextAddrs.front());
    cold_->inet6->nextAddrs.erase(cold_->inet6->nextAddrs.begin());
    hSocket_ = WSocket_socket(addrFamily_, socketType_, protoNumber_);
  }
  if (hSocket_ == INVALID_SOCKET) {
    SocketError("Connect (socket)");
    return false;
  }
  if (!ReadBufferSizes()) return false;

  if (!nextAddress) {
    ChangeState(wsOpened);
    if (state_ != wsOpened) {
      WSocket_WSASetLastError(WSAEINVAL);
      SocketError("Connect (Invalid operation in OnChangeState)");
      return false;
    }
  }

  if (socketType_ == SOCK_DGRAM) {
    BindSocket();  // a datagram socket needs its local end before it sends
    if (MultiCast() && addrFamily_ == AF_INET6) {
      if (!ApplyMultiCastSendInet6()) return false;
    } else if (MultiCast()) {
      if (MultiCastIpTTL() != 1 &&
          SetIntOption(hSocket_, IPPROTO_IP, IP_MULTICAST_TTL, MultiCastIpTTL()) != 0) {
        SocketError("setsockopt(IP_MULTICAST_TTL)");
        return false;
      }
      if (LocalAddr() != "0.0.0.0") {
        IN_ADDR itf{};
        itf.s_addr = ResolveHost(LocalAddr());
        if (WSocket_setsockopt(hSocket_, IPPROTO_IP, IP_MULTICAST_IF,
                               reinterpret_cast<const char*>(&itf), sizeof(itf)) != 0) {
          SocketError("setsockopt(IP_MULTICAST_IF)");
          return false;
        }
      }
    }
    if (sin_.sin_addr.s_addr == INADDR_NONE &&
        SetIntOption(hSocket_, SOL_SOCKET, SO_BROADCAST, 1) != 0) {
      SocketError("setsockopt(SO_BROADCAST)");
      return false;
    }
  } else {
    if (SetIntOption(hSocket_, SOL_SOCKET, SO_REUSEADDR, -1) != 0) {
      SocketError("setsockopt(SO_REUSEADDR)");
      return false;
    }
    if (componentOptions_.Contains(wsoTcpNoDelay) && !ApplyTcpNoDelay()) return false;
    ApplyLinger();
    ApplyKeepAlive();
    if (localPortNum_ != 0 || LocalAddr() != "0.0.0.0") BindSocket();
  }

  selectEvent_ = ConnectEventMask;
  if (WSocket_WSAAsyncSelect(hSocket_, Handle(), msgAsyncSelect_, selectEvent_) != 0) {
    SocketError("WSAAsyncSelect");
    return false;
  }

  if (socketType_ == SOCK_DGRAM) {
    ChangeState(wsConnected);
    NotifySessionConnected(0);
    return true;
  }

  if (LogOptionEnabled(loWsockInfo)) {
    std::string where;
    if (addrFamily_ == AF_INET6) {
      where = "[" + SockAddrText(Sin6()) + "]";
    } else {
      const char* dotted = WSocket_inet_ntoa(sin_.sin_addr);
      where = dotted ? dotted : "";
    }
    WriteDebugLog(loWsockInfo, "TWSocket will connect to " + where + ":" +
                                   std::to_string(WSocket_ntohs(sin_.sin_port)));
  }
  int len = 0;
  const SOCKADDR* to = AddressInUse(len);
  if (WSocket_connect(hSocket_, to, len) == 0) {
    ChangeState(wsConnecting);
    return true;
  }
  const int err = WSocket_WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    ChangeState(wsConnecting);
    return true;
  }
  lastError_ = err;
  SocketError("Connect");
  return false;
}

void TCustomWSocket::BindSocket() {
  SOCKADDR_STORAGE local{};
  int len;
  if (addrFamily_ == AF_INET6) {
    len = LocalAddressInet6(local);
  } else {
    auto& a = reinterpret_cast<SOCKADDR_IN&>(local);
    a.sin_family = AF_INET;
    a.sin_port = WSocket_htons(static_cast<WORD>(localPortNum_));
    a.sin_addr.s_addr = ResolveHost(LocalAddr());
    len = sizeof(a);
  }
  if (WSocket_bind(hSocket_, reinterpret_cast<const SOCKADDR*>(&local), len) != 0) {
    RaiseException("Bind socket failed - " + SocketErrorText(WSocket_WSAGetLastError()));
    return;
  }
  len = sizeof(local);
  if (WSocket_getsockname(hSocket_, reinterpret_cast<SOCKADDR*>(&local), &len) != 0) {
    RaiseException("Winsock get socket name failed - " + SocketErrorText(WSocket_WSAGetLastError()));
    return;
  }
  // sin_port and sin6_port have the same place.
  localPortNum_ = WSocket_ntohs(reinterpret_cast<const SOCKADDR_IN&>(local).sin_port);
  Cold().localPort = std::to_string(localPortNum_);
}

void TCustomWSocket::Listen() {
  if (!portAssigned_) {
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("listen: port not assigned");
    return;
  }
  if (!protoAssigned_) {
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("listen: protocol not assigned");
    return;
  }
  if (!addrAssigned_) {
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("listen: address not assigned");
    return;
  }

  try {
    if (!protoResolved_) {
      if (StartsWithRaw(Proto())) {
        socketType_ = SOCK_RAW;
        protoNumber_ = ResolveProto(Proto().substr(4, 10));
      } else {
        protoNumber_ = ResolveProto(Proto());
        socketType_ = protoNumber_ == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
      }
      protoResolved_ = true;
    }
    ResolveRemotePort();
    ResolveRemoteAddr();
  } catch (Exception& e) {
    RaiseException("listen: " + e.Message());
    return;
  }

  DeleteBufferedData();
  ClearEndOfData();
  hSocket_ = WSocket_socket(addrFamily_, socketType_, protoNumber_);
  if (hSocket_ == INVALID_SOCKET) {
    SocketError("socket");
    return;
  }
  const SOCKET socket = hSocket_;
  // Until bind succeeds the state is still wsClosed, where Close would leave the new
  // handle open; these failures drop it themselves.
  auto dropUnboundHandle = [this] {
    if (hSocket_ != INVALID_SOCKET && state_ == wsClosed) {
      WSocket_closesocket(hSocket_);
      hSocket_ = INVALID_SOCKET;
    }
    Close();
  };
  if (socketType_ == SOCK_DGRAM && ReuseAddr() &&
      SetIntOption(hSocket_, SOL_SOCKET, SO_REUSEADDR, -1) != 0) {
    SocketError("setsockopt(SO_REUSEADDR)");
    dropUnboundHandle();
    return;
  }
  // On "::" sfAny takes IPv4 connections too; sfIPv6 does not, whatever the system's default.
  if (addrFamily_ == AF_INET6 &&
      SetIntOption(hSocket_, IPPROTO_IPV6, IPV6_V6ONLY, SocketFamily() == sfIPv6 ? 1 : 0) != 0) {
    SocketError("setsockopt(IPV6_V6ONLY)");
    dropUnboundHandle();
    return;
  }
  int len = 0;
  const SOCKADDR* local = AddressInUse(len);
  if (WSocket_bind(hSocket_, local, len) != 0) {
    SocketError("Bind");
    dropUnboundHandle();
    return;
  }
  ChangeState(wsBound);

  if (socketType_ == SOCK_STREAM) {
    if (WSocket_listen(hSocket_, ListenBacklog()) != 0) {
      SocketError("Listen");
      return;
    }
    ChangeState(wsListening);
  } else if (socketType_ == SOCK_DGRAM) {
    if (MultiCast() && addrFamily_ == AF_INET6) {
      if (!ChangeMembership(MultiCastAddrStr(), true)) return;
    } else if (MultiCast()) {
      IP_MREQ mreq{};
      mreq.imr_multiaddr.s_addr = WSocket_inet_addr(MultiCastAddrStr());
      mreq.imr_interface.s_addr = ResolveHost(Addr());
      if (WSocket_setsockopt(hSocket_, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                             reinterpret_cast<const char*>(&mreq), sizeof(mreq)) != 0) {
        SocketError("setsockopt(IP_ADD_MEMBERSHIP)");
        return;
      }
    }
    ChangeState(wsListening);
    ChangeState(wsConnected);
    NotifySessionConnected(0);
  } else if (socketType_ == SOCK_RAW) {
    if (componentOptions_.Contains(wsoSIO_RCVALL)) {
      DWORD in = RCVALL_ON;
      DWORD out = 0;
      DWORD returned = 0;
      if (WSocket_WSAIoctl(hSocket_, SIO_RCVALL, &in, sizeof(in), &out, sizeof(out), &returned,
                           nullptr, nullptr) == SOCKET_ERROR) {
        SocketError("WSAIoctl(SIO_RCVALL)");
        Close();
        return;
      }
    }
    ChangeState(wsListening);
    ChangeState(wsConnected);
    NotifySessionConnected(0);
  } else {
    SocketError("Listen: unexpected protocol.");
    return;
  }

  if (hSocket_ != socket) return;  // a handler above closed or replaced the socket
  selectEvent_ = socketType_ == SOCK_STREAM ? ListenEventMask : DatagramListenEventMask;
  if (WSocket_WSAAsyncSelect(hSocket_, Handle(), msgAsyncSelect_, selectEvent_) != 0)
    SocketError("WSAASyncSelect");
}

SOCKET TCustomWSocket::Accept() {
  if (state_ != wsListening) {
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("not a listening socket");
    return INVALID_SOCKET;
  }
  SOCKET r;
  if (addrFamily_ == AF_INET6) {
    r = AcceptInet6();
  } else {
    int len = sizeof(sin_);
    r = WSocket_accept(hSocket_, reinterpret_cast<SOCKADDR*>(&sin_), &len);
  }
  Cold().acceptedHSocket = r;
  if (r != INVALID_SOCKET) return r;
  SocketError("Accept");
  return INVALID_SOCKET;
}

}  // namespace nuv
