// The socket object: defaults, message numbers, property writers and their refusals,
// adoption of a handle, the error reports, destruction and the use count.
#include <set>

#include "WSocket/SocketFixture.h"

namespace nuv::test {
namespace {

TEST(SocketObject, DefaultsAndSevenConsecutiveMessageNumbers) {
  TTestSocket s(nullptr);
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
  EXPECT_EQ(s.Proto(), "tcp");
  EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(s.LocalPort(), "0");
  EXPECT_EQ(s.Addr(), "");
  EXPECT_EQ(s.Port(), "");
  EXPECT_EQ(s.LingerOnOff(), wsLingerOff);  // graceful close by default
  EXPECT_EQ(s.LingerTimeout(), 0);
  EXPECT_EQ(s.KeepAliveOnOff(), wsKeepAliveOff);
  EXPECT_EQ(s.BufSize(), 1460);
  EXPECT_EQ(s.ListenBacklog(), 5);
  EXPECT_EQ(s.MultiCastIpTTL(), 1);
  EXPECT_EQ(s.FlushTimeout(), 60);
  EXPECT_EQ(s.SendFlags(), wsSendNormal);
  EXPECT_TRUE(s.AllSent());
  EXPECT_EQ(s.Counter(), nullptr);
  EXPECT_EQ(s.LastError(), 0);
  const UINT first = s.MsgRelease();
  const UINT numbers[] = {s.MsgAsyncSelect(), s.MsgLookupDone(), s.MsgReverseLookupDone(),
                          s.MsgCloseDelayed(), s.MsgTestException(), s.MsgLineData()};
  // The numbers are listed in the order they are expected to follow MsgRelease, so the entry at i
  // must be first + 1 + i, up to first + 6.
  for (UINT i = 0; i < 6; ++i) EXPECT_EQ(numbers[i], first + 1 + i);
}

TEST(SocketObject, SevenSocketsShareOneWindowWith49Numbers) {
  TTestSocket first(nullptr);
  // The count is taken relative to the first socket, because other users of the same window may
  // already hold numbers in it.
  const int before = first.WndHandler()->UsedSlots;
  std::vector<std::unique_ptr<TTestSocket>> more;
  for (int i = 0; i < 6; ++i) more.push_back(std::make_unique<TTestSocket>(nullptr));
  for (auto& s : more) EXPECT_EQ(s->Handle(), first.Handle());
  // Six more sockets with seven numbers each make 42. Together with the first socket's seven, that
  // is 49.
  EXPECT_EQ(first.WndHandler()->UsedSlots, before + 42);
  EXPECT_EQ(before % 7, 0);
}

TEST(SocketObject, AddrWriterTrimsAndRefusesWhileOpen) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  c.SetAddr("127.0.0.1");  // the same text while connected: nothing happens
  // No OnError is set yet, so the refusal is raised. It comes before the store, which is why Addr
  // still reads the old text.
  EXPECT_EQ(Raised([&] { c.SetAddr("localhost"); }), "Cannot change Addr if not closed");
  EXPECT_EQ(c.Addr(), "127.0.0.1");

  struct Case {
    std::function<void(TTestSocket&)> write;
    const char* text;
  };
  const Case cases[] = {
      {[](TTestSocket& s) { s.SetPort("1"); }, "Cannot change Port if not closed"},
      {[](TTestSocket& s) { s.SetProto("udp"); }, "Cannot change Proto if not closed"},
      {[](TTestSocket& s) { s.SetLocalPort("1"); }, "Cannot change LocalPort if not closed"},
      {[](TTestSocket& s) { s.SetLocalAddr("1.2.3.4"); }, "Cannot change LocalAddr if not closed"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Raised([&] { k.write(c); }), k.text);
  }
  // With OnError the refusal fires it instead and LastError keeps its value.
  c.SetLastError(1234);
  int errors = 0;
  c.OnError = [&](TObject* sender) {
    EXPECT_EQ(sender, &c);
    ++errors;
  };
  c.SetAddr("localhost");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(c.LastError(), 1234);
  EXPECT_EQ(c.Addr(), "127.0.0.1");
}

TEST(SocketObject, WritersStoreTrimmedTextsAndCloseResetsDefaults) {
  TTestSocket s(nullptr);
  s.SetAddr("  localhost\t");
  EXPECT_EQ(s.Addr(), "localhost");
  // An empty local address is stored as the any-address and not as an empty text, so a later bind
  // always has something to use.
  s.SetLocalAddr("");
  EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
  s.SetLocalPort(" 12 ");
  EXPECT_EQ(s.LocalPort(), " 12 ");  // stored unchanged

  // Linger is set to something other than its default, since the reset done by Close could not be
  // seen otherwise.
  TConnectedPair pair([](TTestSocket& c) { c.SetLingerOnOff(wsLingerNoSet); });
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  c.Close();
  EXPECT_EQ(c.Proto(), "tcp");
  EXPECT_EQ(c.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(c.LocalPort(), "0");
  EXPECT_EQ(c.LingerOnOff(), wsLingerOff);
  EXPECT_EQ(c.Addr(), "127.0.0.1");  // texts stay, but must be written again
  EXPECT_EQ(Raised([&] { c.Connect(); }), "Connect: No Port Specified");
  // Address and port both count as unassigned after the close, even though their texts can still
  // be read, so both are written before connecting.
  c.SetPort(pair.server.Port());
  c.SetAddr("127.0.0.1");  // the same text marks it assigned again
  c.Connect();
  EXPECT_TRUE(PumpUntil([&] { return c.State() == wsConnected; }));
}

TEST(SocketObject, LocalEndReadsErrorUnlessInUse) {
  TTestSocket s(nullptr);
  // Without a handle, the local port and address come back as the text "error", with nothing
  // raised. A caller that turns the port into a number has to check for it first.
  EXPECT_EQ(s.GetXPort(), "error");
  EXPECT_EQ(s.GetXAddr(), "error");
  TLoopbackServer server;
  EXPECT_NE(server.Port(), "0");
  EXPECT_NE(server.Port(), "error");
  EXPECT_EQ(server.listener->GetXAddr(), "127.0.0.1");
}

TEST(SocketObject, DupOfNoHandleReportsInvalidArgument) {
  // Both values count as no handle: 0 is refused just like INVALID_SOCKET.
  for (SOCKET h : {SOCKET{0}, INVALID_SOCKET}) {
    TTestSocket s(nullptr);
    std::vector<std::string> log;
    Watch(s, log);
    s.Dup(h);
    // The log holds the error and nothing else, so the refusal comes before any change of state.
    EXPECT_EQ(log, std::vector<std::string>{"error"});
    EXPECT_EQ(s.LastError(), WSAEINVAL);
    EXPECT_EQ(s.State(), wsClosed);
    s.OnError = nullptr;
    EXPECT_EQ(Raised([&] { s.Dup(h); }), "Invalid argument (#10022 in Dup)");
  }
}

TEST(SocketObject, AdoptedSocketIsConnectedWithoutSessionConnected) {
  std::vector<std::string> log;
  // The second callback sets the handlers on the accepting side before it adopts its handle.
  // Otherwise the change from Closed to Connected would be missed.
  TConnectedPair pair({}, [&](TTestSocket& s) { Watch(s, log); });
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(log, std::vector<std::string>{"Closed>Connected"});
  EXPECT_EQ(pair.Peer().GetPeerAddr(), "127.0.0.1");
  // The two ends must agree: the port the accepted side sees as remote is the one the client holds
  // locally.
  EXPECT_EQ(pair.Peer().GetPeerPort(), pair.client->GetXPort());
  EXPECT_GT(pair.Peer().SndBufSize(), 0);
  EXPECT_GT(pair.Peer().RcvBufSize(), 0);
}

TEST(SocketError, ReportsDescriptionCodeAndLabel) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {{WSAECONNREFUSED, "Connection refused (#10061 in Connect)"},
                        {0, "No Error (#0 in Connect)"}};
  for (const Case& k : cases) {
    // SocketError takes its code from Winsock's last error and not as an argument. It must
    // therefore be set directly before the call, with no other socket call in between.
    WSocket_WSASetLastError(k.code);
    EXPECT_EQ(Raised([&] { c.SocketError("Connect"); }), k.text);
    EXPECT_EQ(c.LastError(), k.code);
    // These codes are only reported and the connection stays open. A reset, in the next test,
    // closes it as well.
    EXPECT_EQ(c.State(), wsConnected);
    EXPECT_NE(c.HSocket(), INVALID_SOCKET);
  }
}

TEST(SocketError, ResetClosesBeforeTheReportInOrder) {
  std::vector<std::string> log;
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  Watch(c, log);
  // Both handlers replace those of Watch, so that each entry also shows what LastError holds at
  // that moment.
  c.OnSessionClosed = [&](TObject*, WORD e) {
    log.push_back("closed(" + std::to_string(e) + ") state " + StateName(c.State()) + " last " +
                  std::to_string(c.LastError()));
  };
  c.OnError = [&](TObject*) { log.push_back("error last " + std::to_string(c.LastError())); };
  WSocket_WSASetLastError(WSAECONNRESET);
  c.SocketError("Receive");
  // The session event gets 10054 as its argument while LastError still reads 0. The code is stored
  // only after the close, so a handler for the session's end must use its argument.
  EXPECT_EQ(log, (std::vector<std::string>{"closed(10054) state Connected last 0", "Connected>Closed",
                                           "error last 10054"}));
  EXPECT_EQ(c.HSocket(), INVALID_SOCKET);
  // The same report on a closed socket: no session event, no state change.
  log.clear();
  WSocket_WSASetLastError(WSAENOTCONN);
  c.SocketError("Send");
  // 10057 is WSAENOTCONN. With no session left to end, only the error is reported.
  EXPECT_EQ(log, std::vector<std::string>{"error last 10057"});
  // The peer sees the connection end.
  EXPECT_TRUE(PumpUntil([&] { return pair.Peer().State() == wsClosed; }));
}

TEST(SocketObject, DestroyingAnOpenSocketClosesItSilently) {
  std::vector<std::string> peerLog;
  std::vector<std::string> log;
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  Watch(*pair.client, log);
  pair.client.reset();
  EXPECT_EQ(std::count(log.begin(), log.end(), "closed(0)"), 0);
  // The log is attached after the client is gone but before any message is pumped, so the peer's
  // close notice can't have been handled yet.
  Watch(pair.Peer(), peerLog);
  EXPECT_TRUE(PumpUntil([&] { return pair.Peer().State() == wsClosed; }));
  std::erase(peerLog, "sent(0)");  // the adopted socket's first write-ready notice
  EXPECT_EQ(peerLog, (std::vector<std::string>{"closed(0)", "Connected>Closed"}));
}

TEST(SocketObject, LastSocketOutUnloadsWinsock) {
  {
    TTestSocket s(nullptr);
    s.SetAddr("127.0.0.1");
    s.SetPort("0");
    s.Listen();
    EXPECT_TRUE(WinsockLoaded());
    EXPECT_GE(WinsockUseCount(), 1);
  }
  // Exactly 0 is expected, so a socket still holding Winsock elsewhere in the process would make
  // this fail.
  EXPECT_EQ(WinsockUseCount(), 0);
  EXPECT_FALSE(WinsockLoaded());
  { TTestSocket unused(nullptr); }  // creating and freeing loads nothing
  EXPECT_FALSE(WinsockLoaded());
}

TEST(SocketObject, CounterMarksConnectionAndActivity) {
  // The counter has to exist before connecting, as the time of the connection is noted when it is
  // made.
  TConnectedPair pair([](TTestSocket& c) { c.CreateCounter(); });
  ASSERT_TRUE(pair.ok);
  TWSocketCounter* counter = pair.client->Counter();
  ASSERT_NE(counter, nullptr);
  EXPECT_NE(counter->ConnectedTicks, 0u);
  EXPECT_GT(counter->ConnectedTime, 0.0);
  EXPECT_EQ(counter->LastReceiveTicks, 0u);
  std::string got;
  ReadAllInto(*pair.client, &got);
  pair.Peer().SendStr("hello");
  ASSERT_TRUE(PumpUntil([&] { return got == "hello"; }));
  EXPECT_NE(counter->LastReceiveTicks, 0u);
  pair.client->SendStr("x");
  // The send time is noted within the call, so no pumping is needed here, unlike for the receive
  // time.
  EXPECT_NE(counter->LastSendTicks, 0u);
}

TEST(SocketObject, DestroyedLoggerIsForgotten) {
  TTestSocket s(nullptr);
  auto* logger = new TNuvLogger(nullptr);
  s.SetNuvLogger(logger);
  EXPECT_EQ(s.NuvLogger(), logger);
  // The logger has no owner and is freed here by hand. It must clear the socket's pointer as it
  // goes, or the socket would be left pointing at freed memory.
  delete logger;
  EXPECT_EQ(s.NuvLogger(), nullptr);
}

TEST(SocketObject, TimeValues) {
  TTestSocket s(nullptr);
  TTimeVal t{0, 5};
  TTimeVal u{0, 5};
  EXPECT_TRUE(s.TimeValIsSet(t));
  // The last argument decides how equal times count: {0, 5} against {0, 5} gives true with it and
  // false without. Once t is cleared to zero, the comparison holds without it too.
  EXPECT_TRUE(s.TimeValCompare(t, u, true));
  EXPECT_FALSE(s.TimeValCompare(t, u, false));
  s.TimeValClear(t);
  EXPECT_FALSE(s.TimeValIsSet(t));
  EXPECT_TRUE(s.TimeValCompare(t, u, false));
}

}  // namespace
}  // namespace nuv::test
