// Asynchronous host lookups: completions, errors, cancellation and clean-up.
#include <cstring>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <thread>

#include "platform/winsock/winsock_fixture.h"

namespace nuv::wstest {
namespace {

// Starts asynchronous host lookups on one window and one buffer, both held by the fixture, then
// checks the completion message and the bytes written. The message carries the lookup's handle in
// wParam, and the error and length in lParam. The buffer is prefilled with 0x5A so that a test can
// show that nothing was written. Because lookups share that buffer, a test must take or cancel one
// before it judges the contents.
constexpr int kBufLen = 1025;
const char kUnknown[] = "no-such-host.example";

class AsyncLookup : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    std::memset(buf, 0x5A, sizeof buf);
    ws::TestSetHostLookupFailure(kUnknown, WSAHOST_NOT_FOUND);
  }
  void TearDown() override {
    ws::TestSetHostLookupFailure(kUnknown, 0);
    WinsockTest::TearDown();
  }

  // len may be given smaller than the real buffer to provoke the too-small error without risking
  // an overrun. A result of 0 means the request was refused and the last error says why.
  HANDLE ByName(const char* name, int len = kBufLen) {
    return ws::WSAAsyncGetHostByName(w.Handle(), kMsgLookup, name, buf, len);
  }

  bool Untouched() const {
    for (char c : buf) {
      if (c != 0x5A) return false;
    }
    return true;
  }

  // Valid only after a successful completion; before that the entry's pointers are just fill
  // bytes. The copy avoids an alignment assumption and keeps network order, as inet_addr does.
  std::uint32_t FirstAddress() const {
    std::uint32_t a = 0;
    std::memcpy(&a, entry()->h_addr_list[0], 4);
    return a;
  }

  const HOSTENT* entry() const { return HostEntryInBuffer(const_cast<char*>(buf)); }

  TTestWindow w;
  // The alignment puts an entry at offset 0 of buf and makes buf + 1 misaligned on purpose, with
  // 1025 - 1 = 1024 bytes left.
  alignas(HOSTENT) char buf[kBufLen];
};

TEST_F(AsyncLookup, NameCompletesWithTheEntryInTheBuffer) {
  const HANDLE h = ByName("localhost");
  ASSERT_NE(h, 0);
  MSG m;
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(static_cast<HANDLE>(m.wParam), h);
  EXPECT_EQ(WSAGetAsyncError(m.lParam), 0);
  EXPECT_GT(WSAGetAsyncBuflen(m.lParam), sizeof(HOSTENT));
  EXPECT_LE(WSAGetAsyncBuflen(m.lParam), kBufLen);
  EXPECT_EQ(static_cast<const void*>(entry()), static_cast<const void*>(buf));
  EXPECT_STREQ(entry()->h_name, "localhost");
  EXPECT_EQ(entry()->h_length, 4);
  EXPECT_EQ(FirstAddress(), ws::inet_addr("127.0.0.1"));
  EXPECT_EQ(entry()->h_addr_list[1], nullptr);
  EXPECT_EQ(w.Drain(kMsgLookup).size(), 0u);  // one completion only
}

TEST_F(AsyncLookup, OwnHostNameIsAnsweredFromTheInterfaces) {
  // Every IPv4 address of an interface that is up, loopback last; no resolver involved.
  char own[256];
  ASSERT_EQ(ws::gethostname(own, sizeof own), 0);
  std::vector<std::uint32_t> expected, loopback;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0)
      continue;
    const std::uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    ((i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : expected).push_back(a);
  }
  ::freeifaddrs(list);
  // The comparison below is exact, so order counts: other addresses in interface order, then
  // loopback.
  expected.insert(expected.end(), loopback.begin(), loopback.end());

  const HOSTENT* h = ws::gethostbyname(own);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, own);
  std::vector<std::uint32_t> got;
  for (char** a = h->h_addr_list; *a != nullptr; ++a) {
    std::uint32_t v;
    std::memcpy(&v, *a, 4);
    got.push_back(v);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(AsyncLookup, AddressCompletesWithTheName) {
  const std::uint32_t a = ws::inet_addr("127.0.0.1");
  // An unaligned buffer: the entry starts at its first aligned address.
  const HANDLE h = ws::WSAAsyncGetHostByAddr(
      w.Handle(), kMsgLookup, reinterpret_cast<const char*>(&a), 4, AF_INET, buf + 1, kBufLen - 1);
  ASSERT_NE(h, 0);
  MSG m;
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(WSAGetAsyncError(m.lParam), 0);
  const HOSTENT* he = HostEntryInBuffer(buf + 1);
  EXPECT_STREQ(he->h_name, "localhost");
  // An unsupported family is refused by the call itself, with handle 0.
  EXPECT_EQ(ws::WSAAsyncGetHostByAddr(w.Handle(), kMsgLookup, reinterpret_cast<const char*>(&a), 4,
                                      AF_INET6, buf, kBufLen),
            0);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(AsyncLookup, FailuresArriveAsTheErrorWord) {
  const HANDLE h = ByName(kUnknown);
  MSG m;
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(static_cast<HANDLE>(m.wParam), h);
  EXPECT_EQ(WSAGetAsyncError(m.lParam), WSAHOST_NOT_FOUND);
  // With no entry to size, the length is 0; the too-small case below uses the same field for the
  // bytes needed.
  EXPECT_EQ(WSAGetAsyncBuflen(m.lParam), 0);
  EXPECT_TRUE(Untouched());

  // Too small a buffer: WSAENOBUFS with the size needed, and nothing written.
  ByName("localhost", 16);
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(WSAGetAsyncError(m.lParam), WSAENOBUFS);
  EXPECT_GT(WSAGetAsyncBuflen(m.lParam), 16);
  EXPECT_TRUE(Untouched());
}

TEST_F(AsyncLookup, CancelledLookupDeliversNothing) {
  // Cancelled at once (queued or running), and cancelled with its completion queued.
  const HANDLE early = ByName("localhost");
  // The result must be 0 whether the lookup is still waiting, running or already finished with its
  // message queued.
  EXPECT_EQ(ws::WSACancelAsyncRequest(early), 0);
  const HANDLE late = ByName("localhost");
  // Waits up to about 3 seconds for the completion to be queued, without taking it, since a taken
  // message could no longer be cancelled.
  for (int i = 0; i < 3000 && PendingMessageCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(PendingMessageCount(), 0);
  std::memset(buf, 0x5A, sizeof buf);  // the late one wrote its entry before it posted
  EXPECT_EQ(ws::WSACancelAsyncRequest(late), 0);
  EXPECT_EQ(w.Drain(kMsgLookup, 150).size(), 0u);
  EXPECT_TRUE(Untouched());
  // A cancelled handle is forgotten, so a second cancel gives WSAEINVAL; a delivered one gives
  // WSAEALREADY instead.
  EXPECT_EQ(ws::WSACancelAsyncRequest(late), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEINVAL);
}

TEST_F(AsyncLookup, CancelAfterDeliveryIsTooLate) {
  const HANDLE h = ByName("localhost");
  MSG m;
  ASSERT_TRUE(w.Next(kMsgLookup, m));
  EXPECT_EQ(ws::WSACancelAsyncRequest(h), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEALREADY);
}

TEST_F(AsyncLookup, LastCleanupDropsLookupsAndJoinsTheWorkers) {
  // Eight lookups, good and failing by turns, share one buffer; its contents are therefore not
  // checked here.
  for (int i = 0; i < 8; ++i) ASSERT_NE(ByName(i % 2 == 0 ? "localhost" : kUnknown), 0);
  ws::WSACleanup();
  RemoveQueuedMessages(w.Handle(), kMsgLookup, kMsgLookup);  // those delivered before it
  EXPECT_EQ(w.Drain(kMsgLookup, 100).size(), 0u);
  // After the last clean-up a new request is refused at once.
  EXPECT_EQ(ByName("localhost"), 0);
  EXPECT_EQ(ws::WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
}  // namespace nuv::wstest
