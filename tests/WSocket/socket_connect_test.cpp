// Connect, BindSocket, Listen and Accept: checks and their messages, resolution
// failures, datagram and multicast set-up, raw sockets, and the exact calls made.
#include <cstring>

#include "WSocket/SocketFixture.h"

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// The message comes from the exception Connect raises, so callers leave OnError empty: with a
// handler set, the failure goes to the handler and nothing is raised.
std::string ConnectMessage(TTestSocket& s) {
  return Raised([&] { s.Connect(); });
}

TEST(SocketConnect, ChecksReportTheirMessagesAndOpenNothing) {
  // Each case prepares a fresh socket with one item missing or unusable; text is only the start of
  // the message, because the protocol and port messages go on after the dash with a reason that is
  // not pinned here.
  struct Case {
    std::function<void(TTestSocket&)> setup;
    const char* text;
  };
  const Case cases[] = {
      {[](TTestSocket& s) { s.SetAddr("127.0.0.1"); }, "Connect: No Port Specified"},
      {[](TTestSocket& s) { s.SetPort("80"); }, "Connect: No IP Address Specified"},
      {[](TTestSocket& s) {
         s.SetPort("80");
         s.SetAddr("127.0.0.1");
         s.SetProto("");
       },
       "Connect: No Protocol Specified"},
      {[](TTestSocket& s) {
         s.SetPort("80");
         s.SetAddr("nosuchhost.invalid");
       },
       "connect: Winsock Resolve Host: Cannot convert host address 'nosuchhost.invalid' - Host not "
       "found (#11001)"},
      {[](TTestSocket& s) {
         s.SetPort("80");
         s.SetAddr("08.1.1.1");  // a dotted quad, but 08 is no octal number
       },
       "connect: Winsock Resolve Host: '08.1.1.1' Invalid IP address."},
      {[](TTestSocket& s) {
         s.SetPort("80");
         s.SetAddr("127.0.0.1");
         s.SetProto("nosuchproto");
       },
       "connect: Winsock Resolve Proto: Cannot convert protocol 'nosuchproto' - "},
      {[](TTestSocket& s) {
         s.SetPort("nosuchservice");
         s.SetAddr("127.0.0.1");
       },
       "connect: Winsock Resolve Port: Cannot convert port 'nosuchservice' - "},
  };
  // Forces the lookup of this name to fail with a fixed code, so the expected #11001 does not
  // depend on the resolver of the machine.
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", WSAHOST_NOT_FOUND);
  for (const Case& k : cases) {
    TTestSocket s(nullptr);
    k.setup(s);
    const std::string msg = ConnectMessage(s);
    EXPECT_EQ(msg.substr(0, std::strlen(k.text)), k.text);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(s.State(), wsClosed);
  }
  // Code 0 takes the forced failure away again, so it does not reach other tests; the loop uses
  // only EXPECT checks, which do not return early, so this line is reached after a mismatch too.
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", 0);
}

TEST(SocketConnect, AlreadyInUseChangesNothing) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  const SOCKET h = pair.client->HSocket();
  EXPECT_EQ(ConnectMessage(*pair.client), "Connect: Socket already in use");
  EXPECT_EQ(pair.client->HSocket(), h);
  EXPECT_EQ(pair.client->State(), wsConnected);
}

// The handler closes the socket while Connect is still running, at the step to Opened. Connect has
// to notice this after the handler returns and report WSAEINVAL instead of going on with a closed
// handle.
TEST(SocketConnect, OnChangeStateClosingAtOpenedIsReported) {
  TLoopbackServer server;
  TTestSocket c(nullptr);
  int errors = 0;
  c.OnError = [&](TObject*) { ++errors; };
  c.OnChangeState = [&](TObject*, TSocketState, TSocketState n) {
    if (n == wsOpened) c.Close();
  };
  ConnectTo(c, server.Port());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(c.LastError(), WSAEINVAL);
  EXPECT_EQ(c.State(), wsClosed);
  // Second half: without OnError the same failure is raised as an exception, whose text names the
  // cause. The socket is reused, which also shows that the first failure left it fit for another
  // Connect.
  c.OnError = nullptr;
  c.OnChangeState = [&](TObject*, TSocketState, TSocketState n) {
    if (n == wsOpened) c.Close();
  };
  c.SetAddr("127.0.0.1");
  c.SetPort(server.Port());
  EXPECT_EQ(ConnectMessage(c),
            "Invalid argument (#10022 in Connect (Invalid operation in OnChangeState))");
}

TEST(SocketConnect, StreamBindsOnlyForALocalAddressOrPort) {
  TLoopbackServer server;
  // The port is free only at this moment; another process could take it before Connect binds it.
  const int freePort = UnusedPort();
  struct Case {
    std::string localAddr, localPort;
    bool binds;
  };
  const Case cases[] = {{"0.0.0.0", "0", false},
                        {"0.0.0.0", std::to_string(freePort), true},
                        {"127.0.0.1", "0", true}};
  for (const Case& k : cases) {
    TTestSocket c(nullptr);
    c.SetAddr("127.0.0.1");
    c.SetPort(server.Port());
    c.SetLocalAddr(k.localAddr);
    c.SetLocalPort(k.localPort);
    {
      // The hooks live only for this inner block, so the count covers Connect and not the pumping
      // that follows.
      TWinsockHooks hooks;
      c.Connect();
      EXPECT_EQ(Count("bind"), k.binds ? 1 : 0) << k.localAddr << ":" << k.localPort;
    }
    ASSERT_TRUE(PumpUntil([&] { return c.State() == wsConnected; }));
    // A fixed local port must come back unchanged from both LocalPort and GetXPort. With only an
    // address given, the number is not known beforehand, so the two are compared with each other.
    if (k.localPort != "0") {
      EXPECT_EQ(c.LocalPort(), k.localPort);
      EXPECT_EQ(c.GetXPort(), k.localPort);
    } else if (k.binds) {
      EXPECT_NE(c.LocalPort(), "0");  // the port the system chose
      EXPECT_EQ(c.GetXPort(), c.LocalPort());
    }
  }
}

TEST(SocketConnect, DatagramIsConnectedAtOnceAndSendsBlocksAsDatagrams) {
  int port = 0;
  const int receiver = PosixListen(&port, SOCK_DGRAM);
  TTestSocket c(nullptr);
  Log log;
  Watch(c, log);
  c.SetProto("udp");
  ConnectTo(c, std::to_string(port));
  // No pumping comes before this check: a datagram Connect goes from Opened to Connected inside
  // the call, without the Connecting state of a stream.
  EXPECT_EQ(log, (Log{"Closed>Opened", "Opened>Connected", "connected(0)"}));
  EXPECT_EQ(c.SocketType(), SOCK_DGRAM);
  EXPECT_NE(c.LocalPort(), "0");  // always bound
  EXPECT_EQ(c.Send(std::string(2000, 'u').data(), 2000), 2000);
  // No buffer size is set here, so the default block applies: 2000 bytes leave as one datagram of
  // 1460 and one of 2000 - 1460 = 540. Each receive takes a single datagram, so the sizes show the
  // split.
  EXPECT_EQ(RecvWithin(receiver), 1460);
  EXPECT_EQ(RecvWithin(receiver), 540);
  ::close(receiver);
}

TEST(SocketConnect, DatagramBroadcastOnlyForTheBroadcastAddress) {
  for (const char* addr : {"255.255.255.255", "127.0.0.1"}) {
    TTestSocket c(nullptr);
    c.SetProto("udp");
    c.SetAddr(addr);
    c.SetPort("9");
    c.SetLocalAddr("127.0.0.1");
    // A new hooks object for each address: the second pass expects 0 where the first expects 1, so
    // the count must not carry over.
    TWinsockHooks hooks;
    c.Connect();
    EXPECT_EQ(Count(SockOpt(SOL_SOCKET, SO_BROADCAST, "01000000")), addr[0] == '2' ? 1 : 0) << addr;
    EXPECT_EQ(c.State(), wsConnected);
  }
}

TEST(SocketConnect, BroadcastReachesAReceiverOnLoopback) {
  int port = 0;
  const int fd = PosixUdpAny(&port);
  TTestSocket c(nullptr);
  c.SetProto("udp");
  c.SetAddr("255.255.255.255");
  c.SetPort(std::to_string(port));
  c.SetLocalAddr("127.0.0.1");
  // Connecting to the limited broadcast address turns SO_BROADCAST on; without that option the
  // system refuses the SendTo below to a broadcast address.
  c.Connect();
  // The loopback network's broadcast address: the limited one would leave the host.
  SOCKADDR_IN dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(static_cast<uint16_t>(port));
  dest.sin_addr.s_addr = inet_addr("127.255.255.255");
  int dataSent = 0;
  c.OnDataSent = [&](TObject*, WORD) { ++dataSent; };
  EXPECT_EQ(c.SendTo(dest, sizeof(dest), "bc", 2), 2);
  // Still 0 straight after SendTo: the handler must not run inside the call, only once messages
  // are pumped.
  EXPECT_EQ(dataSent, 0);
  EXPECT_TRUE(PumpUntil([&] { return dataSent == 1; }));  // posted, as after Send
  EXPECT_EQ(RecvWithin(fd), 2);
  ::close(fd);
}

// A datagram socket's buffer sends each block as a datagram of its own, never gathered.
TEST(SocketConnect, BufferedDatagramsStayOnePerBlock) {
  int port = 0;
  const int fd = PosixUdpAny(&port);
  TTestSocket c(nullptr);
  c.SetProto("udp");
  c.SetAddr("127.0.0.1");
  c.SetPort(std::to_string(port));
  c.SetBufSize(100);
  c.Connect();
  // SendStr reports all 250 bytes as taken, and the buffer size of 100 cuts them into datagrams of
  // 100, 100 and 50.
  EXPECT_EQ(c.SendStr(std::string(250, 'u')), 250);
  EXPECT_EQ(RecvWithin(fd), 100);
  EXPECT_EQ(RecvWithin(fd), 100);
  EXPECT_EQ(RecvWithin(fd), 50);
  ::close(fd);
}

TEST(SocketConnect, MulticastSenderOptions) {
  // A member of the group on the loopback interface.
  int port = 0;
  const int fd = PosixUdpAny(&port);
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = inet_addr("239.1.2.3");
  mreq.imr_interface.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), 0);

  struct Case {
    int ttl;
    const char* localAddr;
    int ttlCalls, ifCalls;
  };
  for (const Case& k : {Case{1, "0.0.0.0", 0, 0}, Case{4, "127.0.0.1", 1, 1}}) {
    TTestSocket c(nullptr);
    c.SetProto("udp");
    c.SetAddr("239.1.2.3");
    c.SetPort(std::to_string(port));
    c.SetMultiCast(true);
    c.SetMultiCastIpTTL(k.ttl);
    c.SetLocalAddr(k.localAddr);
    {
      TWinsockHooks hooks;
      c.Connect();
      EXPECT_EQ(Count(SockOpt(IPPROTO_IP, IP_MULTICAST_TTL)), k.ttlCalls);
      EXPECT_EQ(Count(SockOpt(IPPROTO_IP, IP_MULTICAST_IF, "7F000001")), k.ifCalls);
    }
    if (k.ifCalls == 1) {  // sent through the loopback interface: the member receives it
      c.SendStr("mc");
      EXPECT_EQ(RecvWithin(fd), 2);
    }
  }
  ::close(fd);
}

TEST(SocketListen, StreamListensWithTheBacklog) {
  TTestSocket s(nullptr);
  Log log;
  Watch(s, log);
  s.SetAddr("127.0.0.1");
  s.SetPort("0");
  {
    TWinsockHooks hooks;
    s.Listen();
    // The test sets no backlog, so 5 is the default.
    EXPECT_EQ(Count("listen(5)"), 1);
  }
  EXPECT_EQ(log, (Log{"Closed>Bound", "Bound>Listening"}));
  EXPECT_EQ(s.SelectEvent(), ListenEventMask);
}

TEST(SocketListen, DatagramIsConnectedAtOnceAndReceivesWithSender) {
  TTestSocket s(nullptr);
  Log log;
  Watch(s, log);
  std::string got;
  std::string from;
  // ReceiveFrom fills in the sender's address along with the data; both are kept only for a
  // positive result, so a failed read leaves got empty and the wait below goes on.
  s.OnDataAvailable = [&](TObject*, WORD) {
    char buf[100];
    SOCKADDR_IN a{};
    int alen = sizeof(a);
    const int n = s.ReceiveFrom(buf, sizeof(buf), a, alen);
    if (n > 0) {
      got.assign(buf, static_cast<std::size_t>(n));
      from = inet_ntoa(a.sin_addr);
    }
  };
  s.SetProto("udp");
  s.SetAddr("127.0.0.1");
  s.SetPort("0");
  s.Listen();
  EXPECT_EQ(log, (Log{"Closed>Bound", "Bound>Listening", "Listening>Connected", "connected(0)"}));
  EXPECT_EQ(s.SelectEvent(), DatagramListenEventMask);
  TTestSocket c(nullptr);
  c.SetProto("udp");
  // Port 0 let the system choose, so the client has to ask the listener for the real number
  // through GetXPort.
  ConnectTo(c, s.GetXPort());
  c.SendStr("datagram");
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, "datagram");
  EXPECT_EQ(from, "127.0.0.1");
}

TEST(SocketListen, DatagramJoinsTheMulticastGroup) {
  TTestSocket s(nullptr);
  s.SetProto("udp");
  s.SetAddr("0.0.0.0");
  s.SetPort("0");
  s.SetMultiCast(true);
  s.SetMultiCastAddrStr("239.1.2.3");
  TWinsockHooks hooks;
  s.Listen();
  // Group 239.1.2.3, then the interface of Addr, both in network order.
  EXPECT_EQ(Count(SockOpt(IPPROTO_IP, IP_ADD_MEMBERSHIP, "EF01020300000000)")), 1);
  EXPECT_EQ(s.State(), wsConnected);
}

TEST(SocketListen, RawProtocolPrefixInAnyCase) {
  for (const char* proto : {"raw_1", "RAW_17"}) {
    TTestSocket s(nullptr);
    s.SetProto(proto);
    s.SetAddr("127.0.0.1");
    s.SetPort("0");
    // An empty handler is enough to keep Listen from raising, so the test can go on to the
    // recorded call and LastError.
    s.OnError = [](TObject*) {};
    TWinsockHooks hooks;
    Faults().push_back({"socket(", WSAEACCES});  // no privileges needed to see the call
    s.Listen();
    // proto + 4 skips the four characters of the prefix in either case, so RAW_17 must end up as
    // protocol number 17 in the socket call.
    const std::string expected =
        "socket(" + std::to_string(AF_INET) + "," + std::to_string(SOCK_RAW) + "," +
        std::string(proto + 4) + ")";
    EXPECT_EQ(Count(expected), 1) << proto;
    EXPECT_EQ(s.LastError(), WSAEACCES);
  }
}

// A raw socket needs privileges; a datagram socket stands in for it, which the control
// call then refuses, so the failure path with its close is what runs.
SOCKET DatagramForRaw(int af, int type, int proto) {
  // Records the type that was asked for, before it is replaced, so the test can still see the
  // request for SOCK_RAW.
  Record("socket(" + std::to_string(type) + ")");
  // The protocol becomes 0 along with the type, since a raw protocol number would not fit a
  // datagram socket; other types pass through unchanged.
  return winsock::socket(af, type == SOCK_RAW ? SOCK_DGRAM : type, type == SOCK_RAW ? 0 : proto);
}

TEST(SocketListen, RawWithReceiveAllAsksTheControlCallAndClosesOnFailure) {
  TTestSocket s(nullptr);
  Log log;
  Watch(s, log);
  s.SetProto("raw_255");
  s.SetAddr("127.0.0.1");
  s.SetPort("0");
  s.SetComponentOptions({wsoSIO_RCVALL});
  TWinsockHooks hooks;
  WinsockEntryPoints().socket = &DatagramForRaw;
  s.Listen();
  EXPECT_EQ(Count("socket(" + std::to_string(SOCK_RAW) + ")"), 1);
  EXPECT_EQ(Count("WSAIoctl(98000001,01000000)"), 1);
  // The refusal comes after the bind, so the order is Bound, then the error, then the close with
  // its own notification. LastError must still hold the failure after that close.
  EXPECT_EQ(log, (Log{"Closed>Bound", "error", "Bound>Closed", "closed(0)"}));
  EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
  EXPECT_NE(s.LastError(), 0);
}

TEST(SocketListen, PortInUseReportsBind) {
  // Holds its port for the whole test, so both passes below collide with it.
  TLoopbackServer first;
  for (bool withOnError : {true, false}) {
    TTestSocket s(nullptr);
    if (withOnError) s.OnError = [](TObject*) {};
    s.SetAddr("127.0.0.1");
    s.SetPort(first.Port());
    if (withOnError) {
      s.Listen();
      EXPECT_EQ(s.LastError(), WSAEADDRINUSE);
      // Closed, and the handle is not left behind.
      EXPECT_EQ(s.State(), wsClosed);
      EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
    } else {
      // Without OnError the same failure arrives as an exception, and its text names Bind as the
      // step that failed.
      EXPECT_EQ(Raised([&] { s.Listen(); }), "Address already in use (#10048 in Bind)");
    }
  }
}

TEST(SocketListen, ChecksReportInvalidArgument) {
  struct Case {
    std::function<void(TTestSocket&)> setup;
    const char* text;
  };
  // The order of the checks shows here: the second case lacks the address too, yet the protocol is
  // reported, so the protocol is checked before the address. Port "0" counts as assigned.
  const Case cases[] = {
      {[](TTestSocket& s) { s.SetAddr("127.0.0.1"); }, "Invalid argument (#10022 in listen: port not assigned)"},
      {[](TTestSocket& s) {
         s.SetPort("0");
         s.SetProto("");
       },
       "Invalid argument (#10022 in listen: protocol not assigned)"},
      {[](TTestSocket& s) { s.SetPort("0"); }, "Invalid argument (#10022 in listen: address not assigned)"},
  };
  for (const Case& k : cases) {
    TTestSocket s(nullptr);
    k.setup(s);
    EXPECT_EQ(Raised([&] { s.Listen(); }), k.text);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
  }
}

TEST(SocketListen, AcceptOnANonListeningSocket) {
  TTestSocket s(nullptr);
  EXPECT_EQ(Raised([&] { s.Accept(); }), "Invalid argument (#10022 in not a listening socket)");
  // With a handler set nothing is raised, so the caller learns of the failure from the returned
  // INVALID_SOCKET and from LastError.
  s.OnError = [](TObject*) {};
  EXPECT_EQ(s.Accept(), INVALID_SOCKET);
  EXPECT_EQ(s.LastError(), WSAEINVAL);
}

TEST(SocketListen, AcceptGivesAHandleForDup) {
  TLoopbackServer server;
  const int fd = PosixConnect(std::stoi(server.Port()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PumpUntil([&] { return !server.accepted.empty(); }));
  TTestSocket& peer = *server.accepted.front();
  // The accepted handle and the peer's handle are the same number: the peer works on the very
  // handle that Accept returned, not on a copy.
  EXPECT_EQ(server.listener->AcceptedHSocket(), peer.HSocket());
  EXPECT_EQ(peer.State(), wsConnected);
  EXPECT_EQ(peer.SelectEvent(), DupEventMask);
  std::string got;
  ReadAllInto(peer, &got);
  // Sent from the plain descriptor, so its arrival in got proves that the adopted handle delivers
  // read notifications.
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  EXPECT_TRUE(PumpUntil([&] { return got == "ping"; }));
  ::close(fd);
}

}  // namespace
}  // namespace nuv::test
