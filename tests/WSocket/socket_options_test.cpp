// Options handed to the system, seen as the exact calls and bytes, the buffer sizes, the
// process-wide version, and the log lines with their texts.
#include "WSocket/SocketFixture.h"

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// Connects c to a fresh listener with the entry points hooked; the calls stay in Calls().
struct THookedConnect {
  // The members, hooks included, are built before this body runs, so every call Connect makes is
  // recorded. setup runs after the address and port are set and before Connect, so the options it
  // chooses are in force when the connection is opened.
  explicit THookedConnect(const std::function<void(TTestSocket&)>& setup) {
    c.SetAddr("127.0.0.1");
    c.SetPort(server.Port());
    setup(c);
    c.Connect();
  }
  TLoopbackServer server;
  TTestSocket c{nullptr};
  TWinsockHooks hooks;  // declared last: removed first, while the sockets still hold Winsock
};

// The text of the call up to its value bytes. As it stands it matches a linger call with any
// value; with the bytes and a closing parenthesis appended it matches one exact value.
const std::string kLinger = SockOpt(SOL_SOCKET, SO_LINGER);
const std::string kNoDelay = SockOpt(IPPROTO_TCP, TCP_NODELAY);

TEST(SocketOptions, CustomKeepAliveSendsTheTwelveByteRecord) {
  THookedConnect h([](TTestSocket& c) {
    c.SetKeepAliveOnOff(wsKeepAliveOnCustom);
    c.SetKeepAliveTime(30000);
    c.SetKeepAliveInterval(1000);
  });
  // Three little-endian 32-bit fields: on = 1 gives 01000000, 30000 = 0x7530 gives 30750000, and
  // 1000 = 0x3E8 gives E8030000.
  EXPECT_EQ(Count("WSAIoctl(98000004,0100000030750000E8030000)"), 1);
  // The custom record replaces the plain option; the two are not both sent.
  EXPECT_EQ(Count(SockOpt(SOL_SOCKET, SO_KEEPALIVE)), 0);
}

TEST(SocketOptions, SystemKeepAliveSetsTheOption) {
  THookedConnect h([](TTestSocket& c) {
    c.SetKeepAliveOnOff(wsKeepAliveOnSystem);
    c.SetKeepAliveTime(30000);
  });
  // A four-byte 1, low byte first. The time set above has no effect in this mode, and no WSAIoctl
  // call carries it.
  EXPECT_EQ(Count(SockOpt(SOL_SOCKET, SO_KEEPALIVE, "01000000)")), 1);
  EXPECT_EQ(Count("WSAIoctl"), 0);
}

TEST(SocketOptions, LingerRecords) {
  struct Case {
    TSocketLingerOnOff onOff;
    int timeout;
    int calls;
    const char* bytes;
  };
  // The record is two little-endian 16-bit fields, the switch and then the seconds. 70000 - 65536
  // = 4464 = 0x1170, which appears as 7011. For wsLingerNoSet the bytes are empty, so both counts
  // below look for any linger call and expect none.
  const Case cases[] = {{wsLingerOff, 0, 1, "00000000)"},
                        {wsLingerOn, 70000, 1, "01007011)"},  // 70000 reaches the system as 4464
                        {wsLingerNoSet, 5, 0, ""}};
  for (const Case& k : cases) {
    THookedConnect h([&](TTestSocket& c) {
      c.SetLingerOnOff(k.onOff);
      c.SetLingerTimeout(k.timeout);
    });
    EXPECT_EQ(Count(kLinger), k.calls);
    EXPECT_EQ(Count(kLinger + k.bytes), k.calls);
  }
}

TEST(SocketOptions, LingerWithoutAHandle) {
  TTestSocket s(nullptr);
  s.SetLingerOnOff(wsLingerNoSet);
  // With wsLingerNoSet there is nothing to apply, so the missing handle does not matter; with
  // wsLingerOn it does.
  EXPECT_NO_THROW(s.ApplyLinger());
  s.SetLingerOnOff(wsLingerOn);
  // A marker value: the refusal is raised without replacing the last error.
  s.SetLastError(77);
  EXPECT_EQ(Raised([&] { s.ApplyLinger(); }), "Cannot set linger option at this time");
  EXPECT_EQ(s.LastError(), 77);
}

TEST(SocketOptions, AbortOfAConnectedSocketSwitchesLingerOff) {
  TConnectedPair pair([](TTestSocket& c) {
    c.SetLingerOnOff(wsLingerOn);
    c.SetLingerTimeout(10);
  });
  ASSERT_TRUE(pair.ok);
  pair.client->PutStringInSendBuffer("dropped");
  // Installed only once the pair is connected, so the first recorded call is the first one Abort
  // makes.
  TWinsockHooks hooks;
  pair.client->Abort();
  EXPECT_EQ(pair.client->BufferedByteCount(), 0);
  EXPECT_EQ(Calls().front(), kLinger + "00000A00)");  // off, with the timeout's low 16 bits
  EXPECT_EQ(pair.client->State(), wsClosed);
  EXPECT_EQ(pair.client->LingerOnOff(), wsLingerOff);
  // The record above still carried 10 (0x000A, shown as 0A00), so the stored timeout is cleared
  // only after it has been used.
  EXPECT_EQ(pair.client->LingerTimeout(), 0);
}

TEST(SocketOptions, NoDelayOnlyWithTheOption) {
  {
    THookedConnect h([](TTestSocket&) {});
    EXPECT_EQ(Count(kNoDelay), 0);
  }
  {
    THookedConnect h([](TTestSocket& c) { c.SetComponentOptions({wsoTcpNoDelay}); });
    // The value is an int with all bits set (-1); any nonzero value switches the option on.
    EXPECT_EQ(Count(kNoDelay + "FFFFFFFF)"), 1);
  }
}

TEST(SocketOptions, FailingNoDelayStopsConnect) {
  TLoopbackServer server;
  TTestSocket c(nullptr);
  int errors = 0;
  // With a handler assigned the failure is reported through it, so Connect returns here instead of
  // throwing.
  c.OnError = [&](TObject*) { ++errors; };
  c.SetAddr("127.0.0.1");
  c.SetPort(server.Port());
  c.SetComponentOptions({wsoTcpNoDelay});
  c.SetKeepAliveOnOff(wsKeepAliveOnSystem);
  TWinsockHooks hooks;
  // Makes the call whose text matches fail with this code.
  Faults().push_back({kNoDelay, WSAENOPROTOOPT});
  c.Connect();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(c.LastError(), WSAENOPROTOOPT);
  // The linger, keep-alive and connect calls must all be missing: the failed option ends the
  // sequence before any of them.
  EXPECT_EQ(Count(kLinger), 0);
  EXPECT_EQ(Count(SockOpt(SOL_SOCKET, SO_KEEPALIVE)), 0);
  EXPECT_EQ(Count("connect"), 0);
  // The failure does not close the socket by itself, which is why Abort follows.
  EXPECT_EQ(c.State(), wsOpened);
  c.Abort();
}

TEST(SocketOptions, BufferSizes) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  // Taken first, to show that changing the receive size leaves the send size alone.
  const int snd = c.SndBufSize();
  c.SetRcvBufSize(65536);
  EXPECT_EQ(c.RcvBufSize(), 65536);
  EXPECT_EQ(c.SndBufSize(), snd);
  c.SetSndBufSize(32768);
  EXPECT_EQ(c.SndBufSize(), 32768);
  TTestSocket closed(nullptr);
  // Without a handle the setter raises the system's error, while the getter below answers 0.
  EXPECT_EQ(Raised([&] { closed.SetRcvBufSize(1000); }), "Socket operation on non-socket (#10038 in setsockopt(SO_RCVBUF))");
  EXPECT_EQ(closed.RcvBufSize(), 0);
}

TEST(SocketOptions, RequestedVersion) {
  TTestSocket s(nullptr);
  EXPECT_EQ(s.ReqVerLow(), 1);
  EXPECT_EQ(s.ReqVerHigh(), 1);
  // An earlier test in the same process may have loaded Winsock already, and then the version can
  // no longer be changed.
  if (!WinsockLoaded()) {
    s.SetReqVerHigh(2);  // nothing loaded: taken for the next start-up
    EXPECT_EQ(WinsockReqVerHigh(), 2);
    // Put back so that the load below asks for 1.1, which the last two checks expect.
    s.SetReqVerHigh(1);
  }
  LoadWinsock("");
  s.SetReqVerLow(1);  // the current value: accepted silently
  // The message quotes the current Winsock error, so it is zeroed to give the fixed text "No Error
  // (#0".
  WSocket_WSASetLastError(0);
  EXPECT_EQ(Raised([&] { s.SetReqVerLow(2); }), "No Error (#0 in SetReqVerLow: WinSock version can't be changed now)");
  WSocket_WSASetLastError(0);
  EXPECT_EQ(Raised([&] { s.SetReqVerHigh(0); }), "No Error (#0 in SetReqVerHigh: WinSock version can't be changed now)");
  EXPECT_EQ(s.ReqVerLow(), 1);
  EXPECT_EQ(s.ReqVerHigh(), 1);
}

// Formats an address as the log lines show an unnamed socket: upper-case hex, padded to at least
// eight digits. 0x12AB becomes 000012AB, and a longer address is printed in full.
std::string Identity(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%08llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

TEST(SocketOptions, LogLinesOfConnectShutdownAndDataSent) {
  Log lines;
  TNuvLogger logger(nullptr);
  logger.SetLogOptions({loDestEvent, loWsockInfo, loWsockDump});
  logger.OnNuvLogEvent = [&](TObject* sender, TLogOption, const std::string& m) {
    EXPECT_NE(sender, nullptr);
    lines.push_back(m);
  };
  TLoopbackServer server;
  TTestSocket c(nullptr);
  c.SetNuvLogger(&logger);
  ConnectTo(c, server.Port());
  // Two lines are due before the close: the connect line, and the data-sent line that comes once
  // messages are pumped.
  ASSERT_TRUE(PumpUntil([&] { return lines.size() >= 2; }));
  // Read before Close, because the expected lines name the handle the socket had while it was
  // open.
  const SOCKET h = c.HSocket();
  c.Close();
  const std::string id = Identity(&c);
  EXPECT_EQ(lines, (Log{"TWSocket will connect to 127.0.0.1:" + server.Port(),
                        id + " TriggerDataSent " + std::to_string(h),
                        id + " TCustomWSocket.Shutdown 1 " + std::to_string(h)}));
  // Without the categories nothing is written.
  lines.clear();
  // Only the error category stays on, and this second connection runs without errors.
  logger.SetLogOptions({loDestEvent, loWsockErr});
  ConnectTo(c, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsConnected; }));
  c.Close();
  EXPECT_TRUE(lines.empty());
  c.SetNuvLogger(nullptr);
}

}  // namespace
}  // namespace nuv::test
