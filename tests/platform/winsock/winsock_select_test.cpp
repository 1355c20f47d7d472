// WSAAsyncSelect's posting rules on real loopback sockets.
#include <atomic>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "platform/winsock/winsock_fixture.h"

namespace nuv::wstest {
namespace {

constexpr LONG kClientEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

class AsyncSelect : public WinsockTest {
 protected:
  void TearDown() override {
    for (SOCKET s : {client, server, listener}) {
      if (s != INVALID_SOCKET) ws::closesocket(s);
    }
    WinsockTest::TearDown();
  }

  // client connects to a fresh listener with its events asked on w; server is the
  // accepted end (blocking). The notifications of the connect are left queued.
  void Connect() {
    listener = BoundSocket(SOCK_STREAM, addr);
    ASSERT_NE(listener, INVALID_SOCKET);
    client = ws::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, kClientEvents), 0);
    ASSERT_EQ(ws::connect(client, Sa(addr), sizeof addr), SOCKET_ERROR);
    ASSERT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
    server = ws::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
  }

  void ConnectQuietly() {
    Connect();
    ASSERT_EQ(Notes(), "CONNECT:0 WRITE:0");
  }

  // Small buffers, so that the connection fills after a few kilobytes.
  void ConnectWithSmallBuffers() {
  int small = 4096;
  listener = BoundSocket(SOCK_STREAM, addr);
  ws::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
  client = ws::socket(AF_INET, SOCK_STREAM, 0);
  ws::setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small);
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, kClientEvents), 0);
  ws::connect(client, Sa(addr), sizeof addr);
  server = ws::accept(listener, nullptr, nullptr);
  ASSERT_EQ(Notes(), "CONNECT:0 WRITE:0");
  }

  void ReadOnServer(long count) {
    std::string sink(65536, '\0');
    for (long got = 0; got < count;) {
      const int n = ws::recv(server, sink.data(), static_cast<int>(sink.size()), 0);
      ASSERT_GT(n, 0);
      got += n;
    }
  }

  // The notifications that arrive until the queue stays quiet, as "EVENT:error" in the
  // order the socket's handler would see them; "?" marks a record for another socket.
  // The first may take a while on a loaded machine.
  std::string Notes(SOCKET of = INVALID_SOCKET, int firstMs = 3000) {
    if (of == INVALID_SOCKET) of = client;
    static const std::pair<int, const char*> kBits[] = {{FD_CONNECT, "CONNECT"},
                                                        {FD_READ, "READ"},
                                                        {FD_WRITE, "WRITE"},
                                                        {FD_ACCEPT, "ACCEPT"},
                                                        {FD_CLOSE, "CLOSE"}};
    std::string text;
    for (const MSG& m : w.Drain(kMsgSelect, 60, firstMs)) {
      const TNote n = NoteOf(m);
      for (const auto& [bit, name] : kBits) {
        if ((n.events & bit) == 0) continue;
        if (!text.empty()) text += ' ';
        text += (n.s == of ? "" : "?") + std::string(name) + ":" + std::to_string(n.error);
      }
    }
    return text;
  }

  // Checks that nothing comes.
  std::string Quiet(SOCKET of = INVALID_SOCKET) { return Notes(of, 0); }

  int Send(SOCKET s, const std::string& bytes) {
    return ws::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
  }

  TTestWindow w;
  SOCKADDR_IN addr{};
  SOCKET listener = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
};

TEST_F(AsyncSelect, ConnectIsReportedOnceThenWritable) {
  Connect();
  EXPECT_EQ(Notes(), "CONNECT:0 WRITE:0");
  // The socket is non-blocking now.
  char c;
  EXPECT_EQ(ws::recv(client, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
  DWORD off = 0;
  EXPECT_EQ(ws::ioctlsocket(client, FIONBIO, &off), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEINVAL);
}

TEST_F(AsyncSelect, RefusedConnectIsANotificationNotAFailure) {
  // A port nobody listens on: bound once, then released.
  SOCKADDR_IN free{};
  const SOCKET probe = BoundSocket(SOCK_DGRAM, free);
  ws::closesocket(probe);
  client = ws::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, kClientEvents), 0);
  EXPECT_EQ(ws::connect(client, Sa(free), sizeof free), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(Notes(), "CONNECT:10061");
}

TEST_F(AsyncSelect, ReadIsRepostedOnlyByAReceiveThatLeavesData) {
  ConnectQuietly();
  char buf[64];
  Send(server, "abcdefghij");
  EXPECT_EQ(Notes(), "READ:0");
  EXPECT_EQ(ws::recv(client, buf, 4, 0), 4);
  EXPECT_EQ(Notes(), "READ:0");
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 6);
  EXPECT_EQ(Quiet(), "");

  // Without a receive, further arrivals post nothing.
  Send(server, "xyz");
  EXPECT_EQ(Notes(), "READ:0");
  Send(server, "123");
  EXPECT_EQ(Quiet(), "");
  EXPECT_EQ(ws::recv(client, buf, 2, 0), 2);
  EXPECT_EQ(Notes(), "READ:0");
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(Quiet(), "");
}

TEST_F(AsyncSelect, AReaderThatLoopsLeavesOneReadNoticeQueued) {
  ConnectQuietly();
  char buf[4];
  Send(server, "abcdefghijklmnopqrstuvwxyz");
  MSG first;
  ASSERT_TRUE(w.Next(kMsgSelect, first));
  // Five receives that each leave data: the first queues a notice, the rest find it
  // still queued and add none.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(Notes(), "READ:0");
  // Once that one is taken, the next receive that leaves data queues a new one.
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(Notes(), "READ:0");
  // A notice a purge dropped unread: asking again re-posts what holds.
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 2);
  Send(server, "1234");
  MSG peeked;
  for (int i = 0; i < 300 && PeekMessage(&peeked, w.Handle(), kMsgSelect, kMsgSelect, PM_NOREMOVE) == 0; ++i)
    Sleep(10);
  ASSERT_EQ(RemoveQueuedMessages(w.Handle(), kMsgSelect, kMsgSelect), 1);
  EXPECT_EQ(ws::recv(client, buf, 2, 0), 2);
  EXPECT_EQ(Quiet(), "");
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, kClientEvents), 0);
  EXPECT_EQ(Notes(), "READ:0 WRITE:0");
}

TEST_F(AsyncSelect, WriteComesBackOnlyAfterASendThatWouldBlock) {
  ConnectWithSmallBuffers();

  EXPECT_EQ(Send(client, "hello"), 5);
  EXPECT_EQ(Quiet(), "");
  const std::string chunk(8192, 'x');
  long sent = 5;
  int r = 0;
  for (int i = 0; i < 10000 && (r = Send(client, chunk)) > 0; ++i) sent += r;
  ASSERT_EQ(r, SOCKET_ERROR);
  ASSERT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(Quiet(), "");

  ReadOnServer(sent);
  EXPECT_EQ(Notes(), "WRITE:0");
}

TEST_F(AsyncSelect, WriteComesBackAfterAShortSend) {
  // Linux may take part of one large stream send; the caller must hear FD_WRITE again
  // once there is room, as it would after a would-block.
  ConnectWithSmallBuffers();

  const std::string big(4 << 20, 'x');
  const int sent = Send(client, big);
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, static_cast<int>(big.size()));
  ReadOnServer(sent);
  EXPECT_EQ(Notes(), "WRITE:0");
}

TEST_F(AsyncSelect, PeerCloseIsOneCloseAfterTheDataIsRead) {
  ConnectQuietly();
  Send(server, "hello");
  ws::closesocket(server);
  server = INVALID_SOCKET;
  EXPECT_EQ(Notes(), "READ:0");  // the close waits for the data
  char buf[64];
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 5);
  EXPECT_EQ(Notes(), "CLOSE:0");
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 0);
  EXPECT_EQ(Quiet(), "");
}

TEST_F(AsyncSelect, ResetIsACloseWithConnReset) {
  ConnectQuietly();
  const LINGER hard{1, 0};
  ws::setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  ws::closesocket(server);
  server = INVALID_SOCKET;
  EXPECT_EQ(Notes(), "CLOSE:10054");
  char c;
  EXPECT_EQ(ws::recv(client, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAECONNRESET);
}

TEST_F(AsyncSelect, CloseAfterShutdownWithUnreadDataIsConnReset) {
  // The peer shuts down its side, then closes with our bytes unread: Linux resets and
  // reports EPIPE, which is a reset all the same.
  ConnectQuietly();
  Send(client, "query");
  pollfd p{ws::NativeFd(server), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ws::shutdown(server, SD_SEND);
  ws::closesocket(server);
  server = INVALID_SOCKET;
  EXPECT_EQ(Notes(), "CLOSE:10054");
}

TEST_F(AsyncSelect, ListenerRebindsAPortWhoseConnectionsLinger) {
  // The side that closes first keeps its end in TIME_WAIT; a new listener still gets
  // the port, while a port another socket listens on stays refused.
  ConnectQuietly();
  ws::closesocket(server);
  server = INVALID_SOCKET;
  ws::closesocket(listener);
  listener = INVALID_SOCKET;
  const SOCKET again = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::bind(again, Sa(addr), sizeof addr), 0);
  ASSERT_EQ(ws::listen(again, 5), 0);
  const SOCKET third = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::bind(third, Sa(addr), sizeof addr), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEADDRINUSE);
  ws::closesocket(third);
  ws::closesocket(again);
}

TEST_F(AsyncSelect, AcceptIsReenabledByAccept) {
  listener = BoundSocket(SOCK_STREAM, addr);
  ASSERT_EQ(ws::WSAAsyncSelect(listener, w.Handle(), kMsgSelect, FD_ACCEPT | FD_CLOSE), 0);
  SOCKET peers[2];
  for (SOCKET& p : peers) {
    p = ws::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ws::connect(p, Sa(addr), sizeof addr), 0);  // blocking: the backlog takes it
  }
  EXPECT_EQ(Notes(listener), "ACCEPT:0");  // two pending, one notification
  server = ws::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(Notes(listener), "ACCEPT:0");
  SOCKET second = ws::accept(listener, nullptr, nullptr);
  ASSERT_NE(second, INVALID_SOCKET);
  EXPECT_EQ(Quiet(listener), "");
  // Accepted from a non-blocking listener: non-blocking too.
  char c;
  EXPECT_EQ(ws::recv(second, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEWOULDBLOCK);
  for (SOCKET s : {second, peers[0], peers[1]}) ws::closesocket(s);
}

// The accept queue is watched level-triggered until an owner lets a notice go
// unanswered: the waiting connections must then neither repeat the notice nor keep the
// thread busy, and the next accept brings the notice for those still queued.
TEST_F(AsyncSelect, AnUnansweredAcceptNoticeIsNotRepeatedAndLeavesTheThreadIdle) {
  listener = BoundSocket(SOCK_STREAM, addr);
  ASSERT_EQ(ws::WSAAsyncSelect(listener, w.Handle(), kMsgSelect, FD_ACCEPT), 0);
  SOCKET peers[3];
  auto connectPeer = [&](SOCKET& p) {
    p = ws::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ws::connect(p, Sa(addr), sizeof addr), 0);
  };
  connectPeer(peers[0]);
  EXPECT_EQ(Notes(listener), "ACCEPT:0");
  connectPeer(peers[1]);
  timespec before{};
  timespec after{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  EXPECT_EQ(Notes(listener, 300), "");
  connectPeer(peers[2]);
  EXPECT_EQ(Notes(listener, 300), "");
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  const double busyMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(busyMs, 150.0) << "the waiting connections kept the thread busy";
  for (int i = 0; i < 3; ++i) {
    SOCKET a = ws::accept(listener, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    ws::closesocket(a);
    EXPECT_EQ(i < 2 ? Notes(listener) : Quiet(listener), i < 2 ? "ACCEPT:0" : "")
        << "after accept " << i + 1;
  }
  for (SOCKET p : peers) ws::closesocket(p);
}

TEST_F(AsyncSelect, MaskZeroSilencesAndAskingAgainRepostsWhatHolds) {
  ConnectQuietly();
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), 0, 0), 0);
  Send(server, "x");
  EXPECT_EQ(Quiet(), "");
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, kClientEvents), 0);
  EXPECT_EQ(Notes(), "READ:0 WRITE:0");
}

TEST_F(AsyncSelect, StaleNotificationNeverNamesTheSocketThatGotTheDescriptor) {
  ConnectQuietly();
  Send(server, "x");
  // Wait until the read notification is queued, without taking it.
  MSG m;
  for (int i = 0; i < 300 && PeekMessage(&m, w.Handle(), kMsgSelect, kMsgSelect, PM_NOREMOVE) == 0;
       ++i) {
    pollfd p{GetThreadEpollFd(), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  const int fd = ws::NativeFd(client);
  const SOCKET old = client;
  ws::closesocket(client);
  client = ws::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ws::NativeFd(client), fd);
  EXPECT_NE(client, old);
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, kClientEvents), 0);
  EXPECT_EQ(Notes(), "?READ:0");
}

TEST_F(AsyncSelect, DatagramReadIsRepostedWhileDatagramsWait) {
  client = BoundSocket(SOCK_DGRAM, addr);
  ASSERT_EQ(ws::WSAAsyncSelect(client, w.Handle(), kMsgSelect, FD_READ | FD_WRITE), 0);
  EXPECT_EQ(Notes(), "WRITE:0");
  server = ws::socket(AF_INET, SOCK_DGRAM, 0);
  for (const char* d : {"one", "two"}) ws::sendto(server, d, 3, 0, Sa(addr), sizeof addr);
  EXPECT_EQ(Notes(), "READ:0");
  char buf[16];
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 3);
  EXPECT_EQ(Notes(), "READ:0");
  EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 3);
  EXPECT_EQ(Quiet(), "");
}

TEST_F(AsyncSelect, NotificationsGoToTheThreadOfTheWindow) {
  std::promise<HWND> window;
  std::promise<TNote> note;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    TTestWindow ow;
    window.set_value(ow.Handle());
    MSG msg;
    note.set_value(ow.Next(kMsgSelect, msg) ? NoteOf(msg) : TNote{INVALID_SOCKET, 0, 0});
    while (!done) std::this_thread::yield();
  });
  const HWND other = window.get_future().get();
  client = BoundSocket(SOCK_DGRAM, addr);
  ASSERT_EQ(ws::WSAAsyncSelect(client, other, kMsgSelect, FD_READ), 0);
  server = ws::socket(AF_INET, SOCK_DGRAM, 0);
  ws::sendto(server, "x", 1, 0, Sa(addr), sizeof addr);
  const TNote got = note.get_future().get();
  // The socket leaves that thread's epoll before the thread ends.
  ws::WSAAsyncSelect(client, other, 0, 0);
  done = true;
  owner.join();
  EXPECT_EQ(got.s, client);
  EXPECT_EQ(got.events, FD_READ);
  EXPECT_EQ(Quiet(), "");  // nothing reached this thread's window
}

}  // namespace
}  // namespace nuv::wstest
