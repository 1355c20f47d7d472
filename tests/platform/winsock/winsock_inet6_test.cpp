// The stand-in's IPv6 calls: getaddrinfo and its chains, the text conversions, IPv6
// sockets on ::1 with their names and options, and the asynchronous address-info lookup.
#include <cstring>
#include <string>
#include <vector>

#include <net/if.h>

#include "Inet6.h"
#include "platform/winsock/winsock_fixture.h"

namespace nuv::wstest {
namespace {

// Checks address handling by comparing texts: Resolve runs a lookup, turns the returned chain into
// strings through Texts and Text, and frees the chain before it returns. Synchronous lookups and
// conversions share one fixture, which also fixes the outcome for kUnknown. Cases that open IPv6
// sockets or wait for a lookup message use a second fixture guarded by an IPv6 check. The
// asynchronous case differs in ownership: its chain lies inside the caller's buffer, so nothing is
// freed.
const char kUnknown[] = "no-such-host.example";

// The length passed must match the record's family. NI_NUMERICHOST keeps the answer an address
// text instead of a host name, and a failure yields "?", which equals none of the expected texts.
std::string Text(const SOCKADDR* a) {
  char host[NI_MAXHOST] = {};
  const int len = a->sa_family == AF_INET6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
  if (ws::getnameinfo(a, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// The texts of a chain, and whether each record's length fits its family.
std::vector<std::string> Texts(const ADDRINFOA* ai) {
  std::vector<std::string> out;
  for (; ai != nullptr; ai = ai->ai_next) {
    // The sizes are plain numbers, so they pin the record layouts: 28 is 2 family + 2 port + 4
    // flow + 16 address + 4 scope, and 16 is 2 + 2 + 4 + 8 of padding. A mismatch changes the
    // text, so the caller's comparison fails.
    const bool lenOk = ai->ai_addrlen == (ai->ai_family == AF_INET6 ? 28u : 16u);
    out.push_back(Text(ai->ai_addr) + (lenOk ? "" : " (bad length)"));
  }
  return out;
}

SOCKADDR_IN6 Loopback6(WORD port) {
  SOCKADDR_IN6 a{};
  a.sin6_family = AF_INET6;
  // The parentheses keep a function-like htons macro from the system headers from expanding here.
  // Port 0 lets bind pick a free one.
  a.sin6_port = (ws::htons)(port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

class Inet6Calls : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    // Fixes this name's error so that the expected result does not hang on the machine's resolver.
    // TearDown passes 0 for the same name before the base class cleans up.
    ws::TestSetHostLookupFailure(kUnknown, WSAHOST_NOT_FOUND);
  }
  void TearDown() override {
    ws::TestSetHostLookupFailure(kUnknown, 0);
    WinsockTest::TearDown();
  }
  // getaddrinfo's result: its error, and the chain's texts.
  int Resolve(const char* node, int family, int flags, std::vector<std::string>& texts,
              const char* service = nullptr, int* port = nullptr) {
    // The socket type is fixed because getaddrinfo with type 0 may return one record per type for
    // the same address, which would repeat texts.
    const ADDRINFOA hints{flags, family, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
    // Starting from null makes a failed lookup read as an empty chain. Only the free of a null
    // chain then follows, and callers rely on it leaving WSAGetLastError as the lookup set it.
    ADDRINFOA* r = nullptr;
    const int err = ws::getaddrinfo(node, service, &hints, &r);
    texts = Texts(r);
    // The port lies at the same offset in both address records, so the IPv4 cast also serves IPv6.
    // On failure *port keeps its earlier value.
    if (port != nullptr && r != nullptr)
      *port = (ws::ntohs)(reinterpret_cast<SOCKADDR_IN*>(r->ai_addr)->sin_port);
    ws::freeaddrinfo(r);
    return err;
  }
};

TEST_F(Inet6Calls, GetAddrInfoReadsLiteralsOfEitherFamilyAndRefusesTheOther) {
  // A scope by interface number reads back by its name.
  const std::string scoped = "fe80::1%" + std::to_string(::if_nametoindex("lo"));
  // The rows keep only a pointer to the node text, so scoped must outlive the table. If lo has
  // index 1, its node is "fe80::1%1" and the expected text "fe80::1%lo".
  struct {
    const char* node;
    int family;
    int error;
    std::string text;
  } cases[] = {
      {"::1", AF_INET6, 0, "::1"},
      {"::1", AF_UNSPEC, 0, "::1"},
      {"127.0.0.1", AF_UNSPEC, 0, "127.0.0.1"},
      {"fe80::1%lo", AF_INET6, 0, "fe80::1%lo"},
      {scoped.c_str(), AF_INET6, 0, "fe80::1%lo"},
      {"::1", AF_INET, WSAEAFNOSUPPORT, ""},
      {"fe80::1%lo", AF_INET, WSAEAFNOSUPPORT, ""},
      {"127.0.0.1", AF_INET6, WSAEAFNOSUPPORT, ""},
      {"::1", 12345, WSAEAFNOSUPPORT, ""},
      {kUnknown, AF_UNSPEC, WSAHOST_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " family " + std::to_string(c.family));
    std::vector<std::string> texts;
    EXPECT_EQ(Resolve(c.node, c.family, 0, texts), c.error);
    if (c.error != 0) {
      // The error is both returned and left as the last error; the two must agree.
      EXPECT_EQ(ws::WSAGetLastError(), c.error);
      EXPECT_TRUE(texts.empty());
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{c.text});
    }
  }
}

TEST_F(Inet6Calls, GetAddrInfoTakesTheServiceAndAnswersTheOwnNameFromTheInterfaces) {
  std::vector<std::string> texts;
  int port = 0;
  ASSERT_EQ(Resolve("::1", AF_INET6, AI_NUMERICHOST, texts, "5200", &port), 0);
  EXPECT_EQ(port, 5200);
  EXPECT_EQ(Resolve("::1", AF_INET6, 0, texts, "no-such-service-here"), WSATYPE_NOT_FOUND);

  // The machine's name never goes to the resolver: its interfaces answer, loopback last.
  char name[256] = {};
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  ASSERT_EQ(Resolve(name, AF_UNSPEC, 0, texts, "80", &port), 0);
  EXPECT_EQ(port, 80);
  // The IPv6 answer is asked for only where ::1 works, since a machine without it has no such
  // interface address to give.
  if (nuv::test::Ipv6LoopbackWorks()) {
    ASSERT_EQ(Resolve(name, AF_INET6, 0, texts), 0);
    EXPECT_EQ(texts.back(), "::1");
  }
  ASSERT_EQ(Resolve(name, AF_INET, 0, texts), 0);
  EXPECT_EQ(texts.back(), "127.0.0.1");
}

TEST_F(Inet6Calls, AChainOfSeveralCallsIsFreedRecordByRecord) {
  const ADDRINFOA hints{AI_NUMERICHOST | AI_CANONNAME, AF_UNSPEC, SOCK_DGRAM, 0, 0, nullptr,
                        nullptr, nullptr};
  ADDRINFOA* first = nullptr;
  ADDRINFOA* second = nullptr;
  ASSERT_EQ(ws::getaddrinfo("::1", "53", &hints, &first), 0);
  ASSERT_EQ(ws::getaddrinfo("127.0.0.1", "53", &hints, &second), 0);
  EXPECT_EQ(first->ai_family, AF_INET6);
  EXPECT_EQ(first->ai_socktype, SOCK_DGRAM);
  EXPECT_EQ(first->ai_flags, AI_NUMERICHOST | AI_CANONNAME);
  ASSERT_NE(first->ai_canonname, nullptr);
  EXPECT_STREQ(first->ai_canonname, "::1");
  // From here the first chain owns the second. Freeing second on its own as well would release it
  // twice.
  first->ai_next = second;  // a test's fake resolver links chains so
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"::1", "127.0.0.1"}));
  ws::freeaddrinfo(first);  // the sanitizer build sees a leak or a bad free here
  ws::freeaddrinfo(nullptr);
  EXPECT_EQ(ws::getaddrinfo("::1", nullptr, nullptr, nullptr), WSAEFAULT);
}

TEST_F(Inet6Calls, TextConversionsWithWinsocksResults) {
  IN6_ADDR a{};
  EXPECT_EQ(ws::inet_pton(AF_INET6, "2001:db8::7", &a), 1);
  char buf[64];
  EXPECT_STREQ(ws::inet_ntop(AF_INET6, &a, buf, sizeof buf), "2001:db8::7");
  IN_ADDR v4{};
  EXPECT_EQ(ws::inet_pton(AF_INET, "10.1.2.3", &v4), 1);
  EXPECT_STREQ(ws::inet_ntop(AF_INET, &v4, buf, sizeof buf), "10.1.2.3");
  EXPECT_EQ(ws::inet_pton(AF_INET6, "2001:db8::zz", &a), 0);
  EXPECT_EQ(ws::inet_pton(AF_INET6, "10.1.2.3", &a), 0);
  // Malformed text gives 0, while an unknown family gives SOCKET_ERROR and sets the last error.
  // Callers have to tell the two apart.
  EXPECT_EQ(ws::inet_pton(7, "::1", &a), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(ws::inet_ntop(AF_INET6, &a, buf, 8), nullptr);  // "2001:db8::7" needs 12
  EXPECT_EQ(ws::WSAGetLastError(), WSA_INVALID_PARAMETER);
  EXPECT_EQ(ws::inet_ntop(7, &a, buf, sizeof buf), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
  // Address text needs no start-up, like inet_addr; the resolver does.
  ws::WSACleanup();
  EXPECT_EQ(ws::inet_pton(AF_INET6, "::1", &a), 1);
  ADDRINFOA* r = nullptr;
  // The clean-up above gave back the single start-up from SetUp, so even a literal is refused.
  // TearDown loops on the start-up count and copes with zero.
  EXPECT_EQ(ws::getaddrinfo("::1", nullptr, nullptr, &r), WSANOTINITIALISED);
}

TEST_F(Inet6Calls, TheHostLookupsOfIpv4RefuseAnIpv6Literal) {
  // The literal is recognised and refused for its family, instead of being reported as an unknown
  // host.
  EXPECT_EQ(ws::gethostbyname("::1"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(ws::gethostbyname("fe80::1%lo"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
}

class Inet6Sockets : public WinsockTest {
 protected:
  void SetUp() override {
    // The check stands before start-up, so a skipped test may reach TearDown with nothing started;
    // the loop there then does nothing.
    NUV_SKIP_WITHOUT_IPV6();
    WinsockTest::SetUp();
  }
};

TEST_F(Inet6Sockets, StreamOnLoopbackWithNamesOfItsFamily) {
  const SOCKET l = ws::socket(AF_INET6, SOCK_STREAM, 0);
  SOCKADDR_IN6 a = Loopback6(0);
  ASSERT_EQ(ws::bind(l, reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
  // An IPv6 address needs its whole record: Linux would cut it to the room given.
  EXPECT_EQ(ws::bind(l, reinterpret_cast<SOCKADDR*>(&a), 16), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);
  SOCKADDR_IN small{};
  int len = sizeof small;
  // The 16 bytes of an IPv4 record cannot hold the 28-byte name, and the call must fail instead of
  // returning a cut address.
  EXPECT_EQ(ws::getsockname(l, reinterpret_cast<SOCKADDR*>(&small), &len), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);
  len = sizeof a;
  // This fills in the port that bind chose; the connect below needs it.
  ASSERT_EQ(ws::getsockname(l, reinterpret_cast<SOCKADDR*>(&a), &len), 0);
  EXPECT_EQ(len, 28);
  ASSERT_EQ(ws::listen(l, 5), 0);

  const SOCKET c = ws::socket(AF_INET6, SOCK_STREAM, 0);
  // A blocking connect on the same thread finishes before accept is called, because the kernel
  // completes the handshake into the listen backlog.
  ASSERT_EQ(ws::connect(c, reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
  SOCKADDR_STORAGE peer{};
  len = sizeof peer;
  const SOCKET s = ws::accept(l, reinterpret_cast<SOCKADDR*>(&peer), &len);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(len, 28);
  EXPECT_EQ(Text(reinterpret_cast<SOCKADDR*>(&peer)), "::1");
  EXPECT_EQ(ws::send(c, "ping", 4, 0), 4);
  char buf[8] = {};
  EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 4);
  for (SOCKET x : {s, c, l}) ws::closesocket(x);
}

TEST_F(Inet6Sockets, V6OnlyAndMembershipOptionsPassThrough) {
  const SOCKET u = ws::socket(AF_INET6, SOCK_DGRAM, 0);
  int on = 1;
  ASSERT_EQ(ws::setsockopt(u, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&on), sizeof on), 0);
  int v = 0;
  int len = sizeof v;
  ASSERT_EQ(ws::getsockopt(u, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v), &len), 0);
  EXPECT_EQ(v, 1);
  SOCKADDR_IN6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(ws::bind(u, reinterpret_cast<SOCKADDR*>(&any), sizeof any), 0);
  IPV6_MREQ m{};
  ASSERT_EQ(ws::inet_pton(AF_INET6, "ff02::1:3", &m.ipv6mr_multiaddr), 1);
  // Link-local multicast needs an interface; naming lo keeps the join independent of the machine's
  // routes.
  m.ipv6mr_interface = ::if_nametoindex("lo");
  if (ws::setsockopt(u, IPPROTO_IPV6, IPV6_JOIN_GROUP, reinterpret_cast<char*>(&m), sizeof m) != 0) {
    ws::closesocket(u);
    GTEST_SKIP() << "this kernel lets no socket join a multicast group on lo (error "
                 << ws::WSAGetLastError() << ")";
  }
  EXPECT_EQ(ws::setsockopt(u, IPPROTO_IPV6, IPV6_LEAVE_GROUP, reinterpret_cast<char*>(&m), sizeof m), 0);
  EXPECT_EQ(ws::setsockopt(u, IPPROTO_IPV6, IPV6_LEAVE_GROUP, reinterpret_cast<char*>(&m), sizeof m),
            SOCKET_ERROR);  // not a member any more
  ws::closesocket(u);
}

TEST_F(Inet6Sockets, AsyncAddrInfoLookupWritesTheChainIntoTheBuffer) {
  TTestWindow w;
  alignas(ADDRINFOA) char buf[1024];
  char name[256] = {};
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  // The call returns before the lookup is done, so buf must stay alive and unread until the
  // message with this handle arrives.
  const HANDLE h = ws::WSAAsyncGetAddrInfo(w.Handle(), kMsgLookup, name, AF_INET6, buf, sizeof buf);
  ASSERT_NE(h, 0);
  MSG m;
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(static_cast<HANDLE>(m.wParam), h);
  ASSERT_EQ(WSAGetAsyncError(m.lParam), 0);
  EXPECT_LE(WSAGetAsyncBuflen(m.lParam), sizeof buf);
  const std::vector<std::string> texts = Texts(AddrInfoInBuffer(buf));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "::1");

  // A buffer too small: WSAENOBUFS with the size needed, nothing written.
  std::memset(buf, 0x5A, sizeof buf);
  // 16 bytes cannot hold even one ADDRINFOA. The request is still accepted, and the shortage is
  // reported by message.
  ASSERT_NE(ws::WSAAsyncGetAddrInfo(w.Handle(), kMsgLookup, "::1", AF_INET6, buf, 16), 0);
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(WSAGetAsyncError(m.lParam), WSAENOBUFS);
  EXPECT_GT(WSAGetAsyncBuflen(m.lParam), 16);
  EXPECT_EQ(buf[0], 0x5A);

  // A literal of the wrong family is accepted and fails by message, whereas the unsupported family
  // 99 below is refused at once with handle 0.
  ASSERT_NE(ws::WSAAsyncGetAddrInfo(w.Handle(), kMsgLookup, "127.0.0.1", AF_INET6, buf, sizeof buf), 0);
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(WSAGetAsyncError(m.lParam), WSAEAFNOSUPPORT);
  EXPECT_EQ(ws::WSAAsyncGetAddrInfo(w.Handle(), kMsgLookup, "::1", 99, buf, sizeof buf), 0);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
}

}  // namespace
}  // namespace nuv::wstest
