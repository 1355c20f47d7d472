// Line mode on a real loopback connection: the socket under test connects to a plain
// POSIX peer that sends chosen chunks, each one taken by its own read.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WSocket/SocketFixture.h"
#include <nuv/WSocket/TWSocket.h>
#include "WSocket/socks_fake_proxy.h"

namespace nuv::test {
namespace {

struct TLineFixture {
  TLineFixture() {
    listenFd = PosixListen(&port);
    sock = std::make_unique<TWSocket>(nullptr);
    sock->SetAddr("127.0.0.1");
    sock->SetPort(std::to_string(port));
    sock->SetLineMode(true);
    // Lines and the close marker go into the same list, so comparing got checks their order as
    // well as their content.
    sock->OnDataAvailable = [this](TObject*, WORD) { got.push_back(sock->ReceiveStr()); };
    sock->OnSessionClosed = [this](TObject*, WORD) { got.push_back("<closed>"); };
    sock->Connect();
    peer = PosixAccept(listenFd);
    // The connection completes for the socket under test only when its messages are pumped; an
    // accepted peer alone does not mean wsConnected.
    ok = peer >= 0 && PumpUntil([&] { return sock->State() == wsConnected; });
  }
  ~TLineFixture() {
    // The socket goes first because its handlers write to got. Left to the implicit destruction
    // order, got would be destroyed before sock, which is declared ahead of it.
    sock.reset();
    if (peer >= 0) ::close(peer);
    ::close(listenFd);
  }

  // Sends bytes from the peer and waits until the socket has read them off the network.
  bool Feed(const std::string& bytes) {
    // ReadCount is a running total, so the target is relative to it: after "abc\r" it stands at 4,
    // and feeding "\ndef" waits for 8.
    const std::int64_t target = sock->ReadCount() + static_cast<std::int64_t>(bytes.size());
    std::size_t off = 0;
    while (off < bytes.size()) {
      // Sender and message loop share this thread. A blocking send of a large chunk, such as the
      // 70000 bytes of the limit test, could wait forever for a reader that never gets to run, so
      // each attempt is followed by a short pump.
      const ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT);
      if (n > 0) off += static_cast<std::size_t>(n);
      PumpFor(1);
    }
    return PumpUntil([&] { return sock->ReadCount() >= target; });
  }

  // What the peer receives, pumping until it has at least n bytes or 2 s have passed.
  std::string EchoedAtLeast(std::size_t n) {
    std::string seen;
    PumpUntil([&] {
      seen += Echoed();
      return seen.size() >= n;
    }, 2000);
    return seen;
  }

  // What the peer has received so far.
  std::string Echoed() {
    // Reading takes the bytes out of the peer's socket, so a second call returns just what came in
    // since the first.
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

  int listenFd = -1;
  int port = 0;
  int peer = -1;
  std::unique_ptr<TWSocket> sock;
  std::vector<std::string> got;
  bool ok = false;
};

using Lines = std::vector<std::string>;

// held is the number of bytes that must remain in the line buffer after the last chunk, that is,
// those behind the last delivered line.
struct SplitCase {
  const char* name;
  std::string lineEnd;
  std::vector<std::string> chunks;
  Lines lines;
  int held;
};

// In the first case "abc\r" delivers nothing, because half a line end does not count. "\ndef" then
// completes "abc\r\n" and leaves the 3 bytes of "def" held.
TEST(LineMode, LinesAcrossAndWithinReads) {
  const SplitCase cases[] = {
      {"line end split across reads", "\r\n", {"abc\r", "\ndef"}, {"abc\r\n"}, 3},
      {"two lines in one read", "\r\n", {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}, 0},
      {"split end, then two lines", "\r\n", {"ab\r", "\ncd\r\nef"}, {"ab\r\n", "cd\r\n"}, 2},
      {"one-byte line end", "\x82", {"\xBB\x82\xBB", "\x82"}, {"\xBB\x82", "\xBB\x82"}, 0},
      {"empty line end is raw mode", "", {"xyz"}, {"xyz"}, 0},
      {"no line end yet", "\r\n", {"part", "ial"}, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLineFixture f;
    ASSERT_TRUE(f.ok);
    f.sock->SetLineEnd(c.lineEnd);
    for (const auto& chunk : c.chunks) ASSERT_TRUE(f.Feed(chunk));
    EXPECT_EQ(f.got, c.lines);
    EXPECT_EQ(f.sock->LineBufferCount(), c.held);
  }
}

TEST(LineMode, TwoLinesOfOneReadAreDeliveredInOnePass) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  // Sent directly instead of through Feed, which would pump until all bytes are counted; here
  // pumping has to stop as soon as got is no longer empty.
  ASSERT_EQ(::send(f.peer, "a\r\nb\r\n", 6, 0), 6);
  ASSERT_TRUE(PumpUntil([&] { return !f.got.empty(); }));
  // The first notification that reported anything has delivered both.
  EXPECT_EQ(f.got, (Lines{"a\r\n", "b\r\n"}));
  EXPECT_EQ(f.sock->ReadCount(), 6) << "held bytes are counted once, when they come in";
}

// A handler that reads two bytes at a time is called until the line is read; one that
// then takes ReceiveStr gets the rest of the line, never the bytes after it.
TEST(LineMode, HandlerReadingPartOfTheLine) {
  const struct {
    const char* name;
    bool thenReceiveStr;
    Lines first;
    Lines second;
  } cases[] = {
      {"two bytes at a time", false, {"ab", "cd", "e\r", "\n"}, {"xy", "z\r", "\n"}},
      {"two bytes, then ReceiveStr", true, {"ab", "cde\r\n"}, {"xy", "z\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLineFixture f;
    ASSERT_TRUE(f.ok);
    f.sock->OnDataAvailable = [&](TObject*, WORD) {
      char b[2];
      const int n = f.sock->Receive(b, 2);
      f.got.emplace_back(b, static_cast<std::size_t>(n > 0 ? n : 0));
      if (c.thenReceiveStr) f.got.push_back(f.sock->ReceiveStr());
    };
    ASSERT_TRUE(f.Feed("abcde\r\nxy"));
    EXPECT_EQ(f.got, c.first);
    EXPECT_EQ(f.sock->LineBufferCount(), 2);
    f.got.clear();
    ASSERT_TRUE(f.Feed("z\r\n"));
    EXPECT_EQ(f.got, c.second);
  }
}

// events lists the length passed to each limit event, in order; held is what the buffer contains
// at the end.
struct LimitCase {
  const char* name;
  int limit;
  bool keep;  // the handler sets ClearData false
  std::vector<std::string> chunks;
  std::vector<int> events;
  Lines lines;
  int held;
};

// With a limit of 80, 100 bytes without a line end raise one event. If the handler keeps them, 10
// more bytes raise a second event with 110, the whole held length and not just the new part.
TEST(LineMode, LineLimit) {
  const std::string x100(100, 'x');
  const LimitCase cases[] = {
      {"over the limit, cleared", 80, false, {x100}, {100}, {}, 0},
      {"kept, reported again after the next read", 80, true, {x100, "yyyyyyyyyy"}, {100, 110}, {}, 110},
      {"reception goes on after clearing", 80, false, {x100, "ok\r\n"}, {100}, {"ok\r\n"}, 0},
      {"limit 0 holds without limit", 0, false, {std::string(70000, 'x')}, {}, {}, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLineFixture f;
    ASSERT_TRUE(f.ok);
    f.sock->SetLineLimit(c.limit);
    std::vector<int> events;
    f.sock->OnLineLimitExceeded = [&](TObject*, int len, bool& clear) {
      // The flag arrives as true, so the data is dropped unless the handler objects.
      EXPECT_TRUE(clear);
      events.push_back(len);
      if (c.keep) clear = false;
    };
    for (const auto& chunk : c.chunks) ASSERT_TRUE(f.Feed(chunk));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(f.got, c.lines);
    EXPECT_EQ(f.sock->LineBufferCount(), c.held);
  }
}

// echoed is everything the peer gets back over the whole case, and stays empty when echo is off.
struct EditCase {
  const char* name;
  bool echo;
  std::vector<std::string> chunks;
  std::string line;
  std::string echoed;
};

// In the echo case "ab\bc\t" first becomes "ac", so the tab starts at column 2 and adds 6 spaces
// to reach 8. The erased character is echoed as backspace, space, backspace. Forty tabs give 40 *
// 8 = 320 spaces.
TEST(LineMode, EditAndEcho) {
  auto sp = [](int n) { return std::string(static_cast<std::size_t>(n), ' '); };
  const EditCase cases[] = {
      {"backspace", false, {"ab\bc\r\n"}, "ac\r\n", ""},
      {"backspace first removes nothing", false, {"\bq\r\n"}, "q\r\n", ""},
      {"tab to the next multiple of 8", false, {"a\tb\r\n"}, "a" + sp(7) + "b\r\n", ""},
      {"tab at a multiple of 8 gives 8", false, {"12345678\tX\r\n"}, "12345678" + sp(8) + "X\r\n", ""},
      {"backspace in a later read", false, {"abc", "\b\bd\r\n"}, "ad\r\n", ""},
      {"tabs grow the edit copy", false, {std::string(40, '\t') + "\r\n"}, sp(320) + "\r\n", ""},
      {"echo with edit", true, {"ab\bc\t\r\n"}, "ac" + sp(6) + "\r\n", "ab\b \bc" + sp(6) + "\r\n"},
      {"echo of a backspace with nothing to erase", true, {"\bx\r\n"}, "x\r\n", "x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLineFixture f;
    ASSERT_TRUE(f.ok);
    f.sock->SetLineEdit(true);
    f.sock->SetLineEcho(c.echo);
    for (const auto& chunk : c.chunks) ASSERT_TRUE(f.Feed(chunk));
    EXPECT_EQ(f.got, Lines{c.line});
    EXPECT_EQ(f.Echoed(), c.echoed);
  }
}

// The peer is read inside the handler, at the moment of delivery. By then it already has the
// complete read, including the "c" of the next, unfinished line, and the backspace comes back
// unchanged because editing is off.
TEST(LineMode, EchoWithoutEditSendsEachReadBeforeItsLines) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  f.sock->SetLineEcho(true);
  std::vector<std::string> echoAtDelivery;
  f.sock->OnDataAvailable = [&](TObject*, WORD) {
    echoAtDelivery.push_back(f.Echoed());
    f.got.push_back(f.sock->ReceiveStr());
  };
  ASSERT_TRUE(f.Feed("a\bb\r\nc"));
  EXPECT_EQ(echoAtDelivery, (Lines{"a\bb\r\nc"}));
  EXPECT_EQ(f.got, (Lines{"a\bb\r\n"}));
}

TEST(LineMode, BufferIsGivenBackWhenAReadLeavesNothingHeld) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  ASSERT_TRUE(f.Feed("one\r\ntw"));
  EXPECT_GT(f.sock->LineBufferSize(), 0);  // "tw" waits for its line end
  ASSERT_TRUE(f.Feed("o\r\n"));
  EXPECT_EQ(f.sock->LineBufferSize(), 0);  // an idle connection holds no buffer
  ASSERT_TRUE(f.Feed("three\r\nfour\r\n"));
  EXPECT_EQ(f.got, (Lines{"one\r\n", "two\r\n", "three\r\n", "four\r\n"}));
  EXPECT_EQ(f.sock->LineBufferSize(), 0);
}

TEST(LineMode, HandlerPumpingInsideAReadKeepsTheBufferItReadsFrom) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  // The first line's handler runs the loop, where the next chunk is read behind the line
  // on offer; both lines come whole and in order, and the buffer goes once both are read.
  bool pumped = false;
  f.sock->OnDataAvailable = [&](TObject*, WORD) {
    if (!pumped) {
      pumped = true;
      ASSERT_EQ(::send(f.peer, "b\r\n", 3, 0), 3);
      const std::int64_t target = f.sock->ReadCount() + 3;
      PumpUntil([&] { return f.sock->ReadCount() >= target; }, 1000);
    }
    f.got.push_back(f.sock->ReceiveStr());
  };
  ASSERT_TRUE(f.Feed("a\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return f.got.size() >= 2; }));
  EXPECT_EQ(f.got, (Lines{"a\r\n", "b\r\n"}));
  EXPECT_EQ(f.sock->LineBufferSize(), 0);
}

// The peer ends just its sending side. The unfinished "xyz" is then offered without a line end,
// and the close event must come after it.
TEST(LineMode, PartialLineIsOfferedBeforeSessionClosed) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  ASSERT_TRUE(f.Feed("one\r\nxyz"));
  ::shutdown(f.peer, SHUT_WR);
  ASSERT_TRUE(PumpUntil([&] { return f.sock->State() == wsClosed; }));
  EXPECT_EQ(f.got, (Lines{"one\r\n", "xyz", "<closed>"}));
  EXPECT_EQ(f.sock->LineBufferSize(), 0);
}

TEST(LineMode, BytesHeldAtTheSessionsEndReachAHandlerThatSwitchesTheMode) {
  struct Case {
    const char* name;
    bool rawBeforeClose;  // the mode goes off before the peer closes, bytes still held
  };
  const Case cases[] = {{"switched off while reading the last line", false},
                        {"raw with bytes held when the peer closes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLineFixture f;
    ASSERT_TRUE(f.ok);
    std::string all;
    bool switched = false;
    // Two bytes a call; the mode goes off after the first piece of the last line.
    f.sock->OnDataAvailable = [&](TObject*, WORD) {
      char b[2];
      const int n = f.sock->Receive(b, sizeof b);
      if (n > 0) all.append(b, static_cast<std::size_t>(n));
      if (!switched && all.size() > 5) {
        switched = true;
        f.sock->SetLineMode(false);
      }
    };
    if (c.rawBeforeClose) {
      // Read nothing while the mode goes off, so the tail stays held in the line buffer.
      f.sock->OnDataAvailable = [&](TObject*, WORD) {
        char b[8];
        const int n = f.sock->Receive(b, 5);
        all.append(b, static_cast<std::size_t>(n > 0 ? n : 0));
        f.sock->SetLineMode(false);
        f.sock->OnDataAvailable = nullptr;
      };
    }
    ASSERT_TRUE(f.Feed("one\r\nfour"));
    if (c.rawBeforeClose) {
      PumpFor(20);
      ASSERT_EQ(f.sock->LineBufferCount(), 4);
      f.sock->OnDataAvailable = [&](TObject*, WORD) {
        char b[2];
        const int n = f.sock->Receive(b, sizeof b);
        if (n > 0) all.append(b, static_cast<std::size_t>(n));
      };
    }
    ::shutdown(f.peer, SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] { return f.sock->State() == wsClosed; }));
    EXPECT_EQ(all, "one\r\nfour");
  }
}

// Unlike an end from the peer, closing inside the limit event does not offer the 100 held bytes:
// got contains the close marker and nothing else.
TEST(LineMode, ClosingFromTheLimitEventDropsThePartialLine) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  f.sock->SetLineLimit(80);
  f.sock->OnLineLimitExceeded = [&](TObject*, int, bool&) { f.sock->Close(); };
  ASSERT_TRUE(f.Feed(std::string(100, 'x')));
  EXPECT_EQ(f.got, (Lines{"<closed>"}));
  EXPECT_EQ(f.sock->State(), wsClosed);
}

TEST(LineMode, ClosingWhileALineIsOfferedOffersOnlyWhatFollows) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  f.sock->OnDataAvailable = [&](TObject*, WORD) {
    f.got.push_back(f.sock->ReceiveStr());
    // The handler runs again for "rest" during the close, so the size check keeps it from calling
    // Close a second time.
    if (f.got.size() == 1) f.sock->Close();
  };
  ASSERT_TRUE(f.Feed("first\r\nrest"));
  EXPECT_EQ(f.got, (Lines{"first\r\n", "rest", "<closed>"}));
}

struct SwitchCase {
  const char* name;
  int readBeforeSwitch;  // bytes of the offered line the handler reads first
};

// The offered line "abcdef\r\n" has 8 bytes, so the cases switch at its start, inside it and at
// its end. After reading 2, got holds "ab" and the raw reads must go on with "cdef\r\ntail".
TEST(LineMode, SwitchingOffMidLineServesTheRestOnceAndInOrder) {
  const SwitchCase cases[] = {
      {"nothing read", 0},
      {"part read", 2},
      {"whole line read", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLineFixture f;
    ASSERT_TRUE(f.ok);
    std::string raw;
    f.sock->OnDataAvailable = [&](TObject*, WORD) {
      char b[64];
      // True on the first call only, as the handler then turns line mode off; later calls go
      // straight to the raw read.
      if (f.sock->LineMode()) {
        const int n = f.sock->Receive(b, c.readBeforeSwitch);
        f.got.emplace_back(b, static_cast<std::size_t>(n > 0 ? n : 0));
        f.sock->SetLineMode(false);
      }
      const int n = f.sock->Receive(b, 3);  // raw reads in small pieces, the first at once
      if (n > 0) raw.append(b, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(f.Feed("abcdef\r\ntail"));
    ASSERT_TRUE(f.Feed("+more"));
    ASSERT_EQ(f.got.size(), 1u);
    // Joining both parts shows a lost, repeated or misplaced byte wherever the switch happened.
    EXPECT_EQ(f.got[0] + raw, "abcdef\r\ntail+more");
    EXPECT_EQ(f.sock->LineBufferCount(), 0);
  }
}

TEST(LineMode, SwitchingOnWithHeldBytesSearchesThemFromTheMessageLoop) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  // Take the first line, then go raw with nobody reading: the rest stays held.
  f.sock->OnDataAvailable = [&](TObject*, WORD) {
    f.got.push_back(f.sock->ReceiveStr());
    f.sock->SetLineMode(false);
    f.sock->OnDataAvailable = nullptr;
  };
  ASSERT_TRUE(f.Feed("a\r\nbb\r\nc"));
  ASSERT_EQ(f.got, (Lines{"a\r\n"}));
  // Gives the message loop time to show that held bytes are not dropped while nobody reads. Of the
  // 8 bytes sent, 3 were delivered, which leaves the 5 of "bb\r\nc".
  PumpFor(20);
  ASSERT_EQ(f.sock->LineBufferCount(), 5);

  // The handler has to be in place before line mode goes on, or the line found among the held
  // bytes would be dropped.
  f.sock->OnDataAvailable = [&](TObject*, WORD) { f.got.push_back(f.sock->ReceiveStr()); };
  f.sock->SetLineMode(true);
  EXPECT_EQ(f.got.size(), 1u) << "delivered from the message loop, not inside the setter";
  ASSERT_TRUE(PumpUntil([&] { return f.got.size() == 2; }));
  EXPECT_EQ(f.got, (Lines{"a\r\n", "bb\r\n"}));
  EXPECT_EQ(f.sock->LineBufferCount(), 1);
}

TEST(LineMode, HandlerThatPumpsMessagesKeepsTheLinesInOrder) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  f.sock->OnDataAvailable = [&](TObject*, WORD) {
    // got stays empty until the first line is recorded, so just the first call sends and waits.
    // "l1\r\n" is still unread during that wait, and ReceiveStr must return it and not one of the
    // newer lines.
    if (f.got.empty()) {
      // A wait inside the handler lets the next read of this socket run nested.
      const std::int64_t before = f.sock->ReadCount();
      ::send(f.peer, "l2\r\nl3\r\n", 8, 0);
      PumpUntil([&] { return f.sock->ReadCount() >= before + 8; });
    }
    f.got.push_back(f.sock->ReceiveStr());
  };
  ASSERT_TRUE(f.Feed("l1\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return f.got.size() == 3; }));
  EXPECT_EQ(f.got, (Lines{"l1\r\n", "l2\r\n", "l3\r\n"}));
}

// With no handler the complete line "gone\r\n" is thrown away, but the 4 bytes of "kept" stay held
// as the start of the next line.
TEST(LineMode, NoHandlerDropsEachLine) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  f.sock->OnDataAvailable = nullptr;
  ASSERT_TRUE(f.Feed("gone\r\nkept"));
  EXPECT_EQ(f.sock->LineBufferCount(), 4);
}

TEST(LineMode, StaysOutOfTheSocksNegotiationAndSplitsTheBytesBehindItsReply) {
  TFakeSocksProxy proxy;
  TWSocket s(nullptr);
  std::vector<std::string> got;
  s.OnSessionConnected = [&](TObject*, WORD e) { got.push_back("connected(" + std::to_string(e) + ")"); };
  s.OnDataAvailable = [&](TObject*, WORD) { got.push_back(s.ReceiveStr()); };
  // Line mode is on before connecting. The proxy's replies contain no line end, so the negotiation
  // would stall if they were held back as unfinished lines.
  s.SetLineMode(true);
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(proxy.Port());
  s.SetAddr("t");
  s.SetPort("80");
  s.Connect();
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.Read(3), std::string("\x05\x01\x00", 3));
  proxy.Write(std::string("\x05\x00", 2));
  // The explicit length is needed because the text contains zero bytes. The last two bytes are
  // port 80 as 0x0050, high byte first.
  EXPECT_EQ(proxy.Read(8), std::string("\x05\x01\x00\x03\x01t\x00\x50", 8));
  // The connect reply and the target's first bytes in one read.
  proxy.Write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10) + "ab\r\ncd");
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 2; }));
  // Pumps a little longer so that an early delivery of the unfinished "cd" would show up in got.
  PumpFor(20);
  EXPECT_EQ(got, (Lines{"connected(0)", "ab\r\n"}));
  EXPECT_EQ(s.LineBufferCount(), 2);
  proxy.Write("\r\n");
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 3; }));
  EXPECT_EQ(got, (Lines{"connected(0)", "ab\r\n", "cd\r\n"}));
}

TEST(LineMode, SendLine) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.sock->SendLine("abc"), 5);
  EXPECT_EQ(f.sock->SendLine(""), 0);
  f.sock->SetLineEnd("");
  EXPECT_EQ(f.sock->SendLine("def"), 3) << "sent at once even without a line end";
  EXPECT_EQ(f.EchoedAtLeast(8), "abc\r\ndef");
}

// At the send buffer's limit a line is refused whole: never its text without its end.
TEST(LineMode, SendLineAtTheSendBufferLimitBuffersNothing) {
  TLineFixture f;
  ASSERT_TRUE(f.ok);
  f.sock->SetSendBufferLimit(10);
  f.sock->PutStringInSendBuffer("0123456789");  // the buffer's own entry: not sent yet
  EXPECT_EQ(f.sock->SendLine("abc"), -1);
  EXPECT_EQ(f.sock->LastError(), WSAENOBUFS);
  EXPECT_EQ(f.sock->BufferedByteCount(), 10);
  f.sock->Flush();
  EXPECT_EQ(f.sock->SendLine("abc"), 5);
  EXPECT_EQ(f.EchoedAtLeast(15), "0123456789abc\r\n");
}

}  // namespace
}  // namespace nuv::test
