// The server on real loopback connections: plain POSIX peers connect to a TWSocketServer
// listening on an ephemeral port; the events are logged and compared in order.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WSocket/SocketFixture.h"
#include "WSocketS/PeerRead.h"
#include <nuv/WSocketS/WSocketS.h>

namespace nuv::test {
namespace {

// Runs a server and its peers on one thread: peers connect over loopback, and accepting and events
// make progress while the test pumps the message queue. The fixture's handlers append a line per
// event to a shared log, which tests compare whole, so the order counts as much as the text. A
// test waits for a client count or a log length before it looks at the results, and may replace a
// fixture handler once the server listens. Reading from a peer pumps as well, so the server can
// answer meanwhile. The derived server opens the inherited client counter to the tests.
class TTestServer : public TWSocketServer {
 public:
  using TWSocketServer::TWSocketServer;
  // Takes the last number used, not the next one: after 0x7FFFFE the next client gets 0x7FFFFF.
  void SetClientNumber(int n) { clientNumber_ = n; }
};

// The handlers capture this, so a fixture must stay at its address while the server lives.
struct TServerFixture {
  TServerFixture() {
    server = new TTestServer(nullptr);
    // The name becomes the prefix of the client names: client 1 is logged as
    // WSocketServer1Client1.
    server->SetName("WSocketServer1");
    server->SetAddr("127.0.0.1");
    server->SetPort("0");
    server->OnClientCreate = [this](TObject*, TWSocketClient* c) {
      log.push_back("create id " + std::to_string(c->ClientId()));
    };
    // The count is taken inside the event and includes the client concerned, both here and on
    // disconnect: a lone client logs count 1 when it comes and count 1 when it goes.
    server->OnClientConnect = [this](TObject*, TWSocketClient* c, WORD e) {
      log.push_back("connect " + c->Name() + " id " + std::to_string(c->ClientId()) + " err " +
                    std::to_string(e) + " count " + std::to_string(server->ClientCount()));
    };
    server->OnClientDisconnect = [this](TObject*, TWSocketClient* c, WORD e) {
      log.push_back("disconnect " + c->Name() + " err " + std::to_string(e) + " from " +
                    c->GetPeerAddr() + " count " + std::to_string(server->ClientCount()));
    };
    server->Listen();
    // Port 0 lets the system choose, so the real number can be read back only after Listen.
    port = std::stoi(server->GetXPort());
  }
  // A test that deletes the server itself must null the pointer, and one that closes a peer must
  // take it out of peers; otherwise this would delete or close it a second time.
  ~TServerFixture() {
    delete server;
    for (const int fd : peers) ::close(fd);
  }
  int Connect() {
    const int fd = PosixConnect(port);
    peers.push_back(fd);
    return fd;
  }
  bool WaitClients(int n) {
    // Waits for exactly n, so it serves for clients leaving as well as arriving.
    return PumpUntil([&] { return server->ClientCount() == n; });
  }
  bool WaitLog(std::size_t n) {
    return PumpUntil([&] { return log.size() >= n; });
  }

  TTestServer* server = nullptr;
  int port = 0;
  std::vector<int> peers;
  std::vector<std::string> log;
};

using Log = std::vector<std::string>;
const std::string kWelcome = "Welcome to Quorvane NUV Ombrix\r\n";

TEST(WSocketServer, FirstClientIsNamedNumberedAndGreetedAfterItsConnectEvent) {
  TServerFixture f;
  std::string bannerAtConnect;
  f.server->OnClientConnect = [&](TObject*, TWSocketClient* c, WORD) {
    // The banner property holds the text without its line end; the peer reads it with "\r\n"
    // added.
    bannerAtConnect = c->Banner();
    f.log.push_back("connect " + c->Name() + " id " + std::to_string(c->ClientId()));
  };
  const int peer = f.Connect();
  ASSERT_TRUE(f.WaitClients(1));
  EXPECT_EQ(f.log, (Log{"create id 1", "connect WSocketServer1Client1 id 1"}));
  EXPECT_EQ(bannerAtConnect, "Welcome to Quorvane NUV Ombrix");
  EXPECT_EQ(ReadFrom(peer, kWelcome.size()).data, kWelcome);
  TWSocketClient* c = f.server->Client(0);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(f.server->IsClient(c));
  EXPECT_EQ(c->Server(), f.server);
  EXPECT_EQ(c->Owner(), f.server);
  EXPECT_EQ(c->State(), wsConnected);
  // With one client the valid index is 0; one past the end and -1 both give null.
  EXPECT_EQ(f.server->Client(1), nullptr);
  EXPECT_EQ(f.server->Client(-1), nullptr);
}

struct BannerCase {
  const char* name;
  std::string banner;
  std::function<void(TWSocketClient*)> onConnect;
  std::string expected;
};

TEST(WSocketServer, Banners) {
  const BannerCase cases[] = {
      {"empty banner sends nothing", "", nullptr, ""},
      {"two letters and the line end", "Hi", nullptr, "Hi\r\n"},
      {"handler changes the line end", "Hi", [](TWSocketClient* c) { c->SetLineEnd("\n"); }, "Hi\n"},
      {"handler clears the banner", "Hi", [](TWSocketClient* c) { c->SetBanner(""); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TServerFixture f;
    f.server->SetBanner(c.banner);
    f.server->OnClientConnect = [&](TObject*, TWSocketClient* client, WORD) {
      // A nullptr row makes an empty std::function, and calling that would throw
      // std::bad_function_call.
      if (c.onConnect) c.onConnect(client);
    };
    const int peer = f.Connect();
    ASSERT_TRUE(f.WaitClients(1));
    // Where nothing should come, one byte is awaited for 100 ms, because a want of 0 would return
    // at once and prove nothing. "Hi\r\n" waits for its 4 bytes, for up to 2000 ms.
    const TRead r = ReadFrom(peer, c.expected.empty() ? 1 : c.expected.size(), c.expected.empty() ? 100 : 2000);
    EXPECT_EQ(r.data, c.expected);
    EXPECT_FALSE(r.eof);
  }
}

TEST(WSocketServer, MaxClientsRefusesTheNextClientWithTheBusyBanner) {
  TServerFixture f;
  f.server->SetMaxClients(1);
  const int first = f.Connect();
  ASSERT_TRUE(f.WaitClients(1));
  const int second = f.Connect();
  // Asking for more than the 25 bytes of the refusal keeps the read going until EOF, so the close
  // is checked too.
  const TRead refused = ReadFrom(second, 1000);
  EXPECT_EQ(refused.data, "Sorry, too many clients\r\n");
  EXPECT_TRUE(refused.eof);
  ASSERT_TRUE(f.WaitLog(5));
  // A refused client still goes through create, connect and disconnect, and takes an id and a
  // place in the count. Handlers therefore see 2 clients although the maximum is 1.
  EXPECT_EQ(f.log, (Log{"create id 1", "connect WSocketServer1Client1 id 1 err 0 count 1", "create id 2",
                        "connect WSocketServer1Client2 id 2 err 0 count 2",
                        "disconnect WSocketServer1Client2 err 0 from 127.0.0.1 count 2"}));
  EXPECT_EQ(f.server->ClientCount(), 1);
  EXPECT_EQ(ReadFrom(first, kWelcome.size()).data, kWelcome);
}

TEST(WSocketServer, PeerCloseFiresOneDisconnectWithTheCachedPeerAndFreesTheClient) {
  TServerFixture f;
  const int peer = f.Connect();
  ASSERT_TRUE(f.WaitClients(1));
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&local), &len);
  std::string portInEvent;
  // The state is logged with the address to show that the peer texts can still be read once the
  // connection is closed.
  f.server->OnClientDisconnect = [&](TObject*, TWSocketClient* c, WORD e) {
    portInEvent = c->GetPeerPort();
    f.log.push_back("disconnect err " + std::to_string(e) + " from " + c->GetPeerAddr() + " " +
                    (c->State() == wsClosed ? "closed" : "open") + " count " +
                    std::to_string(f.server->ClientCount()));
  };
  TWSocketClient* c = f.server->Client(0);
  ASSERT_EQ(ReadFrom(peer, kWelcome.size()).data, kWelcome);  // unread bytes would reset
  ::close(peer);
  // The descriptor was closed by hand; forgetting it keeps the destructor from closing that number
  // again.
  f.peers.clear();
  ASSERT_TRUE(f.WaitLog(3));
  // Gives a second disconnect event time to show up, since WaitLog stops at the third line.
  PumpFor(30);
  EXPECT_EQ(f.log, (Log{"create id 1", "connect WSocketServer1Client1 id 1 err 0 count 1",
                        "disconnect err 0 from 127.0.0.1 closed count 1"}));
  EXPECT_EQ(portInEvent, std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(f.server->ClientCount(), 0);
  EXPECT_FALSE(f.server->IsClient(c));
}

TEST(WSocketClient, PeerCacheIsEmptyBeforeDupAndErrorWhenThePeerCannotBeRead) {
  TWSocketClient c(nullptr);
  // Without a socket the texts are empty, unlike the "error" that marks a failed read after Dup.
  EXPECT_EQ(c.GetPeerAddr(), "");
  EXPECT_EQ(c.PeerPortCache(), "");
  std::vector<std::string> errors;
  c.OnError = [&](TObject*) { errors.push_back(std::to_string(c.LastError())); };
  c.Dup(WSocket_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));  // open, never connected
  EXPECT_EQ(c.GetPeerAddr(), "error");
  EXPECT_EQ(c.GetPeerPort(), "error");
  // The address read reports the error and closes; the port read then finds no connection.
  EXPECT_EQ(errors, (std::vector<std::string>{"10057"}));
  EXPECT_EQ(c.State(), wsClosed);
}

TEST(WSocketServer, DisconnectAndDisconnectAllFreeAtOnceWith10053) {
  TServerFixture f;
  for (int i = 0; i < 3; ++i) f.Connect();
  ASSERT_TRUE(f.WaitClients(3));
  f.log.clear();
  EXPECT_EQ(f.server->Disconnect(f.server->Client(1)), 0);
  // Compared without pumping: the event fires inside Disconnect, while the client still counts, so
  // it logs 3 and the count is 2 on return.
  EXPECT_EQ(f.log, (Log{"disconnect WSocketServer1Client2 err 10053 from 127.0.0.1 count 3"}));
  EXPECT_EQ(f.server->ClientCount(), 2);
  EXPECT_TRUE(ReadFrom(f.peers[1], 1000).eof);
  EXPECT_EQ(f.server->DisconnectAll(), 0);
  EXPECT_EQ(f.server->ClientCount(), 0);
  PumpFor(30);  // notices the closes may have posted change nothing
  EXPECT_EQ(f.log, (Log{"disconnect WSocketServer1Client2 err 10053 from 127.0.0.1 count 3",
                        "disconnect WSocketServer1Client1 err 10053 from 127.0.0.1 count 2",
                        "disconnect WSocketServer1Client3 err 10053 from 127.0.0.1 count 1"}));
}

// The ids of the server's clients, in list order.
std::vector<int> ClientIds(TCustomWSocketServer& server) {
  std::vector<int> ids;
  for (int i = 0; i < server.ClientCount(); ++i) ids.push_back(server.Client(i)->ClientId());
  return ids;
}

TEST(WSocketServer, ClientListKeepsAcceptOrderWhoeverRemovesAClient) {
  // Ten clients (more than a few: the list keeps an index then), taken out in several
  // orders and several ways; the rest keep their order and a newcomer goes last.
  enum TWay { kDisconnect, kDelete, kNewOwner };
  struct TCase {
    const char* name;
    std::vector<std::pair<int, TWay>> removed;  // by client id
  };
  const TCase cases[] = {
      {"middle, then both ends", {{5, kDisconnect}, {1, kDelete}, {10, kNewOwner}, {6, kDisconnect}}},
      {"front to back", {{1, kDisconnect}, {2, kDelete}, {3, kDisconnect}, {4, kNewOwner}}},
      {"back to front", {{10, kDelete}, {9, kDisconnect}, {8, kNewOwner}, {7, kDelete}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TServerFixture f;
    TComponent elsewhere(nullptr);
    new TComponent(f.server);  // owned by the server, but no client
    for (int i = 1; i <= 10; ++i) {  // one by one: within the backlog, in a known order
      f.Connect();
      ASSERT_TRUE(f.WaitClients(i));
    }
    std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(ClientIds(*f.server), expected);
    for (const auto& [id, way] : c.removed) {
      // The expected list mirrors the server's, so an id's position in it is the client's index.
      // After 5 and 1 have gone, id 10 is at index 7.
      const auto at = std::find(expected.begin(), expected.end(), id) - expected.begin();
      TWSocketClient* client = f.server->Client(static_cast<int>(at));
      if (way == kDisconnect) f.server->Disconnect(client);
      if (way == kDelete) delete client;
      // A new owner takes the client out of the list without destroying it; elsewhere is declared
      // after f and so goes before the server.
      if (way == kNewOwner) elsewhere.InsertComponent(client);
      std::erase(expected, id);
      // The client may be freed by now, so the pointer serves as a value to look up.
      EXPECT_FALSE(f.server->IsClient(client));
      ASSERT_EQ(ClientIds(*f.server), expected);
    }
    f.Connect();
    // Ids of removed clients are not given out again: the eleventh connection gets 11.
    expected.push_back(11);
    ASSERT_TRUE(f.WaitClients(static_cast<int>(expected.size())));
    EXPECT_EQ(ClientIds(*f.server), expected);
    EXPECT_TRUE(f.server->IsClient(f.server->Client(0)));
    EXPECT_EQ(f.server->Client(static_cast<int>(expected.size())), nullptr);
  }
}

TEST(WSocketServer, ClosedNoticeForAnotherIdOrAFreedClientIsIgnored) {
  TServerFixture f;
  f.Connect();
  ASSERT_TRUE(f.WaitClients(1));
  TWSocketClient* c = f.server->Client(0);
  const int id = c->ClientId();
  f.log.clear();
  // The pointer is right but the id is not, so the notice must not touch the live client.
  PostMessage(f.server->Handle(), f.server->MsgClientClosed(), ClientClosedWParam(0, id + 1),
              ClientClosedLParam(c));
  PumpFor(30);
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.server->ClientCount(), 1);

  f.server->Disconnect(c);
  ASSERT_EQ(f.server->ClientCount(), 0);
  PostMessage(f.server->Handle(), f.server->MsgClientClosed(), ClientClosedWParam(0, id),
              ClientClosedLParam(c));  // c is gone: compared, never followed
  PumpFor(30);
  // The one line comes from Disconnect; the late notice adds none.
  EXPECT_EQ(f.log.size(), 1u);
}

TEST(WSocketServer, ClientNumbersWrapFrom0x7FFFFFTo1) {
  TServerFixture f;
  f.server->SetClientNumber(0x7FFFFE);
  f.Connect();
  ASSERT_TRUE(f.WaitClients(1));
  f.Connect();
  ASSERT_TRUE(f.WaitClients(2));
  // 0x7FFFFF is 8388607; the number after it is 1, so 0 is skipped.
  EXPECT_EQ(f.log, (Log{"create id 8388607", "connect WSocketServer1Client8388607 id 8388607 err 0 count 1",
                        "create id 1", "connect WSocketServer1Client1 id 1 err 0 count 2"}));
}

TEST(WSocketServer, DestroyingTheServerFreesItsClientsWithoutDisconnectEvents) {
  auto* f = new TServerFixture;
  for (int i = 0; i < 3; ++i) f->Connect();
  ASSERT_TRUE(f->WaitClients(3));
  f->server->Client(2)->Close();  // its closed notice is still queued when the server goes
  std::vector<int> peers;
  // Takes the descriptors over, since they are closed below and the fixture's destructor would
  // close them again.
  peers.swap(f->peers);
  f->log.clear();
  Log* log = &f->log;
  delete f->server;
  f->server = nullptr;
  EXPECT_TRUE(log->empty());
  for (const int fd : peers) {
    EXPECT_TRUE(ReadFrom(fd, 1000).eof);
    ::close(fd);
  }
  // Dispatches what is still queued for the deleted server while the fixture its handlers captured
  // is alive.
  PumpFor(30);
  delete f;
}

// Clients whose making fails: in the constructor, or in the OnClientCreate handler.
int liveClients = 0;
// Counts up on construction and down on destruction, so a leaked client leaves liveClients above
// 0.
class TCountedClient : public TWSocketClient {
 public:
  explicit TCountedClient(TComponent* owner) : TWSocketClient(owner) { ++liveClients; }
  ~TCountedClient() override { --liveClients; }
};
class TThrowingClient : public TCountedClient {
 public:
  explicit TThrowingClient(TComponent* owner) : TCountedClient(owner) {
    // The base part is complete by now, so unwinding runs ~TCountedClient and takes the count back
    // down.
    throw ESocketException("no client today");
  }
};

struct FailCase {
  const char* name;
  TWSocketClientClass clientClass;
  bool createThrows;
};

TEST(WSocketServer, FailureToMakeAClientLeavesNoClientAndClosesTheConnection) {
  const FailCase cases[] = {
      {"constructor throws", &NewWSocketClient<TThrowingClient>, false},
      {"OnClientCreate throws", &NewWSocketClient<TCountedClient>, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TServerFixture f;
    f.server->SetClientClass(c.clientClass);
    if (c.createThrows)
      f.server->OnClientCreate = [](TObject*, TWSocketClient*) { throw ESocketException("no client today"); };
    std::vector<std::string> bg;
    f.server->OnBgException = [&](TObject*, Exception& e, bool& canClose) {
      bg.push_back(e.Message());
      canClose = false;  // keep listening
    };
    const int peer = f.Connect();
    EXPECT_TRUE(ReadFrom(peer, 1000).eof) << "the connection is accepted and closed";
    EXPECT_EQ(bg, (std::vector<std::string>{"no client today"}));
    EXPECT_EQ(f.server->ClientCount(), 0);
    EXPECT_EQ(liveClients, 0);
    // In the constructor row the fixture's create handler is still set, so the empty log also
    // shows that it was not called.
    EXPECT_EQ(f.log, Log{});

    // The same server must take a normal client after the failure, which shows that it kept
    // listening.
    f.server->SetClientClass(&NewWSocketClient<TCountedClient>);
    f.server->OnClientCreate = nullptr;
    f.Connect();
    ASSERT_TRUE(f.WaitClients(1));
    EXPECT_EQ(liveClients, 1);
  }
  // The last client of each round went with its fixture.
  EXPECT_EQ(liveClients, 0);
}

TEST(WSocketServer, ReservesOneMoreMessageNumberThanTheSocket) {
  TWSocketServer server(nullptr);
  TWSocket socket(nullptr);
  EXPECT_EQ(server.MsgHandlersCount(), socket.MsgHandlersCount() + 1);
  // The extra number is the closed notice's, and it must differ from the line data message.
  EXPECT_NE(server.MsgClientClosed(), 0u);
  EXPECT_NE(server.MsgClientClosed(), server.MsgLineData());
}

}  // namespace
}  // namespace nuv::test
