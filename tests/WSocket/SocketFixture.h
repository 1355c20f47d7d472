// Shared pieces of the socket tests: pumping the thread's queue with a deadline, an event
// recorder, a loopback listener that adopts each connection into a socket of its own, a
// connected pair, plain POSIX peers, and hooks in the binding's entry-point table that
// record the exact calls (and can make chosen ones fail).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/platform/messages/Messages.h>

namespace nuv::test {

// Exposes the protected operations the tests drive directly.
class TTestSocket : public TCustomWSocket {
 public:
  using TCustomWSocket::TCustomWSocket;
  // The close of a socket being destroyed still changes its state; a test's event log
  // declared after the socket is gone by then.
  ~TTestSocket() override { OnChangeState = nullptr; }
  using TCustomWSocket::ApplyLinger;
  using TCustomWSocket::closeInvoked_;
  using TCustomWSocket::HandleAsyncSelect;
  using TCustomWSocket::SocketError;
  using TCustomWSocket::TryToSend;
};

// Dispatches the calling thread's messages until cond() holds or ms have passed.
template <class F>
bool PumpUntil(F cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessage(&msg);
      if (cond()) return true;
    }
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pollfd p{GetThreadEpollFd(), POLLIN, 0};
    poll(&p, 1, 5);
  }
}

inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// The message of the ESocketException f raises; empty when it raises none.
inline std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESocketException& e) {
    return e.what();
  }
  return "";
}

// Sets Addr 127.0.0.1 and the port, and connects.
inline void ConnectTo(TCustomWSocket& s, const std::string& port) {
  s.SetAddr("127.0.0.1");
  s.SetPort(port);
  s.Connect();
}

// A datagram descriptor bound to every address and an ephemeral port (broadcasts and
// multicast groups reach it), and one datagram received within ms: its size or -1.
inline int PosixUdpAny(int* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline ssize_t RecvWithin(int fd, int ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  char buf[4096];
  return ::recv(fd, buf, sizeof(buf), 0);
}

inline const char* StateName(TSocketState s) {
  static const char* const names[] = {"Invalid", "Opened",    "Bound",     "Connecting", "SocksConnected",
                                      "Connected", "Accepting", "Listening", "Closed"};
  return names[s];
}

// Appends one text per event of s to log: "Closed>Opened", "connected(0)", "data(0)",
// "sent(0)", "senddata(1460)", "closed(0)", "available(0)", "dns(0)", "error".
inline void Watch(TCustomWSocket& s, std::vector<std::string>& log) {
  auto* l = &log;
  s.OnChangeState = [l](TObject*, TSocketState o, TSocketState n) {
    l->push_back(std::string(StateName(o)) + ">" + StateName(n));
  };
  s.OnSessionConnected = [l](TObject*, WORD e) { l->push_back("connected(" + std::to_string(e) + ")"); };
  s.OnSessionClosed = [l](TObject*, WORD e) { l->push_back("closed(" + std::to_string(e) + ")"); };
  s.OnSessionAvailable = [l](TObject*, WORD e) { l->push_back("available(" + std::to_string(e) + ")"); };
  s.OnDataSent = [l](TObject*, WORD e) { l->push_back("sent(" + std::to_string(e) + ")"); };
  s.OnSendData = [l](TObject*, int n) { l->push_back("senddata(" + std::to_string(n) + ")"); };
  s.OnDnsLookupDone = [l](TObject*, WORD e) { l->push_back("dns(" + std::to_string(e) + ")"); };
  s.OnError = [l](TObject*) { l->push_back("error"); };
}

// Reads everything waiting, each time data is announced, into *into.
inline void ReadAllInto(TCustomWSocket& s, std::string* into) {
  auto* sock = &s;
  s.OnDataAvailable = [sock, into](TObject*, WORD) {
    char buf[65536];
    int n;
    while ((n = sock->Receive(buf, sizeof(buf))) > 0) into->append(buf, static_cast<std::size_t>(n));
  };
}

// A listening socket on 127.0.0.1 and an ephemeral port; each connection it accepts is
// adopted by a new socket, after onAccept has configured it.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(const std::string& proto = "tcp") {
    listener = std::make_unique<TTestSocket>(nullptr);
    listener->SetAddr("127.0.0.1");
    listener->SetPort("0");
    listener->SetProto(proto);
    listener->OnSessionAvailable = [this](TObject*, WORD) {
      const SOCKET h = listener->Accept();
      auto s = std::make_unique<TTestSocket>(nullptr);
      if (onAccept) onAccept(*s);
      s->Dup(h);
      accepted.push_back(std::move(s));
    };
    listener->Listen();
  }
  std::string Port() { return listener->GetXPort(); }

  std::unique_ptr<TTestSocket> listener;
  std::vector<std::unique_ptr<TTestSocket>> accepted;
  std::function<void(TTestSocket&)> onAccept;
};

// A client connected to a server-side socket, both pumped to wsConnected. Configure the
// client in clientSetup (before Connect) and the server side in server.onAccept.
struct TConnectedPair {
  explicit TConnectedPair(std::function<void(TTestSocket&)> clientSetup = {},
                          std::function<void(TTestSocket&)> serverSetup = {}) {
    server.onAccept = std::move(serverSetup);
    client = std::make_unique<TTestSocket>(nullptr);
    client->SetAddr("127.0.0.1");
    client->SetPort(server.Port());
    if (clientSetup) clientSetup(*client);
    client->Connect();
    ok = PumpUntil([&] { return client->State() == wsConnected && !server.accepted.empty(); });
  }
  TTestSocket& Peer() { return *server.accepted.front(); }

  TLoopbackServer server;
  std::unique_ptr<TTestSocket> client;
  bool ok = false;
};

// ---- plain POSIX peers -------------------------------------------------------------------

inline int PosixListen(int* port, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (type == SOCK_STREAM) ::listen(fd, 16);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits at most ms for one connection on a listening descriptor.
inline int PosixAccept(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return ::accept(fd, nullptr, nullptr);
}

inline int PosixConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port number that nothing listens on (bound and released at once).
inline int UnusedPort() {
  int port = 0;
  ::close(PosixListen(&port, SOCK_STREAM));
  return port;
}

// ---- hooks in the entry-point table ------------------------------------------------------

inline std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

// (prefix of a recorded call, Winsock error it fails with).
inline std::vector<std::pair<std::string, int>>& Faults() {
  static std::vector<std::pair<std::string, int>> faults;
  return faults;
}

inline std::string Hex(const void* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02X", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

inline bool Record(const std::string& call) {
  Calls().push_back(call);
  for (const auto& f : Faults()) {
    if (call.rfind(f.first, 0) == 0) {
      winsock::WSASetLastError(f.second);
      return true;
    }
  }
  return false;
}

inline int Count(const std::string& prefix) {
  int n = 0;
  for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

inline std::string SockOpt(int level, int name, const std::string& hex = "") {
  return "setsockopt(" + std::to_string(level) + "," + std::to_string(name) + "," + hex;
}

namespace hooks {
inline int setsockopt(SOCKET s, int level, int name, const char* v, int len) {
  if (Record(SockOpt(level, name, Hex(v, len)) + ")")) return SOCKET_ERROR;
  return winsock::setsockopt(s, level, name, v, len);
}
inline int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen,
                    DWORD* ret, void* ov, void* cr) {
  char c[16];
  std::snprintf(c, sizeof(c), "%08X", code);
  if (Record(std::string("WSAIoctl(") + c + "," + Hex(in, static_cast<int>(inLen)) + ")"))
    return SOCKET_ERROR;
  return winsock::WSAIoctl(s, code, in, inLen, out, outLen, ret, ov, cr);
}
inline int listen(SOCKET s, int backlog) {
  if (Record("listen(" + std::to_string(backlog) + ")")) return SOCKET_ERROR;
  return winsock::listen(s, backlog);
}
inline SOCKET socket(int af, int type, int proto) {
  if (Record("socket(" + std::to_string(af) + "," + std::to_string(type) + "," +
             std::to_string(proto) + ")"))
    return INVALID_SOCKET;
  return winsock::socket(af, type, proto);
}
inline int bind(SOCKET s, const SOCKADDR* a, int len) {
  if (Record("bind")) return SOCKET_ERROR;
  return winsock::bind(s, a, len);
}
inline int connect(SOCKET s, const SOCKADDR* a, int len) {
  if (Record("connect")) return SOCKET_ERROR;
  return winsock::connect(s, a, len);
}
inline int send(SOCKET s, const char* b, int len, int flags) {
  if (Record("send(" + std::to_string(len) + "," + std::to_string(flags) + ")")) return SOCKET_ERROR;
  return winsock::send(s, b, len, flags);
}
// "WSASend(1460+1460+80)": the lengths of the blocks handed over in one call.
inline int WSASend(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, void* ov, void* cr) {
  std::string lens;
  for (DWORD i = 0; i < n; ++i) lens += (i > 0 ? "+" : "") + std::to_string(b[i].len);
  if (Record("WSASend(" + lens + ")")) return SOCKET_ERROR;
  return winsock::WSASend(s, b, n, sent, flags, ov, cr);
}
inline int recv(SOCKET s, char* b, int len, int flags) {
  if (Record("recv(" + std::to_string(len) + ")")) return SOCKET_ERROR;
  return winsock::recv(s, b, len, flags);
}
}  // namespace hooks

// Puts the recording functions into the table for its lifetime. Winsock is loaded and
// started first, since a hooked entry does not load anything.
class TWinsockHooks {
 public:
  TWinsockHooks() {
    LoadWinsock("");
    Calls().clear();
    Faults().clear();
    auto& e = WinsockEntryPoints();
    e.setsockopt = &hooks::setsockopt;
    e.WSAIoctl = &hooks::WSAIoctl;
    e.listen = &hooks::listen;
    e.socket = &hooks::socket;
    e.bind = &hooks::bind;
    e.connect = &hooks::connect;
    e.send = &hooks::send;
    e.WSASend = &hooks::WSASend;
    e.recv = &hooks::recv;
  }
  ~TWinsockHooks() {
    auto& e = WinsockEntryPoints();
    e.setsockopt = nullptr;
    e.WSAIoctl = nullptr;
    e.listen = nullptr;
    e.socket = nullptr;
    e.bind = nullptr;
    e.connect = nullptr;
    e.send = nullptr;
    e.WSASend = nullptr;
    e.recv = nullptr;
    Calls().clear();
    Faults().clear();
  }
  TWinsockHooks(const TWinsockHooks&) = delete;
  TWinsockHooks& operator=(const TWinsockHooks&) = delete;
};

}  // namespace nuv::test
