// The server with worker threads (ClientThreads 2 and 4) on real loopback connections: the
// test's thread is the server's; many POSIX peers connect at once, and every event is
// recorded with the thread it ran on.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WSocket/SocketFixture.h"
#include "WSocketS/PeerRead.h"
#include <nuv/WSocketS/WSocketS.h>

namespace nuv::test {
namespace {

// The first two are whole greetings, CRLF included. kPong stops before the end of the client's
// name, so one prefix check fits the answer to any client.
const std::string kWelcome = "Welcome to Quorvane NUV Ombrix\r\n";
const std::string kBusy = "Sorry, too many clients\r\n";
const std::string kPong = "pong WSocketServer1Client";

// Atomic because clients are constructed and destroyed on several worker threads; SetUp resets
// both counters for each test.
std::atomic<int> liveClients{0};
std::atomic<int> freedOnServerThread{0};
// A plain variable is enough: SetUp writes it before Listen, and the code running on the workers
// only reads it.
DWORD serverThread = 0;

// Counts the clients alive, and notes a client freed on the server's thread.
class TCountedClient : public TWSocketClient {
 public:
  explicit TCountedClient(TComponent* owner) : TWSocketClient(owner) { ++liveClients; }
  ~TCountedClient() override {
    if (GetCurrentThreadId() == serverThread) ++freedOnServerThread;
    --liveClients;
  }
};

// What ran where: per event, the client id and the thread.
struct TSeen {
  struct TEvent {
    int id;
    DWORD thread;
    WORD error;
  };
  // Runs on the thread that fires the event, so the id stored is that of the handler's thread, not
  // of the reader's.
  void Add(const std::string& event, int id, WORD error = 0) {
    std::lock_guard<std::mutex> hold(m);
    events[event].push_back(TEvent{id, GetCurrentThreadId(), error});
  }
  // operator[] adds an empty entry for an event not seen yet, so even this read changes the map
  // and needs the lock; such an event counts as 0.
  std::size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> hold(m);
    return events[event].size();
  }
  // Returns a copy, so a test can loop over it without the lock while workers go on adding events.
  std::vector<TEvent> Of(const std::string& event) {
    std::lock_guard<std::mutex> hold(m);
    return events[event];
  }
  std::mutex m;
  std::map<std::string, std::vector<TEvent>> events;
};

// The parameter is the number of worker threads. The test's thread owns the server and must pump
// messages for it to accept, so tests wait through Wait or PumpUntil instead of blocking.
class ServerThreads : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    serverThread = GetCurrentThreadId();
    liveClients = 0;
    freedOnServerThread = 0;
    server = new TWSocketServer(nullptr);
    server->SetName("WSocketServer1");
    server->SetAddr("127.0.0.1");
    // Port 0 lets the system pick a free port; the real number can be read only after Listen, at
    // the end of SetUp.
    server->SetPort("0");
    // Connect opens up to 200 peers in a row without pumping, so the queue has to hold them until
    // the server's thread accepts.
    server->SetListenBacklog(512);
    server->SetClientClass(&NewWSocketClient<TCountedClient>);
    // Has to come before the worker threads run: a change after that raises an exception, as the
    // first test checks.
    server->SetClientThreads(GetParam());
    server->OnClientCreate = [this](TObject*, TWSocketClient* c) {
      // The client's own thread: its window, hence all its events, are here.
      seen.Add(c->ThreadId() == GetCurrentThreadId() && c->Owner() != server ? "create"
                                                                              : "create elsewhere",
               c->ClientId());
    };
    server->OnClientConnect = [this](TObject*, TWSocketClient* c, WORD e) {
      // A client without its server goes under another event name, so a wait for "connect" would
      // time out rather than pass.
      seen.Add(c->Server() == server ? "connect" : "connect without server", c->ClientId(), e);
      c->SetLineMode(true);
      c->OnDataAvailable = [this, c](TObject*, WORD) {
        const std::string line = c->ReceiveStr();
        if (line.empty()) return;
        seen.Add("data", c->ClientId());
        c->SendStr("pong " + c->Name() + "\r\n");
      };
    };
    server->OnClientDisconnect = [this](TObject*, TWSocketClient* c, WORD e) {
      seen.Add("disconnect", c->ClientId(), e);
    };
    server->Listen();
    port = std::stoi(server->GetXPort());
  }
  // The server goes first, while the peers are still open, so its destruction has live connections
  // to deal with. The counters are checked last. A test that has deleted the server itself sets
  // the pointer to null, which makes this delete a no-op.
  void TearDown() override {
    delete server;
    for (const int fd : peers) ::close(fd);
    EXPECT_EQ(liveClients, 0);
    EXPECT_EQ(freedOnServerThread, 0);
  }
  // A failed ASSERT leaves only this function, not the test that called it; the test then fails in
  // its own waits.
  void Connect(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = PosixConnect(port);
      ASSERT_GE(fd, 0);
      peers.push_back(fd);
    }
  }
  // Pumps the server's thread until at least n such events are recorded, and returns false when
  // the time runs out.
  bool Wait(const std::string& event, std::size_t n, int ms = 5000) {
    return PumpUntil([&] { return seen.Count(event) >= n; }, ms);
  }
  // Clearing the list keeps TearDown from closing the same numbers again, which the system may by
  // then have given to other descriptors.
  void ClosePeers() {
    for (const int fd : peers) ::close(fd);
    peers.clear();
  }

  TWSocketServer* server = nullptr;
  int port = 0;
  std::vector<int> peers;
  TSeen seen;
};

TEST_P(ServerThreads, ClientsAreMadeAndServedOnTheWorkersInTurn) {
  const int workers = GetParam();
  // Divisible by both parameters, so an even share is exact: 100 clients each on 2 workers, 50
  // each on 4.
  const int n = 200;
  Connect(n);
  ASSERT_TRUE(Wait("connect", n));
  EXPECT_EQ(server->ClientCount(), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(server->Client(i), nullptr);
    EXPECT_TRUE(server->IsClient(server->Client(i)));
  }
  EXPECT_EQ(server->Client(n), nullptr);
  EXPECT_EQ(server->Client(-1), nullptr);
  EXPECT_EQ(Raised([&] { server->SetClientThreads(1); }),
            "Cannot change ClientThreads while its threads run");

  for (const int fd : peers) ASSERT_EQ(::send(fd, "ping\r\n", 6, 0), 6);
  for (const int fd : peers) {
    // The 3 extra bytes are at least one more character of the client's name plus CRLF. Longer
    // names leave bytes unread, which the prefix check ignores.
    const TRead r = ReadFrom(fd, kWelcome.size() + kPong.size() + 3);
    ASSERT_EQ(r.data.substr(0, kWelcome.size() + kPong.size()), kWelcome + kPong);
  }
  ASSERT_TRUE(Wait("data", n));
  EXPECT_EQ(seen.Count("create"), static_cast<std::size_t>(n));
  EXPECT_EQ(seen.Count("create elsewhere"), 0u);

  // Every event of a client on one thread, a worker; the workers take the clients in turn.
  std::map<int, DWORD> threadOf;
  std::map<DWORD, int> clientsOn;
  for (const auto& e : seen.Of("create")) {
    threadOf[e.id] = e.thread;
    ++clientsOn[e.thread];
  }
  ASSERT_EQ(threadOf.size(), static_cast<std::size_t>(n));
  // With n distinct ids, a lowest of 1 and a highest of n prove that the ids run from 1 to 200
  // without a gap.
  EXPECT_EQ(threadOf.begin()->first, 1);
  EXPECT_EQ(threadOf.rbegin()->first, n);
  EXPECT_EQ(clientsOn.size(), static_cast<std::size_t>(workers));
  EXPECT_EQ(clientsOn.count(serverThread), 0u);
  for (const auto& [thread, count] : clientsOn) EXPECT_EQ(count, n / workers);
  for (const char* event : {"connect", "data"}) {
    for (const auto& e : seen.Of(event)) EXPECT_EQ(e.thread, threadOf[e.id]) << event;
  }

  ClosePeers();
  ASSERT_TRUE(Wait("disconnect", n));
  for (const auto& e : seen.Of("disconnect")) {
    EXPECT_EQ(e.thread, threadOf[e.id]);
    EXPECT_EQ(e.error, 0);
  }
  // The disconnect event fires while its client is still counted, so the count may reach 0 only
  // some time after the last event.
  EXPECT_TRUE(PumpUntil([&] { return server->ClientCount() == 0; }));
  EXPECT_EQ(liveClients, 0);
}

TEST_P(ServerThreads, MaxClientsCountsTheClientsOfEveryWorker) {
  server->SetMaxClients(5);
  const int n = 20;
  Connect(n);
  int welcomed = 0;
  std::vector<int> served;
  for (const int fd : peers) {
    // The busy text has 25 bytes and the welcome 32, so for a refused peer this read asks for more
    // than will come and returns the shorter text.
    const TRead r = ReadFrom(fd, kWelcome.size());
    if (r.data == kWelcome) {
      served.push_back(fd);
      ++welcomed;
    } else {
      EXPECT_EQ(r.data, kBusy);
      EXPECT_TRUE(ReadFrom(fd, 1).eof);
    }
  }
  // The first five accepted are served, as when one thread greets them one after the other.
  EXPECT_EQ(welcomed, 5);
  // Refused connections also become clients and fire the event: 20 - 5 = 15 here, and 16 once a
  // served peer has gone.
  ASSERT_TRUE(Wait("disconnect", n - 5));
  EXPECT_TRUE(PumpUntil([&] { return server->ClientCount() == 5; }));

  // A place comes free: the next newcomer is served.
  ::shutdown(served[0], SHUT_RDWR);
  ASSERT_TRUE(Wait("disconnect", n - 4));
  // The newcomer may connect only after the count has dropped; before that the limit of 5 would
  // still refuse it.
  ASSERT_TRUE(PumpUntil([&] { return server->ClientCount() == 4; }));
  Connect(1);
  EXPECT_EQ(ReadFrom(peers.back(), kWelcome.size()).data, kWelcome);
}

TEST_P(ServerThreads, DisconnectAndDisconnectAllFromTheServerThreadDropAtOnce) {
  const int n = 40;
  Connect(n);
  ASSERT_TRUE(Wait("connect", n));
  // -1 is no possible count, so it shows whether the handler ran at all.
  std::atomic<int> countInEvent{-1};
  server->OnClientDisconnect = [&](TObject*, TWSocketClient* c, WORD e) {
    seen.Add("disconnect", c->ClientId(), e);
    countInEvent = server->ClientCount();  // the closing client still counted
  };

  TWSocketClient* first = server->Client(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(server->Disconnect(first), 0);
  // Done, on the client's thread, when Disconnect returns.
  ASSERT_EQ(seen.Count("disconnect"), 1u);
  // A drop by the server reports this error, whereas a peer's own close reports 0, as in the first
  // test.
  EXPECT_EQ(seen.Of("disconnect")[0].error, WSAECONNABORTED);
  EXPECT_NE(seen.Of("disconnect")[0].thread, serverThread);
  EXPECT_EQ(countInEvent, n);
  EXPECT_EQ(server->ClientCount(), n - 1);
  EXPECT_FALSE(server->IsClient(first));

  // Connections handed over but not yet made into clients go too.
  Connect(10);
  // A short pump with no wait for events leaves the ten newcomers at whatever stage they have
  // reached.
  PumpFor(20);
  EXPECT_EQ(server->DisconnectAll(), 0);
  EXPECT_EQ(server->ClientCount(), 0);
  PumpFor(20);
  // How many of the ten became clients depends on timing, so the check is that each client made
  // was also disconnected, not a fixed total.
  const std::size_t made = seen.Count("create");
  EXPECT_EQ(seen.Count("disconnect"), made);
  for (const auto& e : seen.Of("disconnect")) {
    EXPECT_EQ(e.error, WSAECONNABORTED);
    EXPECT_NE(e.thread, serverThread);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    EXPECT_TRUE(ReadFrom(peers[i], kWelcome.size() + 1, 1000).eof) << i;
  EXPECT_EQ(liveClients, 0);
}

TEST_P(ServerThreads, DestroyingTheServerFreesEveryClientOnItsOwnThread) {
  const int n = 60;
  Connect(n);
  ASSERT_TRUE(Wait("connect", n));
  // Some peers go just before the server: their notices race with its destruction.
  for (int i = 0; i < 10; ++i) ::close(peers[static_cast<std::size_t>(i)]);
  // Up to ten closed peers may still report after this point. Destroying the server must fire no
  // event for the other 50, so ten more is the upper limit.
  const std::size_t disconnectsBefore = seen.Count("disconnect");
  delete server;
  server = nullptr;
  EXPECT_EQ(liveClients, 0);
  EXPECT_EQ(freedOnServerThread, 0);
  EXPECT_LE(seen.Count("disconnect"), disconnectsBefore + 10);
  for (std::size_t i = 10; i < peers.size(); ++i) {
    const TRead r = ReadFrom(peers[i], kWelcome.size() + 1);
    EXPECT_TRUE(r.eof) << i;
  }
  // These ten are closed already, and TearDown closes whatever is left in the list.
  peers.erase(peers.begin(), peers.begin() + 10);
}

TEST_P(ServerThreads, AHandlerOnAWorkerDropsItsWorkersClientAtOnceAndPostsForAnother) {
  // Clients 1 and N + 1 are on the first worker, client 2 on the second.
  const int workers = GetParam();
  std::atomic<bool> droppedAtOnce{false};
  server->OnClientConnect = [&](TObject*, TWSocketClient* c, WORD) {
    seen.Add("connect", c->ClientId());
    if (c->ClientId() != 1) return;
    c->SetLineMode(true);
    c->OnDataAvailable = [&, c](TObject*, WORD) {
      if (c->ReceiveStr().empty()) return;
      // The index is zero-based: with 2 workers Client(2) is id 3, on the same worker as client 1;
      // with 4 workers Client(4) is id 5.
      server->Disconnect(server->Client(workers));
      // Read right after the call, so true means the other client's event ran inside Disconnect,
      // before it returned.
      droppedAtOnce = seen.Count("disconnect") == 1;
      // Id 2 belongs to the second worker. Removing the higher index just before has not shifted
      // index 1.
      server->Disconnect(server->Client(1));
      c->SendStr("done\r\n");
    };
  };
  Connect(workers + 1);
  ASSERT_TRUE(Wait("connect", static_cast<std::size_t>(workers) + 1));
  ASSERT_EQ(::send(peers[0], "drop\r\n", 6, 0), 6);
  EXPECT_EQ(ReadFrom(peers[0], kWelcome.size() + 6).data, kWelcome + "done\r\n");
  ASSERT_TRUE(Wait("disconnect", 2));
  EXPECT_TRUE(droppedAtOnce);
  std::map<int, DWORD> threadOf;
  for (const auto& e : seen.Of("connect")) threadOf[e.id] = e.thread;
  const auto dropped = seen.Of("disconnect");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].id, workers + 1);
  EXPECT_EQ(dropped[0].thread, threadOf[1]);
  EXPECT_EQ(dropped[1].id, 2);
  EXPECT_EQ(dropped[1].thread, threadOf[2]);
  EXPECT_NE(threadOf[1], threadOf[2]);
  for (const auto& e : dropped) EXPECT_EQ(e.error, WSAECONNABORTED);
  EXPECT_TRUE(ReadFrom(peers[1], kWelcome.size() + 1).eof);
  EXPECT_TRUE(ReadFrom(peers[static_cast<std::size_t>(workers)], kWelcome.size() + 1).eof);
  // Of workers + 1 clients two were dropped: 1 is left with 2 workers, 3 with 4.
  EXPECT_EQ(server->ClientCount(), workers - 1);
}

TEST_P(ServerThreads, AnExceptionOfAnEventOnAWorkerGoesToOnBgExceptionThere) {
  server->OnClientConnect = [&](TObject*, TWSocketClient* c, WORD) {
    seen.Add("connect", c->ClientId());
    if (c->ClientId() == 1) throw ESocketException("refused by the handler");
  };
  std::atomic<bool> sentByServer{false};
  std::string message;  // written on the worker, read once the event is seen
  server->OnBgException = [&](TObject* sender, Exception& e, bool&) {
    sentByServer = sender == server;
    message = e.Message();
    // Recorded last: the lock inside Add and Count makes the message written above visible to the
    // test's thread once it sees the event.
    seen.Add("exception", 0);
  };
  Connect(2);
  ASSERT_TRUE(Wait("exception", 1));
  EXPECT_TRUE(sentByServer);
  EXPECT_EQ(message, "refused by the handler");
  EXPECT_NE(seen.Of("exception")[0].thread, serverThread);
  // The greeting was skipped for that client alone; the server still listens.
  EXPECT_EQ(ReadFrom(peers[1], kWelcome.size()).data, kWelcome);
  EXPECT_EQ(server->State(), wsListening);
  // Nothing arrives within 100 ms, yet the client stays connected and counted, hence the 2 below.
  EXPECT_EQ(ReadFrom(peers[0], 1, 100).data, "");
  EXPECT_EQ(server->ClientCount(), 2);
}

TEST_P(ServerThreads, ClientsOfAClassThatTakesNoOwnerAreStillFreedOnce) {
  // The owner passed in is dropped, so no owner can free these clients; the workers have to do it.
  server->SetClientClass([](TComponent*) -> TWSocketClient* { return new TCountedClient(nullptr); });
  Connect(3);
  ASSERT_TRUE(Wait("connect", 3));
  ::close(peers[0]);
  peers.erase(peers.begin());
  ASSERT_TRUE(Wait("disconnect", 1));
  EXPECT_TRUE(PumpUntil([&] { return server->ClientCount() == 2; }));
  EXPECT_EQ(liveClients, 2);
  delete server;  // the two left: freed once each, on their threads
  server = nullptr;
  // A leaked client would leave this above 0, and a second destructor run would take it below.
  EXPECT_EQ(liveClients, 0);
}

// One test needs a client on a second worker, and another needs counts that divide 200.
INSTANTIATE_TEST_SUITE_P(Workers, ServerThreads, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace nuv::test
