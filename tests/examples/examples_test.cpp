// The examples run as processes against real loopback peers: each other (tcp_client
// against the echo and chat servers), plain sockets of the test that script a server or
// stand as chat clients, Ombrix, and microsocks. NUV_EXAMPLES_BIN, when set, names the
// folder of the programs to run (the installed-package test builds them there).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WSocket/proxy_runner.h"
#include "apps/ombrix_process.h"

namespace nuv::test {
namespace {

std::string Program(const std::string& name) {
  const char* dir = std::getenv("NUV_EXAMPLES_BIN");
  return std::string(dir != nullptr ? dir : NUV_EXAMPLES_DIR) + "/" + name;
}

// A program that ran to its end (or was killed after timeoutMs: status -1).
struct TRun {
  int status;
  std::string out, err;
};
TRun RunExample(const std::string& name, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, int timeoutMs = 15000) {
  TProcess p(Program(name), args, env);
  const int status = p.WaitExit(timeoutMs);
  return {status, p.Out(), p.Err()};
}

// The number after the last ':' (or blank) of the first line "listening on ...".
int ListeningPort(TProcess& p) {
  const auto listening = [](const std::string& s) {
    return s.rfind("listening on ", 0) == 0 && s.find('\n') != std::string::npos;
  };
  if (!p.WaitOut(listening, 20000)) return 0;
  const std::string line = p.OutLines().front();
  return std::atoi(line.c_str() + line.find_last_of(": ") + 1);
}

// echo_server or chat_server on 127.0.0.1 and a free port.
struct TServer {
  explicit TServer(const std::string& name) : proc(Program(name), {"0", "127.0.0.1"}) {
    port = ListeningPort(proc);
  }
  // SIGTERM ends the message loop; the program returns from main.
  int Stop() {
    proc.Signal(SIGTERM);
    return proc.WaitExit(10000);
  }
  std::string Port() const { return std::to_string(port); }

  TProcess proc;
  int port = 0;
};

// A one-connection server on a thread: takes the request (up to its last byte), sends
// pieces 30 ms apart, then closes (or waits for the client to close).
class TScriptedServer {
 public:
  TScriptedServer(std::vector<std::string> pieces, bool closeAfter, char requestEnd = '\n') {
    listen_ = PosixListen(&port_);
    thread_ = std::thread([=, this] { Serve(pieces, closeAfter, requestEnd); });
  }
  ~TScriptedServer() {
    Join();
    ::close(listen_);
  }
  std::string Port() const { return std::to_string(port_); }
  // What the client sent; after it has gone.
  const std::string& Request() {
    Join();
    return request_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Serve(const std::vector<std::string>& pieces, bool closeAfter, char requestEnd) {
    const int c = PosixAccept(listen_, 10000);
    if (c < 0) return;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (request_.find(requestEnd) == std::string::npos && Receive(c, request_)) {
    }
    for (const std::string& p : pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ::send(c, p.data(), p.size(), MSG_NOSIGNAL);
    }
    std::string rest;
    while (!closeAfter && Receive(c, rest)) {
    }
    ::close(c);
  }
  // One receive within 10 s; false at the end of the stream.
  static bool Receive(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(ExampleTcpClient, PrintsTheFirstReplyLineOnceAndEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool closeAfter;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"a line in three segments", {"hel", "lo th", "ere\r\n"}, false, "hello there\n", 0},
      {"two lines in one segment", {"first\nsecond\n"}, false, "first\n", 0},
      {"the last line without its line end", {"bye"}, true, "bye\n", 0},
      {"a close without a reply", {}, true, "", 1},
  };
  for (const Case& c : cases) {
    TScriptedServer server(c.pieces, c.closeAfter);
    const TRun r = RunExample("tcp_client", {"127.0.0.1", server.Port(), "ping"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(server.Request(), "ping\n") << c.name;
  }
}

TEST(ExampleTcpClient, ARefusedConnectionIsReported) {
  const TRun r = RunExample("tcp_client", {"127.0.0.1", std::to_string(UnusedPort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Connection refused (#10061)"), std::string::npos) << r.err;
}

TEST(ExampleEchoServer, EchoesEachClientAndEndsOnSigterm) {
  TServer server("echo_server");
  ASSERT_GT(server.port, 0) << server.proc.Err();
  // Two example clients at once, and a plain one with 256 KiB.
  TProcess a(Program("tcp_client"), {"127.0.0.1", server.Port(), "ping"});
  TProcess b(Program("tcp_client"), {"127.0.0.1", server.Port(), "pong"});
  std::string bulk(256 * 1024, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 % 251);
  TBlockingPeer peer(server.port);
  ASSERT_TRUE(peer.Connected());
  std::thread sender([&] { peer.Send(bulk); });
  const std::string echoed = peer.Read(bulk.size(), 10000);
  sender.join();
  EXPECT_TRUE(echoed == bulk) << echoed.size() << " of " << bulk.size() << " bytes came back";
  EXPECT_EQ(a.WaitExit(15000), 0) << a.Err();
  EXPECT_EQ(a.Out(), "ping\n");
  EXPECT_EQ(b.WaitExit(15000), 0) << b.Err();
  EXPECT_EQ(b.Out(), "pong\n");
  peer.Close();
  // The server frees each client after it left.
  const auto allLeft = [](const std::string& s) {
    int left = 0;
    for (const std::string& line : TProcess::Split(s)) left += line.ends_with(" left") ? 1 : 0;
    return left == 3;
  };
  EXPECT_TRUE(server.proc.WaitOut(allLeft, 10000)) << server.proc.Out();
  EXPECT_EQ(server.Stop(), 0) << server.proc.Err();
}

TEST(ExampleChatServer, SendsEachLineToEveryOtherClient) {
  TServer server("chat_server");
  ASSERT_GT(server.port, 0) << server.proc.Err();
  TBlockingPeer a(server.port);
  TBlockingPeer b(server.port);
  ASSERT_TRUE(server.proc.WaitLine("client 2 joined"));

  // A line in two pieces reaches the other client whole, and not its sender.
  ASSERT_TRUE(a.Send("hel"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(a.Send("lo\n"));
  EXPECT_EQ(b.Read(10, 10000), "[1] hello\n");

  // The example client as a third member: its line reaches both; the reply to it ends it.
  TProcess c(Program("tcp_client"), {"127.0.0.1", server.Port(), "yo"});
  EXPECT_EQ(a.Read(7, 10000), "[3] yo\n");  // the first that a gets: not its own line
  EXPECT_EQ(b.Read(7, 10000), "[3] yo\n");
  ASSERT_TRUE(a.Send("back\n"));
  EXPECT_EQ(c.WaitExit(15000), 0) << c.Err();
  EXPECT_EQ(c.Out(), "[1] back\n");
  EXPECT_EQ(b.Read(9, 10000), "[1] back\n");

  // What a client sends before it closes in mid-line still goes out, as a line.
  ASSERT_TRUE(a.Send("last words"));
  a.Close();
  EXPECT_EQ(b.Read(15, 10000), "[1] last words\n");
  EXPECT_TRUE(server.proc.WaitLine("client 1 left"));
  EXPECT_EQ(server.Stop(), 0) << server.proc.Err();
}

#ifdef OMBRIX_EXE
TEST(ExampleSensorClient, DecodesOmbrixReadings) {
  struct Case {
    const char* name;
    std::vector<std::string> ombrixOptions;
    std::string out;  // the first lines
    std::size_t probes;
  };
  // -0.06 degrees is FF FF on the wire: the reply is framed by its count, not by FF.
  const Case cases[] = {
      {"fixed values", {}, "probe 1: 16.06\nprobe 2: 31.87\nprobe 3: ", 3},
      {"readings holding FF", {"--probes", "2", "--temperature", "-0.06"},
       "probe 1: -0.06\nprobe 2: -0.06\n", 2},
  };
  for (const Case& c : cases) {
    const std::string ini =
        testing::TempDir() + "examples_sensor_" + std::to_string(getpid()) + ".ini";
    int port = 0;
    auto ombrix = StartOmbrixProcess(ini, port, {}, c.ombrixOptions);
    ASSERT_TRUE(ombrix) << c.name << ": Ombrix did not start";
    const TRun r = RunExample("sensor_client", {"127.0.0.1", std::to_string(port)});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.name << "\n" << r.out;
    EXPECT_EQ(TProcess::Split(r.out).size(), c.probes) << c.name << "\n" << r.out;
    std::remove(ini.c_str());
  }
}
#endif

TEST(ExampleSensorClient, FramesTheReplyByItsCount) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string out;
    int status;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"a reply in pieces, FF inside", {"\xBB\x82\x02"s, "\x01\x01\xFF"s, "\xFF\xFF"s},
       "probe 1: 16.06\nprobe 2: -0.06\n", 0},
      {"no readings", {"\xBB\x82\x00\xFF"s}, "", 0},
      {"a wrong terminator", {"\xBB\x82\x01\x01\x01\x00"s}, "", 1},
      {"a bad marker", {"\xBB\x83\x01\x01\x01\xFF"s}, "", 1},
      {"closed in mid-reply", {"\xBB\x82\x02\x01"s}, "", 1},
  };
  for (const Case& c : cases) {
    TScriptedServer sensor(c.pieces, true, '\x82');
    const TRun r = RunExample("sensor_client", {"127.0.0.1", sensor.Port()});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(sensor.Request(), "\xBB\x82"s) << c.name;
  }
  const TRun refused = RunExample("sensor_client", {"127.0.0.1", std::to_string(UnusedPort())});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
}

TEST(ExampleUdpBroadcast, EveryListenerOnThePortGetsTheBroadcast) {
  // The second listener shares the first one's port (ReuseAddr).
  TProcess first(Program("udp_broadcast"), {"listen", "0", "1"});
  const int port = ListeningPort(first);
  ASSERT_GT(port, 0) << first.Err();
  TProcess second(Program("udp_broadcast"), {"listen", std::to_string(port), "1"});
  ASSERT_EQ(ListeningPort(second), port) << second.Err();

  // The loopback network's broadcast address: the datagram stays on this host.
  const TRun sent =
      RunExample("udp_broadcast", {"send", "127.255.255.255", std::to_string(port), "hello all"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  for (TProcess* listener : {&first, &second}) {
    EXPECT_EQ(listener->WaitExit(10000), 0) << listener->Err();
    const std::vector<std::string> lines = listener->OutLines();
    ASSERT_EQ(lines.size(), 2u) << listener->Out();
    EXPECT_TRUE(lines[1].rfind("127.0.0.1:", 0) == 0) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(": hello all")) << lines[1];
  }
}

// Each proxy runs for the test program's lifetime from its first use.
TProxyProcess& Proxy(TProxyKind kind) {
  static std::unique_ptr<TProxyProcess> proxies[2];
  auto& p = proxies[kind == TProxyKind::Microsocks ? 0 : 1];
  if (!p) {
    p = std::make_unique<TProxyProcess>();
    p->Start(kind);
  }
  return *p;
}

TEST(ExampleSocks5Client, ThroughMicrosocksToTheEchoServer) {
  TServer target("echo_server");
  ASSERT_GT(target.port, 0) << target.proc.Err();
  const std::string login = std::string("SOCKS5_USER=") + ProxyUser;
  const std::string password = std::string("SOCKS5_PASSWORD=") + ProxyPassword;
  const std::string connected = "proxy: connected\n";
  const std::string echo = "connected to 127.0.0.1:" + target.Port() + "\nyo\n";
  struct Case {
    const char* name;
    TProxyKind kind;
    std::vector<std::string> env;
    bool targetUp;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"no authentication", TProxyKind::Microsocks, {}, true, 0, connected + echo, ""},
      {"user and password", TProxyKind::MicrosocksAuth, {login, password}, true, 0,
       connected + "proxy: logged in\n" + echo, ""},
      {"a wrong password", TProxyKind::MicrosocksAuth, {login, "SOCKS5_PASSWORD=wrong"}, true, 1,
       connected, "(#20015)"},
      {"the target refuses", TProxyKind::Microsocks, {}, false, 1, connected,
       "connection refused (#20008)"},
  };
  for (const Case& c : cases) {
    TProxyProcess& proxy = Proxy(c.kind);
    ASSERT_GT(proxy.Port(), 0) << proxy.Error();
    const std::string port = c.targetUp ? target.Port() : std::to_string(UnusedPort());
    const TRun r =
        RunExample("socks5_client",
                   {"127.0.0.1", std::to_string(proxy.Port()), "127.0.0.1", port, "yo"}, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find(ProxyPassword), std::string::npos) << c.name;
  }
  EXPECT_EQ(target.Stop(), 0) << target.proc.Err();
}

TEST(ExampleWorkerThread, RepliesComeBackToTheMainThreadInOrder) {
  TServer server("echo_server");
  ASSERT_GT(server.port, 0) << server.proc.Err();
  const TRun r = RunExample("worker_thread", {"127.0.0.1", server.Port(), "one", "two", "three"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(server.Stop(), 0) << server.proc.Err();
}

TEST(ExampleWorkerThread, TheMainThreadStopsAWorkerThatGetsNoReply) {
  int port = 0;
  const int silent = PosixListen(&port);  // connections complete, nothing is ever read
  const auto start = std::chrono::steady_clock::now();
  const TRun r =
      RunExample("worker_thread", {"-t", "1", "127.0.0.1", std::to_string(port), "anyone?"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("stopping the worker"), std::string::npos) << r.err;
  EXPECT_LT(took, std::chrono::seconds(8));
  ::close(silent);
}

}  // namespace
}  // namespace nuv::test
