// Notifications, the data-available loop, receiving, closing, background exceptions,
// pause and resume, with the orders of events.
#include "WSocket/SocketFixture.h"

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
