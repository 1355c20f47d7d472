// The Winsock stand-in's calls: start-up, errors, handles, data, options and names.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <netinet/tcp.h>

#include "platform/winsock/winsock_fixture.h"

namespace nuv::wstest {
namespace {

TEST(WinsockStartup, CallsNeedAStartupAndTheLastCleanupClosesWhatIsLeft) {
  EXPECT_EQ(ws::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), WSANOTINITIALISED);
  WSADATA d;
  EXPECT_EQ(ws::WSAStartup(MakeWord(0, 1), &d), WSAVERNOTSUPPORTED);
  EXPECT_EQ(ws::StartupCount(), 0);
  ASSERT_EQ(ws::WSAStartup(MakeWord(3, 0), &d), 0);
  EXPECT_EQ(d.wVersion, MakeWord(2, 2));  // above the highest: the highest
  ASSERT_EQ(ws::WSAStartup(MakeWord(1, 1), &d), 0);
  EXPECT_EQ(d.wVersion, MakeWord(1, 1));
  EXPECT_EQ(ws::StartedVersion(), MakeWord(1, 1));
  EXPECT_EQ(ws::StartupCount(), 2);

  const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(ws::WSACleanup(), 0);
  EXPECT_GE(ws::NativeFd(s), 0);  // still started once
  EXPECT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(ws::NativeFd(s), -1);
  EXPECT_EQ(ws::WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockErrors, LastErrorBelongsToTheThread) {
  ws::WSASetLastError(10061);
  int other = -1;
  std::thread([&] {
    other = ws::WSAGetLastError();
    ws::WSASetLastError(10054);
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ws::WSAGetLastError(), 10061);
}

TEST(WinsockErrors, ErrnoMapsToWinsockCodes) {
  const std::pair<int, int> cases[] = {
      {0, 0},
      {EINTR, WSAEINTR},
      {EBADF, WSAEBADF},
      {EACCES, WSAEACCES},
      {EPERM, WSAEACCES},
      {EFAULT, WSAEFAULT},
      {EINVAL, WSAEINVAL},
      {EMFILE, WSAEMFILE},
      {ENFILE, WSAEMFILE},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEWOULDBLOCK},
      {EALREADY, WSAEALREADY},
      {ENOTSOCK, WSAENOTSOCK},
      {EDESTADDRREQ, WSAEDESTADDRREQ},
      {EMSGSIZE, WSAEMSGSIZE},
      {EPROTOTYPE, WSAEPROTOTYPE},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
      {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {EPFNOSUPPORT, WSAEPFNOSUPPORT},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ENETRESET, WSAENETRESET},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {ENOBUFS, WSAENOBUFS},
      {ENOMEM, WSAENOBUFS},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ESHUTDOWN, WSAESHUTDOWN},
      {ETOOMANYREFS, WSAETOOMANYREFS},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ELOOP, WSAELOOP},
      {ENAMETOOLONG, WSAENAMETOOLONG},
      {EHOSTDOWN, WSAEHOSTDOWN},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {ENOTEMPTY, WSAENOTEMPTY},
      {EUSERS, WSAEUSERS},
      {EDQUOT, WSAEDQUOT},
      {ESTALE, WSAESTALE},
      {EREMOTE, WSAEREMOTE},
      {EIO, WSAEINVAL},  // no counterpart
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(ws::WsaErrorFromErrno(err), code) << err;
}

TEST(WinsockText, AddressesAndByteOrder) {
  EXPECT_EQ((ws::htons)(0x1234), 0x3412);
  EXPECT_EQ((ws::ntohs)(0x3412), 0x1234);
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"127.0.0.1", 0x0100007Fu}, {"255.255.255.255", INADDR_NONE},
      {"10.1", 0x0100000Au},  // a.b: b fills the low 24 bits
      {"0x7f.1", 0x0100007Fu},    {"", INADDR_NONE},
      {"localhost", INADDR_NONE}, {"1.2.3.256", INADDR_NONE},
  };
  for (const auto& [text, addr] : cases) EXPECT_EQ(ws::inet_addr(text), addr) << text;
  IN_ADDR a{};
  a.s_addr = 0x0A01A8C0u;
  EXPECT_STREQ(ws::inet_ntoa(a), "192.168.1.10");
}

class WinsockCalls : public WinsockTest {
 protected:
  // A connected pair of blocking stream sockets.
  void Pair(SOCKET& a, SOCKET& b) {
    SOCKADDR_IN addr{};
    const SOCKET l = BoundSocket(SOCK_STREAM, addr);
    a = ws::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ws::connect(a, Sa(addr), sizeof addr), 0);
    b = ws::accept(l, nullptr, nullptr);
    ASSERT_NE(b, INVALID_SOCKET);
    ws::closesocket(l);
  }

  // FIONREAD of s, asked again until it shows n bytes (at most 3 s).
  static DWORD CountUntil(SOCKET s, DWORD n) {
    DWORD waiting = 0;
    for (int i = 0; i < 3000 && waiting < n; ++i) {
      ws::ioctlsocket(s, FIONREAD, &waiting);
      if (waiting < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waiting;
  }

  static int Int(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  }
};

TEST_F(WinsockCalls, HandlesAreCheckedAndNotReusedAtOnce) {
  for (SOCKET bad : {SOCKET{0}, INVALID_SOCKET, SOCKET{12345}}) {
    EXPECT_EQ(ws::closesocket(bad), SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
  }
  const SOCKET first = ws::socket(AF_INET, SOCK_STREAM, 0);
  const int fd = ws::NativeFd(first);
  EXPECT_EQ(ws::closesocket(first), 0);
  EXPECT_EQ(ws::closesocket(first), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
  const SOCKET second = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::NativeFd(second), fd);  // Linux hands out the same descriptor...
  EXPECT_NE(second, first);             // ...under another handle
  char c;
  EXPECT_EQ(ws::recv(first, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
  ws::closesocket(second);
}

TEST_F(WinsockCalls, StreamDataNamesAndShutdown) {
  SOCKET a, b;
  Pair(a, b);
  EXPECT_EQ(ws::send(a, "hello", 5, 0), 5);
  EXPECT_EQ(CountUntil(b, 5), 5u);
  char buf[16];
  EXPECT_EQ(ws::recv(b, buf, sizeof buf, 0), 5);

  SOCKADDR_IN local{}, peer{};
  int len = sizeof local;
  ASSERT_EQ(ws::getsockname(a, reinterpret_cast<SOCKADDR*>(&local), &len), 0);
  len = sizeof peer;
  ASSERT_EQ(ws::getpeername(b, reinterpret_cast<SOCKADDR*>(&peer), &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(peer.sin_port, local.sin_port);
  len = 8;
  EXPECT_EQ(ws::getpeername(b, reinterpret_cast<SOCKADDR*>(&peer), &len), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);

  EXPECT_EQ(ws::shutdown(a, SD_SEND), 0);
  EXPECT_EQ(ws::recv(b, buf, sizeof buf, 0), 0);
  EXPECT_EQ(ws::send(a, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAESHUTDOWN);
  ws::closesocket(a);
  ws::closesocket(b);

  const SOCKET fresh = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::recv(fresh, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOTCONN);
  ws::closesocket(fresh);
}

TEST_F(WinsockCalls, ShortDatagramBufferFailsWithMsgSize) {
  SOCKADDR_IN addr{};
  const SOCKET r = BoundSocket(SOCK_DGRAM, addr);
  const SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(ws::sendto(s, "abcdef", 6, 0, Sa(addr), sizeof addr), 6);
  char buf[4] = {};
  SOCKADDR_IN from{};
  int fromlen = sizeof from;
  EXPECT_EQ(ws::recvfrom(r, buf, 4, 0, reinterpret_cast<SOCKADDR*>(&from), &fromlen), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(from.sin_addr.s_addr, ws::inet_addr("127.0.0.1"));
  ws::closesocket(r);
  ws::closesocket(s);
}

TEST_F(WinsockCalls, LingerRecordAndBufferSizesKeepWinsockMeaning) {
  const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  const LINGER set{1, 7};
  ASSERT_EQ(ws::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&set), 4), 0);
  ::linger l{};
  socklen_t len = sizeof l;
  ::getsockopt(ws::NativeFd(s), SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  LINGER got{};
  int glen = 4;
  ASSERT_EQ(ws::getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&got), &glen), 0);
  EXPECT_EQ(got.l_onoff, 1);
  EXPECT_EQ(got.l_linger, 7);
  EXPECT_EQ(ws::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&set), 2),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);

  int size = 65536;
  ASSERT_EQ(ws::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), 4), 0);
  int back = 0;
  glen = 4;
  ASSERT_EQ(ws::getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&back), &glen), 0);
  EXPECT_EQ(back, 65536);
  EXPECT_EQ(
      ws::setsockopt(INVALID_SOCKET, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), 4),
      SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
  ws::closesocket(s);
}

// The stand-in answers some calls from what it knows of the descriptor: none of those
// answers may differ from Linux's.
TEST_F(WinsockCalls, AnswersKeptFromEarlierCallsStayTrue) {
  // An accepted descriptor has its listener's linger setting: turning it off is real.
  SOCKADDR_IN addr{};
  const SOCKET l = BoundSocket(SOCK_STREAM, addr);
  const LINGER on{1, 5};
  ASSERT_EQ(ws::setsockopt(l, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&on), 4), 0);
  const SOCKET a = ws::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ws::connect(a, Sa(addr), sizeof addr), 0);
  const SOCKET b = ws::accept(l, nullptr, nullptr);
  ASSERT_NE(b, INVALID_SOCKET);
  const int fd = ws::NativeFd(b);
  EXPECT_EQ(Int(fd, SOL_SOCKET, SO_LINGER), 1);  // l_onoff, the first member
  const LINGER off{0, 0};
  ASSERT_EQ(ws::setsockopt(b, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), 4), 0);
  EXPECT_EQ(Int(fd, SOL_SOCKET, SO_LINGER), 0);

  // The peer's address from the accept, until the connection is gone.
  SOCKADDR_IN local{}, peer{};
  int len = sizeof local;
  ASSERT_EQ(ws::getsockname(a, reinterpret_cast<SOCKADDR*>(&local), &len), 0);
  len = sizeof peer;
  ASSERT_EQ(ws::getpeername(b, reinterpret_cast<SOCKADDR*>(&peer), &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(peer.sin_port, local.sin_port);
  EXPECT_EQ(peer.sin_addr.s_addr, local.sin_addr.s_addr);

  // Both buffer sizes come from one look; the second answer is not kept past other calls.
  int snd = 0, rcv = 0, glen = 4;
  ASSERT_EQ(ws::getsockopt(b, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&snd), &glen), 0);
  ASSERT_EQ(ws::getsockopt(b, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcv), &glen), 0);
  EXPECT_EQ(snd, Int(fd, SOL_SOCKET, SO_SNDBUF) / 2);
  EXPECT_EQ(rcv, Int(fd, SOL_SOCKET, SO_RCVBUF) / 2);
  ASSERT_EQ(ws::getsockopt(b, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&snd), &glen), 0);
  const int set = 32768;
  ::setsockopt(ws::NativeFd(b), SOL_SOCKET, SO_RCVBUF, &set, sizeof set);
  ASSERT_EQ(ws::getsockopt(b, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcv), &glen), 0);
  EXPECT_EQ(rcv, set);

  // A count after a read that emptied the queue still sees what comes later.
  char buf[16];
  ASSERT_EQ(ws::send(a, "hello", 5, 0), 5);
  EXPECT_EQ(ws::recv(b, buf, sizeof buf, 0), 5);
  ASSERT_EQ(ws::send(a, "abc", 3, 0), 3);
  EXPECT_EQ(CountUntil(b, 3), 3u);
  EXPECT_EQ(ws::recv(b, buf, sizeof buf, 0), 3);

  // A reset peer: Linux no longer has a peer address, and the stand-in must not either.
  const LINGER hard{1, 0};
  ws::setsockopt(a, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), 4);
  ws::closesocket(a);
  int r;
  for (int i = 0; i < 3000 && (r = ws::recv(b, buf, sizeof buf, 0)) != SOCKET_ERROR; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ws::WSAGetLastError(), WSAECONNRESET);
  len = sizeof peer;
  EXPECT_EQ(ws::getpeername(b, reinterpret_cast<SOCKADDR*>(&peer), &len), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOTCONN);
  DWORD waiting = 7;
  EXPECT_EQ(ws::ioctlsocket(b, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  ws::closesocket(b);
  ws::closesocket(l);

  // After the peer's end of data every read and count says so, again and again.
  SOCKET c2, d2;
  Pair(c2, d2);
  ASSERT_EQ(ws::send(c2, "x", 1, 0), 1);
  ASSERT_EQ(ws::shutdown(c2, SD_SEND), 0);
  EXPECT_EQ(ws::recv(d2, buf, sizeof buf, 0), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ws::recv(d2, buf, sizeof buf, 0), 0);
    waiting = 7;
    EXPECT_EQ(ws::ioctlsocket(d2, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0u);
  }
  ws::closesocket(c2);
  ws::closesocket(d2);
}

TEST_F(WinsockCalls, KeepAliveValuesBecomeLinuxOptionsInWholeSeconds) {
  const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  TCP_KEEPALIVE ka{1, 1500, 30000};
  DWORD returned = 99;
  ASSERT_EQ(
      ws::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr),
      0);
  EXPECT_EQ(returned, 0u);
  const int fd = ws::NativeFd(s);
  EXPECT_EQ(Int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
  EXPECT_EQ(Int(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  ka = {1, 0, 0};  // zero: the shortest Linux takes
  ASSERT_EQ(
      ws::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr),
      0);
  EXPECT_EQ(Int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
  ka.onoff = 0;
  ws::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  EXPECT_EQ(Int(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(ws::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, 8, nullptr, 0, &returned, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);
  ws::closesocket(s);
}

TEST_F(WinsockCalls, ReceiveAllOnlyOnRawSockets) {
  const DWORD on = RCVALL_ON;
  DWORD out = 0, returned = 0;
  const SOCKET tcp = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::WSAIoctl(tcp, SIO_RCVALL, const_cast<DWORD*>(&on), 4, &out, 4, &returned, nullptr,
                         nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(ws::WSAIoctl(tcp, 0x12345678u, nullptr, 0, nullptr, 0, &returned, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEINVAL);
  ws::closesocket(tcp);

  const SOCKET raw = ws::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (raw == INVALID_SOCKET) GTEST_SKIP() << "no raw sockets here: " << ws::WSAGetLastError();
  EXPECT_EQ(ws::WSAIoctl(raw, SIO_RCVALL, const_cast<DWORD*>(&on), 4, &out, 4, &returned, nullptr,
                         nullptr),
            0);
  const DWORD promiscuous = 2;
  EXPECT_EQ(ws::WSAIoctl(raw, SIO_RCVALL, const_cast<DWORD*>(&promiscuous), 4, &out, 4, &returned,
                         nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEOPNOTSUPP);
  ws::closesocket(raw);
}

TEST_F(WinsockCalls, LingeringCloseWouldBlockUntilSentOrTimedOut) {
  SOCKET a, b;
  int small = 4096;
  SOCKADDR_IN addr{};
  const SOCKET l = BoundSocket(SOCK_STREAM, addr);
  ws::setsockopt(l, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), 4);
  a = ws::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ws::connect(a, Sa(addr), sizeof addr), 0);
  b = ws::accept(l, nullptr, nullptr);
  const LINGER linger{1, 1};
  ws::setsockopt(a, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), 4);
  DWORD on = 1;
  ws::ioctlsocket(a, FIONBIO, &on);
  const std::string chunk(8192, 'x');
  while (ws::send(a, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
  }
  const DWORD start = GetTickCount();
  EXPECT_EQ(ws::closesocket(a), SOCKET_ERROR);  // b reads nothing: the data stays
  EXPECT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
  int r;
  while ((r = ws::closesocket(a)) != 0 && GetTickCount() - start < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r, 0);
  EXPECT_GE(GetTickCount() - start, 900u);
  // The time ran out: the connection was reset, not closed gracefully.
  char buf[64];
  int n;
  while ((n = ws::recv(b, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAECONNRESET);
  ws::closesocket(b);
  ws::closesocket(l);
}

TEST_F(WinsockCalls, NamesFromTheSystemDatabases) {
  const HOSTENT* he = ws::gethostbyname("localhost");
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "localhost");
  EXPECT_EQ(he->h_addrtype, AF_INET);
  EXPECT_EQ(he->h_length, 4);
  ASSERT_NE(he->h_addr_list[0], nullptr);
  std::uint32_t a;
  std::memcpy(&a, he->h_addr_list[0], 4);
  EXPECT_EQ(a, ws::inet_addr("127.0.0.1"));

  he = ws::gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "localhost");
  EXPECT_EQ(ws::gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET6), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);

  ws::TestSetHostLookupFailure("nowhere.example", WSAHOST_NOT_FOUND);
  EXPECT_EQ(ws::gethostbyname("nowhere.example"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSAHOST_NOT_FOUND);
  ws::TestSetHostLookupFailure("nowhere.example", 0);

  char name[256];
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_EQ(ws::gethostname(name, 1), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);

  const SERVENT* se = ws::getservbyname("telnet", "tcp");
  ASSERT_NE(se, nullptr);
  EXPECT_EQ((ws::ntohs)(static_cast<WORD>(se->s_port)), 23);
  EXPECT_STREQ(se->s_proto, "tcp");
  EXPECT_EQ(ws::getservbyname("no-such-service", "tcp"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSANO_DATA);

  const PROTOENT* pe = ws::getprotobyname("udp");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->p_proto, 17);
  EXPECT_EQ(ws::getprotobyname("no-such-protocol"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSANO_DATA);
}

}  // namespace
}  // namespace nuv::wstest
