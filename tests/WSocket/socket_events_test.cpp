// Notifications, the data-available loop, receiving, closing, background exceptions,
// pause and resume, with the orders of events.
#include <algorithm>
#include <thread>

#include "WSocket/SocketFixture.h"
#include <nuv/WSocket/TWSocket.h>

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

TEST(SocketEvents, StreamClientConnectOrder) {
  Log log;
  TLoopbackServer server;
  TTestSocket c(nullptr);
  Watch(c, log);
  ConnectTo(c, server.Port());
  // Nothing has been pumped yet, so the log stops at Connecting: the outcome arrives as a message,
  // and a handler can't run before Connect returns.
  EXPECT_EQ(log, (Log{"Closed>Opened", "Opened>Connecting"}));
  // The wait is for five entries and not for wsConnected, because "connected(0)" and the first
  // write-ready notice, "sent(0)", come after that state change.
  ASSERT_TRUE(PumpUntil([&] { return log.size() >= 5; }));
  EXPECT_EQ(log, (Log{"Closed>Opened", "Opened>Connecting", "Connecting>Connected", "connected(0)",
                      "sent(0)"}));
}

TEST(SocketEvents, RefusedConnectPassesThroughConnected) {
  Log log;
  TTestSocket c(nullptr);
  Watch(c, log);
  ConnectTo(c, std::to_string(UnusedPort()));
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  // A refused connection still passes through wsConnected, and only the 10061 given to
  // OnSessionConnected tells it from a success. The close that follows carries 0, so a handler
  // that ignores the first code never learns of the failure.
  EXPECT_EQ(log, (Log{"Closed>Opened", "Opened>Connecting", "Connecting>Connected",
                      "connected(10061)", "Connected>Closed", "closed(0)"}));
}

TEST(SocketEvents, LocalCloseOrderAndCloseTwice) {
  Log none;
  Log log;
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  Watch(*pair.client, log);
  pair.client->Close();
  pair.client->Close();
  // The second Close adds nothing to the log, so calling it again is harmless. A local close
  // changes the state first and reports the session afterwards.
  EXPECT_EQ(log, (Log{"Connected>Closed", "closed(0)"}));
  // Close of a socket never opened: nothing at all.
  TTestSocket fresh(nullptr);
  Watch(fresh, none);
  fresh.Close();
  EXPECT_EQ(fresh.State(), wsClosed);
  EXPECT_TRUE(none.empty());
}

// The peer sends 3000 bytes and closes; the handler takes 100 bytes per call.
struct PeerCloseCase {
  TWSocketOptions options;
};

class SocketPeerClose : public ::testing::TestWithParam<PeerCloseCase> {};

TEST_P(SocketPeerClose, DeliversAllDataBeforeSessionClosed) {
  Log log;
  // The options are set in the callback so that they are in place before the connection is made.
  TConnectedPair pair([](TTestSocket& c) { c.SetComponentOptions(GetParam().options); });
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  Watch(c, log);
  std::string got;
  std::string atClose;
  c.OnDataAvailable = [&](TObject*, WORD) {
    char buf[100];
    const int n = c.Receive(buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  };
  // This replaces the handler set by Watch, so it must come after it. It keeps what had been
  // received by then, and the comparison would show any byte delivered after the close was
  // reported.
  c.OnSessionClosed = [&](TObject*, WORD e) {
    atClose = got;
    log.push_back(std::string("closed(") + std::to_string(e) + ") in " + StateName(c.State()));
  };
  const std::string data(3000, 'd');
  pair.Peer().SendStr(data);
  pair.Peer().Close();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  EXPECT_EQ(atClose, data);
  // When the peer closes, the order is the reverse of a local Close: the session event comes
  // first, while the state still reads Connected. All 3000 bytes, at least 30 calls of the
  // handler, lie before it.
  EXPECT_EQ(log, (Log{"closed(0) in Connected", "Connected>Closed"}));
}

// The empty option set leaves the receive loop on and the other switches it off. Both must deliver
// everything, however the calls are spread over notifications.
INSTANTIATE_TEST_SUITE_P(Loop, SocketPeerClose,
                         ::testing::Values(PeerCloseCase{{}}, PeerCloseCase{{wsoNoReceiveLoop}}));

TEST(SocketEvents, LoopCallsAgainWhileDataWaits) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  int calls = 0;
  std::string got;
  c.OnDataAvailable = [&](TObject*, WORD) {
    // Reads nothing the first four times: the loop keeps asking while bytes wait.
    if (++calls < 5) return;
    char buf[64];
    const int n = c.Receive(buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  };
  pair.Peer().SendStr("abc");
  ASSERT_TRUE(PumpUntil([&] { return got == "abc"; }));
  // Four calls read nothing and the fifth takes all three bytes. With nothing left waiting the
  // loop ends, so there is no sixth call.
  EXPECT_EQ(calls, 5);
}

// A socket whose plain peer sends far more than one notification's share once started
// (from a thread of its own, which blocks until the rest is taken, so that bytes keep
// waiting). Its handler takes a line, or readSize bytes, per call, and may take its time.
// It records, per read notification, the handler calls and the bytes read off the network.
class TFloodedSocket : public TWSocket {
 public:
  TFloodedSocket(int listenFd, int port, std::string data, bool lineMode, int readSize,
                 int handlerUs = 0)
      : TWSocket(nullptr), sent(std::move(data)) {
    SetAddr("127.0.0.1");
    SetPort(std::to_string(port));
    if (lineMode) {
      SetLineEnd("\n");
      SetLineMode(true);
    }
    OnDataAvailable = [this, lineMode, readSize, handlerUs](TObject*, WORD) {
      if (++calls == 1 && firstCall) firstCall();
      if (handlerUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(handlerUs));
      if (lineMode) {
        got += ReceiveStr();
        return;
      }
      std::vector<char> buf(static_cast<std::size_t>(readSize));
      const int n = Receive(buf.data(), readSize);
      if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    };
    Connect();
    peer = PosixAccept(listenFd);
  }
  // Once connected, and before the thread reads: the peer sends, and this waits, without
  // reading, until the kernel holds n bytes for the socket (the line layer's own count is
  // that of its line).
  bool StartAndWaitHeld(int n) {
    sender = std::thread([this] { ::send(peer, sent.data(), sent.size(), MSG_NOSIGNAL); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (TCustomWSocket::RcvdCount() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  ~TFloodedSocket() override {
    if (peer >= 0) ::shutdown(peer, SHUT_RDWR);  // unblocks a sender still at work
    if (sender.joinable()) sender.join();
    if (peer >= 0) ::close(peer);
  }
  bool Complete() const { return got.size() == sent.size(); }

  const std::string sent;
  std::string got;
  int peer = -1;
  std::thread sender;
  int calls = 0;  // in all
  std::function<void()> firstCall;
  int notifications = 0;  // read notifications served
  int maxCallsPerNotification = 0;
  std::int64_t maxBytesPerNotification = 0;

 protected:
  void Do_FD_READ(TMessage& msg) override {
    ++notifications;
    const int callsBefore = calls;
    const std::int64_t readBefore = ReadCount();
    TWSocket::Do_FD_READ(msg);
    maxCallsPerNotification = std::max(maxCallsPerNotification, calls - callsBefore);
    maxBytesPerNotification = std::max(maxBytesPerNotification, ReadCount() - readBefore);
  }
};

std::string NumberedLines(int count) {
  std::string s;
  char line[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%07d\n", i);
    s += line;
  }
  return s;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 253);
  return s;
}

struct BoundedCase {
  const char* name;
  bool lineMode;
  int readSize;   // of the raw handler's Receive
  int handlerUs;  // the time each handler call takes at least
  std::size_t dataSize;
  int maxCalls;  // per notification; 0: not looked at (one call per line)
};

void PrintTo(const BoundedCase& c, std::ostream* os) { *os << c.name; }

class BoundedLoop : public ::testing::TestWithParam<BoundedCase> {};

// Two sockets of one thread, each with more waiting than one notification's share: each
// notification does a bounded amount of work, the second socket is served before the
// first has read all it could, and each gets every byte (every line) in order.
TEST_P(BoundedLoop, ServesEverySocketInTurnAndDeliversAllInOrder) {
  const BoundedCase& c = GetParam();
  int port = 0;
  const int listenFd = PosixListen(&port);
  const std::string data =
      c.lineMode ? NumberedLines(static_cast<int>(c.dataSize / 8)) : Pattern(c.dataSize);
  TFloodedSocket a(listenFd, port, data, c.lineMode, c.readSize, c.handlerUs);
  TFloodedSocket b(listenFd, port, data, c.lineMode, c.readSize, c.handlerUs);
  ::close(listenFd);
  ASSERT_TRUE(a.peer >= 0 && b.peer >= 0);
  ASSERT_TRUE(PumpUntil([&] { return a.State() == wsConnected && b.State() == wsConnected; }));
  PumpFor(20);  // the write notifications that follow the connections
  // Both sockets have bytes waiting at the thread's first look.
  ASSERT_TRUE(a.StartAndWaitHeld(16 * 1024) && b.StartAndWaitHeld(16 * 1024));
  // The most one notification may read: its budget and the round that crossed it.
  const int share = ReceiveLoopBytes + std::max(c.readSize, MinLineRead + 16);

  std::int64_t otherReadAtFirstCall = -1;
  a.firstCall = [&] { otherReadAtFirstCall = std::max(otherReadAtFirstCall, b.ReadCount()); };
  b.firstCall = [&] { otherReadAtFirstCall = std::max(otherReadAtFirstCall, a.ReadCount()); };
  ASSERT_TRUE(PumpUntil([&] { return a.Complete() && b.Complete(); }, 20000))
      << a.got.size() << " " << b.got.size();
  EXPECT_TRUE(a.got == data);
  EXPECT_TRUE(b.got == data);
  EXPECT_LE(otherReadAtFirstCall, share);
  EXPECT_LE(a.maxBytesPerNotification, share);
  EXPECT_LE(b.maxBytesPerNotification, share);
  if (c.maxCalls > 0) {
    EXPECT_LE(a.maxCallsPerNotification, c.maxCalls);
    EXPECT_LE(b.maxCallsPerNotification, c.maxCalls);
  }
}

// Raw reads of 512 bytes meet the round limit first, of up to 32 KiB the byte limit; handler
// calls of 2 ms meet the time limit after 3; lines are read 4 KiB a round.
INSTANTIATE_TEST_SUITE_P(
    Loop, BoundedLoop,
    ::testing::Values(BoundedCase{"Rounds", false, 512, 0, 512 * 1024, ReceiveLoopRounds},
                      BoundedCase{"Bytes", false, 32 * 1024, 0, 1024 * 1024, 0},
                      BoundedCase{"Time", false, 512, 2000, 32 * 1024, ReceiveLoopMs / 2 + 1},
                      BoundedCase{"Lines", true, 0, 0, 512 * 1024, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The binding posts a read notification after every read that leaves bytes waiting, so a
// flooded socket's turn leaves several behind it; they must not each become a turn, or the
// socket's share of the thread would grow with every turn it takes.
TEST(SocketEvents, AFloodedSocketTakesOneTurnAtATimeBesideAQuietOne) {
  int port = 0;
  const int listenFd = PosixListen(&port);
  TFloodedSocket flooded(listenFd, port, Pattern(4 << 20), false, 512);
  TFloodedSocket quiet(listenFd, port, "", false, 512);
  ::close(listenFd);
  ASSERT_TRUE(flooded.peer >= 0 && quiet.peer >= 0);
  ASSERT_TRUE(
      PumpUntil([&] { return flooded.State() == wsConnected && quiet.State() == wsConnected; }));
  PumpFor(20);
  ASSERT_TRUE(flooded.StartAndWaitHeld(16 * 1024));
  ASSERT_TRUE(PumpUntil([&] { return flooded.notifications >= 50; }));
  for (std::size_t i = 1; i <= 3; ++i) {
    const int before = flooded.notifications;
    ASSERT_EQ(::send(quiet.peer, "q", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return quiet.got.size() == i; }));
    EXPECT_LE(flooded.notifications - before, 3) << "query " << i;
    ASSERT_TRUE(PumpUntil([&] { return flooded.notifications >= before + 20; }));  // still flooded
  }
}

// The rest of a bounded turn waits in a queued notification; a Pause that drops it and
// the Resume after it must still bring every byte.
TEST(SocketEvents, PauseBetweenBoundedTurnsAndResumeBringTheRest) {
  int port = 0;
  const int listenFd = PosixListen(&port);
  const std::string data = Pattern(256 * 1024);
  TFloodedSocket s(listenFd, port, data, false, 512);
  ::close(listenFd);
  ASSERT_GE(s.peer, 0);
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  PumpFor(20);
  ASSERT_TRUE(s.StartAndWaitHeld(64 * 1024));
  ASSERT_TRUE(PumpUntil([&] { return s.calls > 0; }));  // one turn, then back here
  EXPECT_LE(s.calls, ReceiveLoopRounds);
  EXPECT_EQ(s.Pause(), 0);
  PumpFor(50);
  const int callsPaused = s.calls;
  PumpFor(50);
  EXPECT_EQ(s.calls, callsPaused);
  EXPECT_EQ(s.Resume(), 0);
  ASSERT_TRUE(PumpUntil([&] { return s.Complete(); }, 20000)) << s.got.size();
  EXPECT_TRUE(s.got == data);
}

TEST(SocketEvents, NoReceiveLoopFiresOncePerNotification) {
  TConnectedPair pair([](TTestSocket& c) { c.SetComponentOptions({wsoNoReceiveLoop}); });
  ASSERT_TRUE(pair.ok);
  int calls = 0;
  pair.client->OnDataAvailable = [&](TObject*, WORD) { ++calls; };  // reads nothing
  pair.Peer().SendStr("abc");
  ASSERT_TRUE(PumpUntil([&] { return calls > 0; }));
  // The extra pumping gives an unwanted second call time to show up. The three bytes stay unread
  // in the meantime.
  PumpFor(100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pair.client->RcvdCount(), 3);
}

TEST(SocketEvents, WithoutHandlerDataIsDiscardedIn1024BytePieces) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  {
    TWinsockHooks hooks;
    pair.Peer().SendStr(std::string(3000, 'x'));
    // 3000 bytes need at least three reads of up to 1024, the last one for 952, and more if they
    // arrive in parts. The second condition keeps the wait from ending while bytes are still left.
    ASSERT_TRUE(PumpUntil([&] { return Count("recv") >= 3 && c.RcvdCount() == 0; }));
    for (const auto& call : Calls()) {
      // Finding the text at position 0 makes this a test for the start of the record. The number
      // recorded is the room offered and not the bytes returned, so the last, shorter read shows
      // 1024 as well.
      if (call.rfind("recv", 0) == 0) {
        EXPECT_EQ(call, "recv(1024)");
      }
    }
  }
  std::string got;
  ReadAllInto(c, &got);
  pair.Peer().SendStr("still usable");
  EXPECT_TRUE(PumpUntil([&] { return got == "still usable"; }));
}

TEST(SocketEvents, DataHandlerExceptionOnlyEndsTheLoop) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  int bg = 0;
  int calls = 0;
  c.OnBgException = [&](TObject*, Exception&, bool&) { ++bg; };
  c.OnDataAvailable = [&](TObject*, WORD) {
    ++calls;
    throw ESocketException("handler failed");
  };
  pair.Peer().SendStr("abc");
  ASSERT_TRUE(PumpUntil([&] { return calls > 0; }));
  PumpFor(50);
  // The three bytes are still waiting, so without the exception the loop would have called again.
  // It doesn't reach OnBgException or close the socket, unlike an exception from
  // OnSessionConnected, and the data can still be read afterwards.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bg, 0);
  EXPECT_EQ(c.State(), wsConnected);
  EXPECT_EQ(c.ReceiveStr(), "abc");
}

TEST(SocketEvents, SessionConnectedExceptionAbortsUnlessKept) {
  for (bool keep : {false, true}) {
    TLoopbackServer server;
    TTestSocket c(nullptr);
    std::string bgText;
    c.OnBgException = [&](TObject* sender, Exception& e, bool& canClose) {
      EXPECT_EQ(sender, &c);
      bgText = e.Message();
      // The flag is touched only when the socket is to be kept. The other run leaves it as it came
      // and the socket closes, so a handler that ignores it accepts the close.
      if (keep) canClose = false;
    };
    c.OnSessionConnected = [](TObject*, WORD) { throw ESocketException("in connected"); };
    ConnectTo(c, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return !bgText.empty(); }));
    EXPECT_EQ(bgText, "in connected");
    EXPECT_EQ(c.State(), keep ? wsConnected : wsClosed);
  }
}

TEST(SocketEvents, TestExceptionMessageGoesToBgException) {
  for (bool keep : {false, true}) {
    TConnectedPair pair;
    ASSERT_TRUE(pair.ok);
    TTestSocket& c = *pair.client;
    std::string text;
    std::string cls;
    c.OnBgException = [&](TObject*, Exception& e, bool& canClose) {
      text = e.Message();
      cls = e.ClassName();
      canClose = !keep;
    };
    // The message is posted to the window that the socket shares with others. Its number is what
    // picks out this socket and the test exception.
    PostMessage(c.Handle(), c.MsgTestException(), 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !text.empty(); }));
    EXPECT_EQ(text, "Test exception in WSocket");
    EXPECT_EQ(cls, "ESocketException");
    EXPECT_EQ(c.State(), keep ? wsConnected : wsClosed);
  }
}

TEST(SocketEvents, ReceiveStrWithNothingWaiting) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(pair.client->ReceiveStr(), "");
  // The empty text alone doesn't tell "nothing yet" from a real failure, so a caller has to look
  // at LastError.
  EXPECT_EQ(pair.client->LastError(), WSAEWOULDBLOCK);
}

TEST(SocketEvents, PauseStopsDataAvailableAndResumeBringsItBack) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  std::string got;
  ReadAllInto(c, &got);
  EXPECT_EQ(c.Pause(), 0);
  EXPECT_TRUE(c.Paused());
  pair.Peer().SendStr("while paused");
  PumpFor(100);
  EXPECT_EQ(got, "");
  // No further data is sent after this point, so Resume itself must bring about a notice for the
  // bytes that came during the pause.
  EXPECT_EQ(c.Resume(), 0);
  EXPECT_TRUE(PumpUntil([&] { return got == "while paused"; }));
}

TEST(SocketEvents, CloseDelayedClosesFromTheLoop) {
  Log log;
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  Watch(c, log);
  c.OnDataAvailable = [&](TObject*, WORD) {
    c.ReceiveStr();
    // The close is only requested here. "asked" stands before the state change in the log, which
    // shows that the handler finishes before the socket goes away.
    EXPECT_TRUE(c.CloseDelayed());
    log.push_back("asked");
  };
  pair.Peer().SendStr("bye");
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  EXPECT_EQ(log, (Log{"asked", "Connected>Closed", "closed(0)"}));
}

TEST(SocketEvents, CloseNotificationWhileConnectingIsIgnored) {
  Log log;
  TLoopbackServer server;
  TTestSocket c(nullptr);
  Watch(c, log);
  ConnectTo(c, server.Port());
  ASSERT_EQ(c.State(), wsConnecting);
  // A close notice with error 0 is built by hand and passed straight to the handler, as pumping
  // might complete the connection first.
  TMessage msg{c.MsgAsyncSelect(), c.HSocket(), WSAMakeSelectReply(FD_CLOSE, 0), 0};
  c.HandleAsyncSelect(msg);
  EXPECT_EQ(c.State(), wsConnecting);
  EXPECT_EQ(std::count(log.begin(), log.end(), "closed(0)"), 0);
}

TEST(SocketEvents, HandlerClosingInsideTheCloseNotificationReportsOnce) {
  Log log;
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  Watch(c, log);
  c.OnDataAvailable = [&](TObject*, WORD) {
    c.ReceiveStr();
    // The peer's own close may still be on its way as a notice when this runs. The pumping after
    // the wait lets it arrive, and it must not report the session closed a second time.
    c.Close();  // a handler that closes on the last data
  };
  pair.Peer().SendStr("last");
  pair.Peer().Close();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  PumpFor(50);
  EXPECT_EQ(std::count(log.begin(), log.end(), "closed(0)"), 1);
}

TEST(SocketEvents, ReconnectFromSessionClosedKeepsTheNewSession) {
  TLoopbackServer server;
  TTestSocket c(nullptr);
  int closes = 0;
  int connects = 0;
  c.OnSessionConnected = [&](TObject*, WORD) { ++connects; };
  c.OnSessionClosed = [&](TObject*, WORD) {
    // Only the first close connects again. Without the count, the final Close would start yet
    // another session.
    if (++closes == 1) {
      ConnectTo(c, server.Port());
    }
  };
  ConnectTo(c, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return connects == 1; }));
  c.Close();
  // The handler has already connected again inside Close. When Close returns, the socket must hold
  // the new handle and not have it wiped by the rest of the old close.
  EXPECT_NE(c.HSocket(), INVALID_SOCKET);
  ASSERT_TRUE(PumpUntil([&] { return connects == 2 && c.State() == wsConnected; }));
  c.Close();
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(c.State(), wsClosed);
}

TEST(SocketEvents, DrainUntilClosedReturnsWhenThePeerHasClosed) {
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  std::string got;
  ReadAllInto(c, &got);
  pair.Peer().SendStr("tail");
  pair.Peer().Close();
  // No PumpUntil is needed around this call: it returns only after the waiting data has gone to
  // the handler and the socket is closed.
  c.DrainUntilClosed();
  EXPECT_EQ(got, "tail");
  EXPECT_EQ(c.State(), wsClosed);
}

}  // namespace
}  // namespace nuv::test
