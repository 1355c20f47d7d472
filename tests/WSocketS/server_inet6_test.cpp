// The server on a dual-stack listener ("::" with sfAny): plain POSIX peers of both
// families, the peer texts its clients cache, and after their close; also with the
// clients on worker threads.
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Inet6.h"
#include "WSocket/SocketFixture.h"
#include "WSocket/proxy_runner.h"
#include <nuv/WSocketS/WSocketS.h>

namespace nuv::test {
namespace {

// Opens one listener on "::" and sends it an IPv4 and then an IPv6 peer, checking the address
// texts the server reports on connect and again on disconnect. The parameter is the number of
// client threads; at 0 SetClientThreads is not called. Handlers append lines to a log under a
// mutex, and the test thread pumps until the expected line has come before it takes the next step.
class ServerInet6 : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { NUV_SKIP_WITHOUT_IPV6(); }
};

TEST_P(ServerInet6, CachedPeersOfBothFamiliesOutliveTheConnection) {
  TWSocketServer server(nullptr);
  if (GetParam() > 0) server.SetClientThreads(GetParam());
  server.SetSocketFamily(sfAny);
  server.SetAddr("::");
  server.SetPort("0");
  std::mutex m;  // the clients' events run on the worker threads
  std::vector<std::string> log;
  auto add = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(m);
    log.push_back(line);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> hold(m);
    return log.size();
  };
  server.OnClientConnect = [&](TObject*, TWSocketClient* c, WORD) {
    add("connect " + c->GetPeerAddr() + " local " + c->GetXAddr());
  };
  server.OnClientDisconnect = [&](TObject*, TWSocketClient* c, WORD) {
    // The port is ephemeral, so the line says whether it is above zero instead of naming it.
    add("disconnect " + c->GetPeerAddr() + " port " + (std::stoi(c->GetPeerPort()) > 0 ? "kept" : "lost"));
  };
  server.Listen();
  ASSERT_EQ(server.State(), wsListening);
  const int port = std::stoi(server.GetXPort());
  const int v4 = PosixConnect(port);
  // Without a wait after each connect and close, the lines could come in another order and the
  // exact comparison would fail.
  ASSERT_TRUE(PumpUntil([&] { return count() == 1; }));
  const int v6 = PosixConnect6(port);
  ASSERT_TRUE(PumpUntil([&] { return count() == 2; }));
  ::close(v4);
  ASSERT_TRUE(PumpUntil([&] { return count() == 3; }));
  ::close(v6);
  ASSERT_TRUE(PumpUntil([&] { return count() == 4; }));
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(log, (std::vector<std::string>{"connect 127.0.0.1 local 127.0.0.1", "connect ::1 local ::1",
                                           "disconnect 127.0.0.1 port kept",
                                           "disconnect ::1 port kept"}));
}

INSTANTIATE_TEST_SUITE_P(Threads, ServerInet6, ::testing::Values(0, 2),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

}  // namespace
}  // namespace nuv::test
