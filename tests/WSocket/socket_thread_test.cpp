// A socket moved to another thread with ThreadDetach/ThreadAttach receives there.
#include <atomic>
#include <thread>

#include "WSocket/SocketFixture.h"

namespace nuv::test {
namespace {

TEST(SocketThread, DetachedSocketKeepsReceivingOnItsNewThread) {
  int port = 0;
  const int listenFd = PosixListen(&port);
  TTestSocket c(nullptr);
  ConnectTo(c, std::to_string(port));
  const int peer = PosixAccept(listenFd);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsConnected; }));

  std::string got;
  // Written by the handler on the worker and read here, hence atomic.
  std::atomic<DWORD> handlerThread{0};
  c.OnDataAvailable = [&](TObject*, WORD) {
    handlerThread = GetCurrentThreadId();
    got += c.ReceiveStr();
  };
  // The socket is given up here before the worker attaches it; the worker does the same before
  // this thread takes it back.
  c.ThreadDetach();

  std::atomic<bool> attached{false};
  std::atomic<bool> received{false};
  DWORD workerId = 0;
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    c.ThreadAttach();
    attached = true;
    // Messages reach the thread that pumps them, so the handler runs here. While the worker lives,
    // only it touches got; this thread reads the string after the join.
    received = PumpUntil([&] { return got == "moved"; });
    c.ThreadDetach();
  });
  while (!attached) std::this_thread::yield();
  // Sent only once the worker has attached, so the data arrives while the socket belongs to that
  // thread.
  ASSERT_EQ(::send(peer, "moved", 5, 0), 5);
  worker.join();
  EXPECT_TRUE(received);
  EXPECT_EQ(handlerThread.load(), workerId);
  PumpFor(50);  // nothing for this thread's queue
  EXPECT_EQ(got, "moved");

  c.ThreadAttach();  // back home, and still connected
  got.clear();
  ASSERT_EQ(::send(peer, "home", 4, 0), 4);
  EXPECT_TRUE(PumpUntil([&] { return got == "home"; }));
  EXPECT_EQ(handlerThread.load(), GetCurrentThreadId());
  ::close(peer);
  ::close(listenFd);
}

}  // namespace
}  // namespace nuv::test
