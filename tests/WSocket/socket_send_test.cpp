// Sending through the buffer: gathered send calls, OnSendData per block and OnDataSent in their
// order, would-block buffering, a lost connection, Flush, and the graceful close.
#include <algorithm>
#include <atomic>
#include <thread>

#include "WSocket/SocketFixture.h"

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// The bytes repeat every 251 positions. A block of 1460 is not a multiple of that (1460 = 5 * 251
// + 205), so a lost or swapped block shifts the pattern and the comparison fails.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A client socket connected to a plain blocking peer descriptor.
struct TPosixPeerPair {
  // Listens first so that Connect has a target, and runs setup before Connect. If accepting fails,
  // the wait is skipped and ok stays false, so callers must check ok before using the pair.
  explicit TPosixPeerPair(std::function<void(TTestSocket&)> setup = {}) {
    listenFd = PosixListen(&port);
    client = std::make_unique<TTestSocket>(nullptr);
    client->SetAddr("127.0.0.1");
    client->SetPort(std::to_string(port));
    if (setup) setup(*client);
    client->Connect();
    peer = PosixAccept(listenFd);
    ok = peer >= 0 && PumpUntil([&] { return client->State() == wsConnected; });
  }
  ~TPosixPeerPair() {
    // The client goes first, while its peer and the listener are still open; left to the members'
    // own destruction it would go after both.
    client.reset();
    if (peer >= 0) ::close(peer);
    ::close(listenFd);
  }
  // Reads until end of data or error; false when the connection was reset.
  bool ReadToEnd(std::string* into, int pauseUs = 0) const {
    char buf[65536];
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      // Ten seconds without data also counts as failure, so a reader thread cannot hang for ever.
      if (poll(&p, 1, 10000) != 1) return false;
      const ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return false;
      into->append(buf, static_cast<std::size_t>(n));
      // A pause after each read turns this into a slow reader.
      if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
    }
  }

  int port = 0;
  int listenFd = -1;
  int peer = -1;
  std::unique_ptr<TTestSocket> client;
  bool ok = false;
};

// The blocks go out in one gathered call; OnSendData still comes once per block.
TEST(SocketSend, ThreeThousandBytesGoOutInBlocksThenOneDataSent) {
  Log log;
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  PumpFor(20);  // the write-ready notice that follows the connection
  TTestSocket& c = *pair.client;
  Watch(c, log);
  TWinsockHooks hooks;
  EXPECT_EQ(c.Send(Pattern(3000).data(), 3000), 3000);
  EXPECT_EQ(log, (Log{"senddata(1460)", "senddata(1460)", "senddata(80)"}));
  EXPECT_EQ(Calls(), (Log{"WSASend(1460+1460+80)"}));
  ASSERT_TRUE(PumpUntil([&] { return log.size() == 4; }));
  PumpFor(20);
  EXPECT_EQ(log.back(), "sent(0)");
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(c.WriteCount(), 3000);
}

TEST(SocketSend, ZeroBytesStillLeadToOneDataSent) {
  Log log;
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  PumpFor(20);
  Watch(*pair.client, log);
  EXPECT_EQ(pair.client->Send(nullptr, 0), 0);
  // OnDataSent is not fired inside Send, even when there is nothing to transmit.
  EXPECT_TRUE(log.empty());
  PumpFor(50);
  EXPECT_EQ(log, Log{"sent(0)"});
}

// A small write behind an empty buffer goes out without being buffered first, but what
// the binding does not take must still wait in the buffer, in order.
TEST(SocketSend, ShortSendOfASmallWriteKeepsTheRestBuffered) {
  Log log;
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  PumpFor(20);
  TTestSocket& c = *pair.client;
  Watch(c, log);
  // Static so that the lambda can use it without a capture. It outlives the test, so it is set
  // again on each run.
  static bool shortOnce;
  shortOnce = true;
  WinsockEntryPoints().send = [](SOCKET s, const char* b, int len, int flags) {
    if (shortOnce) {
      shortOnce = false;
      // The first call takes 3 of the 10 bytes and the later calls are normal, which leaves 7 to
      // wait in the buffer.
      len = 3;
    }
    return winsock::send(s, b, len, flags);
  };
  // The result counts all accepted bytes, sent or buffered, so it is 10 although only 3 have left.
  EXPECT_EQ(c.SendStr("0123456789"), 10);
  EXPECT_EQ(log, Log{"senddata(3)"});
  EXPECT_EQ(c.BufferedByteCount(), 7);
  EXPECT_FALSE(c.AllSent());
  // The notice the binding posts once the connection takes bytes again.
  PostMessage(c.Handle(), c.MsgAsyncSelect(), c.HSocket(), WSAMakeSelectReply(FD_WRITE, 0));
  ASSERT_TRUE(PumpUntil([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (Log{"senddata(3)", "senddata(7)", "sent(0)"}));
  WinsockEntryPoints().send = nullptr;
  c.Close();
  std::string got;
  EXPECT_TRUE(pair.ReadToEnd(&got));
  EXPECT_EQ(got, "0123456789");
}

TEST(SocketSend, NotConnected) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  EXPECT_EQ(s.SendStr(""), 0);  // no check at all for an empty string
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(s.SendStr("abc"), -1);
  EXPECT_EQ(log, Log{"error"});
  EXPECT_EQ(s.LastError(), WSAENOTCONN);
  // Refused data is not kept for a later connection.
  EXPECT_EQ(s.BufferedByteCount(), 0);
  s.OnError = nullptr;
  EXPECT_EQ(Raised([&] { s.SendByte('x'); }), "Socket is not connected (#10057 in Send)");
}

// Connecting discards what was put in the buffer earlier, so the peer sees only the text sent
// afterwards.
TEST(SocketSend, BytesBufferedBeforeConnectAreNeverSent) {
  TPosixPeerPair pair([](TTestSocket& c) { c.PutStringInSendBuffer("early"); });
  ASSERT_TRUE(pair.ok);
  pair.client->SendStr("late");
  pair.client->Flush();
  pair.client->Close();
  std::string got;
  EXPECT_TRUE(pair.ReadToEnd(&got));
  EXPECT_EQ(got, "late");
}

TEST(SocketSend, WouldBlockKeepsTheRestBufferedUntilWritable) {
  Log log;
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  PumpFor(20);
  TTestSocket& c = *pair.client;
  int dataSent = 0;
  c.OnDataSent = [&](TObject*, WORD e) {
    EXPECT_EQ(e, 0);
    ++dataSent;
  };
  // Short gathered sends end inside a block: OnSendData still tells each block's part.
  std::int64_t reported = 0;
  int largest = 0;
  c.OnSendData = [&](TObject*, int n) {
    reported += n;
    largest = std::max(largest, n);
  };
  const std::string data = Pattern(16 << 20);  // more than the system buffers hold
  EXPECT_EQ(c.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  EXPECT_FALSE(c.AllSent());
  EXPECT_GT(c.BufferedByteCount(), 0);
  std::string got;
  std::thread reader([&] { pair.ReadToEnd(&got); });
  const bool done = PumpUntil([&] { return dataSent > 0; }, 30000);
  if (!done) ::shutdown(pair.peer, SHUT_RDWR);  // lets the reader end
  ASSERT_TRUE(done);
  EXPECT_EQ(c.BufferedByteCount(), 0);
  EXPECT_TRUE(c.AllSent());
  c.Close();
  reader.join();
  EXPECT_EQ(dataSent, 1);
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_EQ(reported, static_cast<std::int64_t>(data.size()));
  EXPECT_LE(largest, c.BufSize());
}

// The peer sends a query and ends its side; the socket answers from OnSessionClosed and
// closes after the end of data (the close leaves out the shutdown then). The peer, reading
// slowly, still gets the whole answer and a graceful end, whether a handler read the query
// or the loop read it away.
TEST(SocketSend, AnswerAndCloseAfterThePeersEndOfDataEndGracefully) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "handler reads" : "no handler");
    TPosixPeerPair pair;
    ASSERT_TRUE(pair.ok);
    TTestSocket& c = *pair.client;
    std::string query;
    if (reads) {
      c.OnDataAvailable = [&](TObject*, WORD) {
        char buf[16];
        const int n = c.Receive(buf, sizeof(buf));
        if (n > 0) query.append(buf, static_cast<std::size_t>(n));
      };
    }
    const std::string answer = Pattern(1 << 20);
    c.OnSessionClosed = [&](TObject*, WORD) {
      c.Send(answer.data(), static_cast<int>(answer.size()));
      c.Flush();
    };
    ASSERT_EQ(::send(pair.peer, "query", 5, 0), 5);
    ASSERT_EQ(::shutdown(pair.peer, SHUT_WR), 0);
    std::string got;
    bool graceful = false;
    std::thread reader([&] { graceful = pair.ReadToEnd(&got, 200); });
    ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
    reader.join();
    EXPECT_EQ(query, reads ? "query" : "");
    EXPECT_TRUE(graceful);
    EXPECT_TRUE(got == answer);
  }
}

// A close with the peer's bytes still unread shuts the sending side down first: the peer
// reads the end of data (the close's reset comes after it) instead of a reset at once.
TEST(SocketSend, CloseWithThePeersBytesUnreadSendsTheEndOfDataFirst) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  c.OnDataAvailable = [&](TObject*, WORD) {
    char buf[10];
    c.Receive(buf, sizeof(buf));
    c.Close();
  };
  const std::string data = Pattern(1000);
  ASSERT_EQ(::send(pair.peer, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  std::string got;
  EXPECT_TRUE(pair.ReadToEnd(&got));
  EXPECT_EQ(got, "");
}

// With linger on for 0 seconds a close resets the connection and the peer loses what it
// had not read yet; the default lets the close finish in the background.
TEST(SocketSend, CloseAfterFlushDeliversEverythingGracefully) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  const std::string data = Pattern(3 << 20);
  std::string got;
  bool graceful = false;
  // The pauses keep data unread when Close runs, so a close that reset the connection would lose
  // bytes and make graceful false.
  std::thread reader([&] { graceful = pair.ReadToEnd(&got, 500); });  // a slow reader
  pair.client->Send(data.data(), static_cast<int>(data.size()));
  pair.client->Flush();
  pair.client->Close();
  reader.join();
  EXPECT_TRUE(graceful);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(SocketSend, HandlerSendingFromOnSendDataSendsEachByteOnce) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  // The inner SendStr fires this same handler again; without the flag it would send without end.
  bool more = true;
  c.OnSendData = [&](TObject*, int) {
    if (more) {
      more = false;
      // The first call comes after one block of 1460, with 1540 'A' still waiting. The new bytes
      // must line up behind those, and the waiting ones must not be sent twice.
      c.SendStr(std::string(100, 'B'));
    }
  };
  c.SendStr(std::string(3000, 'A'));
  c.Flush();
  c.Close();
  std::string got;
  EXPECT_TRUE(pair.ReadToEnd(&got));
  EXPECT_EQ(got, std::string(3000, 'A') + std::string(100, 'B'));
}

TEST(SocketSend, LostConnectionClosesAndReportsOnceWithTheError) {
  // Each of these codes means the connection is gone; the next test shows an error that does not.
  for (int code : {WSAEINVAL, WSAENOTSOCK, WSAECONNABORTED, WSAECONNRESET, WSAENOTCONN}) {
    std::vector<std::string> lines;
    Log log;
    TNuvLogger logger(nullptr);
    logger.SetLogOptions({loDestEvent, loWsockErr});
    logger.OnNuvLogEvent = [&](TObject*, TLogOption, const std::string& m) { lines.push_back(m); };
    TPosixPeerPair pair;
    ASSERT_TRUE(pair.ok);
    PumpFor(20);
    TTestSocket& c = *pair.client;
    c.SetName("Cli");
    c.SetNuvLogger(&logger);
    Watch(c, log);
    {
      TWinsockHooks hooks;
      Faults().push_back({"send(", code});
      // The byte was accepted, so 1 is returned; the failure arrives through the close.
      EXPECT_EQ(c.SendStr("x"), 1);
    }
    PumpFor(20);
    // The state changes first, then one close event carries the code. OnError is not fired, or
    // "error" would be in the log.
    EXPECT_EQ(log, (Log{"Connected>Closed", "closed(" + std::to_string(code) + ")"}));
    EXPECT_EQ(lines, Log{"Cli Winsock Send failed - " + SocketErrorText(code)});
    c.SetNuvLogger(nullptr);
  }
}

TEST(SocketSend, OtherSendErrorsAreReported) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  TWinsockHooks hooks;
  Faults().push_back({"send(", WSAENOBUFS});
  EXPECT_EQ(Raised([&] { pair.client->SendStr("x"); }), "No buffer space available (#10055 in TryToSend failed)");
  // This error leaves the connection open and the byte in the buffer.
  EXPECT_EQ(pair.client->State(), wsConnected);
  EXPECT_EQ(pair.client->BufferedByteCount(), 1);  // still buffered
}

TEST(SocketSend, SendFlagsAndBlockSize) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  c.SetSendFlags(wsSendUrgent);
  EXPECT_EQ(c.SendFlags(), wsSendUrgent);
  c.SetBufSize(100);
  EXPECT_EQ(c.BufSize(), 100);
  {
    TWinsockHooks hooks;
    c.SendStr(std::string(250, 'u'));
    // 250 bytes in blocks of 100 give 100, 100 and 50, each sent with the urgent flag, 1.
    EXPECT_EQ(Calls(), (Log{"send(100,1)", "send(100,1)", "send(50,1)"}));
  }
  c.SetSendFlags(wsSendNormal);
  EXPECT_EQ(c.SendFlags(), wsSendNormal);
  // A value outside the enumeration is refused by the setter.
  EXPECT_EQ(Raised([&] { c.SetSendFlags(static_cast<TSocketSendFlags>(7)); }), "Invalid SendFlags");
}

TEST(SocketSend, FlushPumpsUntilTheSocketIsClosed) {
  TPosixPeerPair pair;  // whose peer never reads
  ASSERT_TRUE(pair.ok);
  TTestSocket& c = *pair.client;
  const std::string data(16 << 20, 'f');
  c.Send(data.data(), static_cast<int>(data.size()));
  ASSERT_FALSE(c.AllSent());
  // The peer never reads, so the buffer cannot empty. Flush can return only because the close
  // requested here is carried out while it pumps messages.
  ASSERT_TRUE(c.CloseDelayed());
  c.Flush();
  EXPECT_EQ(c.State(), wsClosed);
}

// A peer that reads nothing until told, behind small system buffers, so that the socket's
// own buffer starts to fill after a few KiB.
TEST(SocketSend, SendBufferLimitRefusesAboveItAndReportsEachCrossing) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  const int small = 2048;
  ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  PumpFor(20);
  TTestSocket& c = *pair.client;
  c.SetSndBufSize(4096);
  EXPECT_EQ(c.SendBufferLimit(), 0);
  c.SetSendBufferLimit(-1);
  EXPECT_EQ(c.SendBufferLimit(), 0);

  const int limit = 20000;
  c.SetSendBufferLimit(limit);
  Log log;
  int countAtEvent = -1;
  c.OnSendBufferLimit = [&](TObject* s, bool over) {
    EXPECT_EQ(s, &c);
    log.push_back(over ? "over" : "below");
    countAtEvent = c.BufferedByteCount();
  };
  const std::string chunk = Pattern(1000);
  std::string sent;
  // Fills the buffer until a Send is refused; returns the number of Sends taken.
  auto fill = [&] {
    int taken = 0;
    for (int i = 0; i < 1000; ++i) {
      const int r = c.Send(chunk.data(), static_cast<int>(chunk.size()));
      if (r < 0) break;
      EXPECT_EQ(r, 1000);
      sent += chunk;
      ++taken;
    }
    return taken;
  };

  fill();
  EXPECT_EQ(log, Log{"over"});
  EXPECT_GE(countAtEvent, limit);
  EXPECT_LT(countAtEvent, limit + 1000);  // the Send that crossed is taken whole
  // Refused without a report (no OnError assigned, so a report would raise) and with
  // nothing buffered, by every entry that grows the buffer.
  const int held = c.BufferedByteCount();
  EXPECT_EQ(c.LastError(), WSAENOBUFS);
  c.SetLastError(0);
  EXPECT_EQ(c.SendStr("more"), -1);
  EXPECT_EQ(c.SendByte('m'), -1);
  EXPECT_EQ(c.LastError(), WSAENOBUFS);
  EXPECT_EQ(c.Send(nullptr, 0), 0);  // sends nothing, so it is not refused
  EXPECT_EQ(c.BufferedByteCount(), held);
  EXPECT_EQ(c.State(), wsConnected);

  // The peer reads: the buffer drains and the low mark is reported once, on the way down.
  std::string got;
  auto readSome = [&] {
    char buf[65536];
    const ssize_t n = ::recv(pair.peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  };
  ASSERT_TRUE(PumpUntil([&] {
    readSome();
    return c.AllSent();
  }));
  EXPECT_EQ(log, (Log{"over", "below"}));
  EXPECT_LT(2 * countAtEvent, limit);

  // Once per crossing, each way.
  fill();
  EXPECT_EQ(log, (Log{"over", "below", "over"}));
  ASSERT_TRUE(PumpUntil([&] {
    readSome();
    return got.size() == sent.size();
  }));
  EXPECT_EQ(log, (Log{"over", "below", "over", "below"}));
  EXPECT_TRUE(got == sent);
}

// Closing from the event, inside the Send that crossed, as a server does with a client
// that reads nothing: no crash, one close, and the unsent bytes dropped.
TEST(SocketSend, AbortFromTheLimitEventInsideSend) {
  TPosixPeerPair pair;
  ASSERT_TRUE(pair.ok);
  PumpFor(20);
  TTestSocket& c = *pair.client;
  Log log;
  Watch(c, log);
  c.SetSendBufferLimit(4096);
  c.OnSendBufferLimit = [&](TObject*, bool over) {
    log.push_back(over ? "over" : "below");
    c.Abort();
  };
  // Buffered without a send, so the next Send finds the buffer at the limit after it.
  c.PutStringInSendBuffer(std::string(4000, 'p'));
  {
    TWinsockHooks hooks;
    Faults().push_back({"WSASend(", WSAEWOULDBLOCK});
    EXPECT_EQ(c.SendStr(std::string(100, 'q')), 100);
  }
  EXPECT_EQ(log, (Log{"over", "Connected>Closed", "closed(0)"}));
  EXPECT_EQ(c.BufferedByteCount(), 0);
  PumpFor(20);
  EXPECT_EQ(log.size(), 3u);
}

}  // namespace
}  // namespace nuv::test
