// The socket on IPv6: connections on ::1, the peer's and the local text, a dual-stack
// server reached over both families, UDP with multicast membership, the refusal of an
// IPv6 literal on an IPv4 socket, sfAny moving on to the next address, the lookup of
// both families, and SOCKS 5 to an IPv6 target through microsocks listening on ::1.
#include <net/if.h>

#include <nuv/WSocket/WSocket.h>
#include <nuv/WSocket/WSocketResolve.h>
#include <nuv/WSocketS/WSocketS.h>

#include "Inet6.h"
#include "WSocket/proxy_runner.h"
#include "WSocket/socks_fixture.h"

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// The events of a connection refused, as always.
const Log kRefused = {"Closed>Opened",    "Opened>Connecting", "Connecting>Connected",
                      "connected(10061)", "Connected>Closed",  "closed(0)"};

// A listener of family on addr, port 0, adopting what it accepts.
std::unique_ptr<TTestSocket> Listener(TSocketFamily family, const std::string& addr,
                                      std::vector<std::unique_ptr<TTestSocket>>& accepted,
                                      const std::string& proto = "tcp") {
  auto l = std::make_unique<TTestSocket>(nullptr);
  l->SetSocketFamily(family);
  l->SetAddr(addr);
  l->SetPort("0");
  l->SetProto(proto);
  TTestSocket* raw = l.get();
  l->OnSessionAvailable = [raw, &accepted](TObject*, WORD) {
    auto s = std::make_unique<TTestSocket>(nullptr);
    s->Dup(raw->Accept());
    accepted.push_back(std::move(s));
  };
  l->Listen();
  return l;
}

class Inet6Socket : public ::testing::Test {
 protected:
  void SetUp() override { NUV_SKIP_WITHOUT_IPV6(); }

  // A client of family connected to addr:port; false when it did not connect.
  bool ConnectClient(TTestSocket& c, TSocketFamily family, const std::string& addr,
                     const std::string& port, std::size_t acceptedBefore) {
    c.SetSocketFamily(family);
    c.SetAddr(addr);
    c.SetPort(port);
    c.Connect();
    return PumpUntil([&] { return c.State() == wsConnected && accepted.size() > acceptedBefore; });
  }

  std::vector<std::unique_ptr<TTestSocket>> accepted;
};

TEST_F(Inet6Socket, ConnectsOnLoopbackAndGivesTheTextsWithoutBrackets) {
  auto l = Listener(sfIPv6, "::1", accepted);
  ASSERT_EQ(l->State(), wsListening);
  EXPECT_EQ(l->AddrFamily(), AF_INET6);
  EXPECT_EQ(l->GetXAddr(), "::1");
  TTestSocket c(nullptr);
  ASSERT_TRUE(ConnectClient(c, sfIPv6, "[::1]", l->GetXPort(), 0));
  EXPECT_EQ(c.GetPeerAddr(), "::1");
  EXPECT_EQ(c.GetPeerPort(), l->GetXPort());
  EXPECT_EQ(c.GetXAddr(), "::1");
  EXPECT_EQ(accepted[0]->GetPeerAddr(), "::1");
  EXPECT_EQ(accepted[0]->GetPeerPort(), c.GetXPort());
  EXPECT_EQ(SockAddrText(l->Sin6()), "::1");
  std::string got;
  ReadAllInto(*accepted[0], &got);
  c.SendStr("over six");
  EXPECT_TRUE(PumpUntil([&] { return got == "over six"; }));
  // Closed, the socket keeps its family and connects again without being told.
  c.Close();
  EXPECT_EQ(c.SocketFamily(), sfIPv6);
  EXPECT_TRUE(ConnectClient(c, sfIPv6, "::1", l->GetXPort(), 1));
}

TEST_F(Inet6Socket, AListenerOnAnyTakesBothFamiliesAnIpv6OneOnlyItsOwn) {
  auto dual = Listener(sfAny, "::", accepted);
  ASSERT_EQ(dual->State(), wsListening);
  EXPECT_EQ(dual->GetXAddr(), "::");
  TTestSocket v4(nullptr);
  TTestSocket v6(nullptr);
  ASSERT_TRUE(ConnectClient(v4, sfIPv4, "127.0.0.1", dual->GetXPort(), 0));
  ASSERT_TRUE(ConnectClient(v6, sfAny, "::1", dual->GetXPort(), 1));
  // A peer of the other family reads as the IPv4 text users expect, also on its own end.
  EXPECT_EQ(accepted[0]->GetPeerAddr(), "127.0.0.1");
  EXPECT_EQ(accepted[0]->GetXAddr(), "127.0.0.1");
  EXPECT_EQ(accepted[1]->GetPeerAddr(), "::1");

  std::vector<std::unique_ptr<TTestSocket>> only6;
  auto l6 = Listener(sfIPv6, "::", only6);
  Log log;
  TTestSocket refused(nullptr);
  Watch(refused, log);
  refused.SetAddr("127.0.0.1");
  refused.SetPort(l6->GetXPort());
  refused.Connect();
  ASSERT_TRUE(PumpUntil([&] { return refused.State() == wsClosed; }));
  EXPECT_EQ(log, kRefused);
}

TEST_F(Inet6Socket, UdpBetweenIpv6Ends) {
  std::vector<std::unique_ptr<TTestSocket>> none;
  auto server = Listener(sfIPv6, "::1", none, "udp");
  ASSERT_EQ(server->State(), wsConnected);
  std::string fromText;
  server->OnDataAvailable = [&](TObject*, WORD) {
    char buf[64];
    SOCKADDR_STORAGE from{};
    int len = sizeof(from);
    const int n = server->ReceiveFromAddr(buf, sizeof(buf), from, len);
    if (n <= 0) return;
    fromText = SockAddrText(from);
    server->SendToAddr(from, len, buf, n);  // echo to the sender
  };
  TTestSocket c(nullptr);
  std::string got;
  ReadAllInto(c, &got);
  c.SetSocketFamily(sfIPv6);
  c.SetProto("udp");
  c.SetAddr("::1");
  c.SetPort(server->GetXPort());
  c.Connect();
  ASSERT_EQ(c.State(), wsConnected);
  EXPECT_EQ(c.SendStr("datagram"), 8);
  ASSERT_TRUE(PumpUntil([&] { return got == "datagram"; }));
  EXPECT_EQ(fromText, "::1");
}

TEST_F(Inet6Socket, MulticastGroupJoinedOnAnInterfaceAndLeft) {
  const DWORD lo = ::if_nametoindex("lo");
  std::vector<std::unique_ptr<TTestSocket>> none;
  TTestSocket r(nullptr);
  Log log;
  Watch(r, log);
  r.SetSocketFamily(sfIPv6);
  r.SetProto("udp");
  r.SetAddr("::");
  r.SetPort("0");
  r.SetMultiCast(true);
  r.SetMultiCastAddrStr("ff02::1:3");
  r.SetMultiCastIfIndex(lo);
  const std::string raised = Raised([&] { r.Listen(); });
  if (raised.find("IPV6_JOIN_GROUP") != std::string::npos)
    GTEST_SKIP() << "this kernel lets no socket join a group on lo: " << raised;
  ASSERT_EQ(raised, "");
  ASSERT_EQ(r.State(), wsConnected);
  EXPECT_TRUE(r.MultiCastLeave("ff02::1:3"));
  EXPECT_TRUE(r.MultiCastJoin("ff02::1:3"));
  EXPECT_TRUE(r.MultiCastLeave("ff02::1:3"));
  // Not a member any more, and a text that is no IPv6 group: each reported.
  r.OnError = [&](TObject*) { log.push_back("error " + std::to_string(r.LastError())); };
  EXPECT_FALSE(r.MultiCastLeave("ff02::1:3"));
  EXPECT_FALSE(r.MultiCastJoin("224.0.0.7"));
  EXPECT_EQ(Log(log.end() - 2, log.end()), (Log{"error " + std::to_string(WSAEADDRNOTAVAIL),
                                                "error " + std::to_string(WSAEINVAL)}));
}

TEST_F(Inet6Socket, AnAddressOfTheOtherFamilyFailsWithItsError) {
  const std::string text = "Address family not supported by protocol family (#10047)";
  struct {
    TSocketFamily family;
    std::string addr;
  } cases[] = {{sfIPv4, "::1"}, {sfIPv4, "fe80::1%lo"}, {sfIPv4, "[::1]"}, {sfIPv6, "127.0.0.1"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.addr);
    TTestSocket s(nullptr);
    s.SetSocketFamily(k.family);
    s.SetAddr(k.addr);
    s.SetPort("5200");
    EXPECT_EQ(Raised([&] { s.Connect(); }),
              "connect: Winsock Resolve Host: Cannot convert host address '" + k.addr + "' - " + text);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
  }
  EXPECT_THROW(ResolveHost("::1"), ESocketException);
}

// getaddrinfo in the entry-point table: a name that is in no hosts file, answered with
// ::1 and then 127.0.0.1, in that order, as far as the family asked for has them.
int FakeBothFamilies(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** r) {
  if (std::string(node) != "both.test") return winsock::getaddrinfo(node, service, hints, r);
  *r = nullptr;
  ADDRINFOA** tail = r;
  for (const char* literal : {"::1", "127.0.0.1"}) {
    const ADDRINFOA numeric{AI_NUMERICHOST, hints->ai_family, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
    if (winsock::getaddrinfo(literal, service, &numeric, tail) == 0) tail = &(*tail)->ai_next;
  }
  return *r != nullptr ? 0 : WSAHOST_NOT_FOUND;
}

class Inet6Resolver : public Inet6Socket {
 protected:
  void SetUp() override {
    Inet6Socket::SetUp();
    if (IsSkipped()) return;
    LoadWinsock2("");
    WinsockEntryPoints().getaddrinfo = &FakeBothFamilies;
  }
  void TearDown() override { WinsockEntryPoints().getaddrinfo = nullptr; }
};

TEST_F(Inet6Resolver, AnyFamilyMovesOnToTheNextAddressWithoutAnEvent) {
  // Only IPv4 listens on the port: ::1 refuses, 127.0.0.1 takes the connection.
  auto l = Listener(sfIPv4, "127.0.0.1", accepted);
  Log log;
  TTestSocket c(nullptr);
  Watch(c, log);
  ASSERT_TRUE(ConnectClient(c, sfAny, "both.test", l->GetXPort(), 0));
  EXPECT_EQ(Without(log, "sent("),
            (Log{"Closed>Opened", "Opened>Connecting", "Connecting>Connected", "connected(0)"}));
  EXPECT_EQ(c.GetPeerAddr(), "127.0.0.1");
  EXPECT_EQ(c.AddrFamily(), AF_INET);

  // The same name for IPv6 alone: one address, one failure, reported as always.
  c.Close();
  log.clear();
  c.SetSocketFamily(sfIPv6);
  c.SetAddr("both.test");
  c.SetPort(l->GetXPort());
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  EXPECT_EQ(log, kRefused);
}

TEST_F(Inet6Resolver, WhenEveryAddressFailsTheLastFailureIsReportedOnce) {
  Log log;
  TTestSocket c(nullptr);
  Watch(c, log);
  c.SetSocketFamily(sfAny);
  c.SetAddr("both.test");
  c.SetPort(std::to_string(UnusedPort()));
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  EXPECT_EQ(log, kRefused);
}

// An IPv4 socket, the default, never calls the calls of either family: its connect,
// accept, names and lookups are those it always had.
int gAddrInfoCalls = 0;
int CountedGetAddrInfo(const char* node, const char* service, const ADDRINFOA* hints,
                       ADDRINFOA** r) {
  ++gAddrInfoCalls;
  return winsock::getaddrinfo(node, service, hints, r);
}
int CountedGetNameInfo(const SOCKADDR* sa, int salen, char* host, DWORD hostlen, char* serv,
                       DWORD servlen, int flags) {
  ++gAddrInfoCalls;
  return winsock::getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

TEST(Inet4Default, NeverCallsTheCallsOfEitherFamily) {
  LoadWinsock2("");
  WinsockEntryPoints().getaddrinfo = &CountedGetAddrInfo;
  WinsockEntryPoints().getnameinfo = &CountedGetNameInfo;
  gAddrInfoCalls = 0;
  {
    TConnectedPair pair;
    ASSERT_TRUE(pair.ok);
    EXPECT_EQ(pair.client->GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(pair.Peer().GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(pair.client->GetXAddr(), "127.0.0.1");
    Log log;
    Watch(*pair.client, log);
    pair.client->DnsLookup("localhost");
    EXPECT_TRUE(PumpUntil([&] { return !log.empty(); }));
    EXPECT_EQ(pair.client->DnsResult(), "127.0.0.1");
  }
  EXPECT_EQ(gAddrInfoCalls, 0);
  WinsockEntryPoints().getaddrinfo = nullptr;
  WinsockEntryPoints().getnameinfo = nullptr;
}

TEST_F(Inet6Socket, LookupOfBothFamiliesWhenTheFamilyAsksForThem) {
  // The machine's own name is answered from its interfaces: ::1 and 127.0.0.1 among them.
  const std::string name = LocalHostName();
  TTestSocket s(nullptr);
  Log log;
  Watch(s, log);
  auto lookup = [&](TSocketFamily f, const std::string& host) {
    log.clear();
    s.SetSocketFamily(f);
    s.DnsLookup(host);
    PumpUntil([&] { return !log.empty(); });
    std::vector<std::string> list;
    for (int i = 0; i < s.DnsResultList()->Count(); ++i) list.push_back(s.DnsResultList()->Strings(i));
    return list;
  };
  auto has = [](const std::vector<std::string>& l, const std::string& a) {
    return std::find(l.begin(), l.end(), a) != l.end();
  };
  std::vector<std::string> any = lookup(sfAny, name);
  EXPECT_EQ(log, Log{"dns(0)"});
  EXPECT_TRUE(has(any, "::1") && has(any, "127.0.0.1")) << ::testing::PrintToString(any);
  EXPECT_EQ(s.DnsResult(), any.front());
  std::vector<std::string> v6 = lookup(sfIPv6, name);
  EXPECT_TRUE(has(v6, "::1") && !has(v6, "127.0.0.1")) << ::testing::PrintToString(v6);
  std::vector<std::string> v4 = lookup(sfIPv4, name);
  EXPECT_TRUE(!has(v4, "::1") && has(v4, "127.0.0.1")) << ::testing::PrintToString(v4);

  // A literal of the family answers before DnsLookup returns; an IPv6 one on IPv4 fails.
  log.clear();
  s.SetSocketFamily(sfIPv6);
  s.DnsLookup("[fe80::1%lo]");
  EXPECT_EQ(log, Log{"dns(0)"});
  EXPECT_EQ(s.DnsResult(), "fe80::1%lo");
  EXPECT_EQ(lookup(sfIPv4, "::1"), std::vector<std::string>{});
  EXPECT_EQ(log, Log{"dns(10047)"});
}

// SOCKS 5 through microsocks listening on ::1, to an echo target on ::1.
TEST_F(Inet6Socket, Socks5ToAnIpv6TargetThroughAProxyOnIpv6) {
  TProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(TProxyKind::Microsocks, "::1")) << proxy.Error();
  TEchoTarget target(true);
  Log log;
  std::string data;
  TSocksTestSocket c(nullptr);
  WatchSocks(c, log, &data);
  c.SetSocketFamily(sfIPv6);
  c.SetSocksServer("::1");
  c.SetSocksPort(std::to_string(proxy.Port()));
  c.SetAddr("::1");
  c.SetPort(std::to_string(target.Port()));
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return data == TEchoTarget::Banner; })) << ::testing::PrintToString(log);
  EXPECT_EQ(Without(log, "data("), (Log{"socksconnected(0)", "connected(0)"}));
  EXPECT_EQ(c.GetPeerAddr(), "::1");  // the proxy's end
  c.SendStr("through");
  EXPECT_TRUE(PumpUntil([&] { return data == std::string(TEchoTarget::Banner) + "through"; }));
  EXPECT_EQ(target.Accepted(), 1);
}

}  // namespace
}  // namespace nuv::test
