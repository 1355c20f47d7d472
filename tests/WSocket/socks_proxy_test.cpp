// One suite over several set-ups: direct, and through real proxies (danted for SOCKS 4
// and 5, microsocks for SOCKS 5 with and without a password), to an echo target on
// 127.0.0.1. Then the refusals those proxies really send.
#include "WSocket/proxy_runner.h"
#include "WSocket/socks_fixture.h"

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// Each proxy starts on its first use and runs until the last test of the program is done
// (ctest runs every test in a process of its own, so a test starts only what it uses).
class TProxies : public ::testing::Environment {
 public:
  // The kind's number is the index into the array. The entry is stored before Start, so a proxy
  // that fails to start is returned again and not retried; callers check that Port() is above 0.
  static TProxyProcess& Get(TProxyKind kind) {
    auto& p = proxies_[static_cast<int>(kind)];
    if (!p) {
      p = std::make_unique<TProxyProcess>();
      p->Start(kind);
    }
    return *p;
  }
  // Ends the proxies while the test program is still running, rather than leaving them to the
  // destruction of statics.
  void TearDown() override {
    for (auto& p : proxies_) p.reset();
  }

 private:
  static inline std::unique_ptr<TProxyProcess> proxies_[3];
};
::testing::Environment* const proxies = ::testing::AddGlobalTestEnvironment(new TProxies);

struct TSetup {
  std::string name;
  // When set, SetUp returns before it asks for a proxy, so kind, level and password are not used.
  bool direct;
  TProxyKind kind;
  std::string level;
  bool password;
  int refusedCode;  // the target's port is closed
  std::string refusedMsg;
};

// Lets the test library print the set-up's name in failure messages instead of its raw bytes.
void PrintTo(const TSetup& s, std::ostream* os) { *os << s.name; }

// The same closed port gives a different code on each route: 10061 is the system's connection
// refused, 20008 the SOCKS 5 reply for it, and 20016 the general rejection of SOCKS 4, which has
// no finer reason.
const std::vector<TSetup> Setups = {
    {"Direct", true, TProxyKind::Microsocks, "", false, 10061, ""},
    {"Socks4Danted", false, TProxyKind::Danted, "4", false, 20016, "request rejected or failed"},
    {"Socks5Danted", false, TProxyKind::Danted, "5", false, 20008, "connection refused"},
    {"Socks5Microsocks", false, TProxyKind::Microsocks, "5", false, 20008, "connection refused"},
    {"Socks5MicrosocksPassword", false, TProxyKind::MicrosocksAuth, "5", true, 20008, "connection refused"},
};

// The events before OnSessionConnected (0) through this set-up.
Log Negotiation(const TSetup& s) {
  if (s.direct) return {};
  if (s.password) return {"socksconnected(0)", "auth(start)", "auth(success)"};
  return {"socksconnected(0)"};
}

class SocksSetup : public ::testing::TestWithParam<TSetup> {
 protected:
  void SetUp() override {
    WatchSocks(client, log, &data);
    client.SetAddr("127.0.0.1");
    const TSetup& s = GetParam();
    // Leaves before TProxies::Get, so the direct set-up starts no proxy.
    if (s.direct) return;
    TProxyProcess& proxy = TProxies::Get(s.kind);
    // A fatal failure in SetUp keeps the test body from running, so a proxy that did not start is
    // reported with its own error.
    ASSERT_GT(proxy.Port(), 0) << proxy.Error();
    client.SetSocksServer("127.0.0.1");
    client.SetSocksPort(std::to_string(proxy.Port()));
    client.SetSocksLevel(s.level);
    if (s.password) {
      client.SetSocksAuthentication(socksAuthenticateUsercode);
      client.SetSocksUsercode(ProxyUser);
      client.SetSocksPassword(ProxyPassword);
    }
  }

  Log log;
  std::string data;
  TEchoTarget target;
  // Declared last and so destroyed first, while the log and data its handlers write to still
  // exist.
  TSocksTestSocket client{nullptr};
};

TEST_P(SocksSetup, EchoRoundTrip) {
  client.SetPort(std::to_string(target.Port()));
  client.Connect();
  const std::string banner = TEchoTarget::Banner;
  // The target speaks first. Waiting for its banner proves the tunnel is open before anything is
  // sent, and the log is printed if it never comes.
  ASSERT_TRUE(PumpUntil([&] { return data == banner; })) << ::testing::PrintToString(log);
  std::string payload;
  // Counting up ("0,1,2,...") makes lost or reordered bytes visible; the text stops at the first
  // length of 100000 or more.
  for (int i = 0; payload.size() < 100000; ++i) payload += std::to_string(i) + ",";
  EXPECT_EQ(client.SendStr(payload), static_cast<int>(payload.size()));
  ASSERT_TRUE(PumpUntil([&] { return data.size() >= banner.size() + payload.size(); }));
  EXPECT_EQ(data, banner + payload);
  client.Close();
  Log expected = Negotiation(GetParam());
  expected.insert(expected.end(), {"connected(0)", "closed(0)"});
  // How many data events there are depends on how the stream is split, so they are left out of the
  // comparison.
  EXPECT_EQ(Without(log, "data("), expected);
  // The target must have seen exactly one connection, whichever route was used.
  EXPECT_EQ(target.Accepted(), 1);
}

TEST_P(SocksSetup, TargetRefused) {
  client.SetPort(std::to_string(UnusedPort()));
  client.Connect();
  ASSERT_TRUE(PumpUntil([&] { return client.State() == wsClosed; }));
  const TSetup& s = GetParam();
  const std::string code = std::to_string(s.refusedCode);
  // The proxy itself is reached, so its negotiation events come before the refusal.
  Log expected = Negotiation(s);
  if (s.direct) {
    // Directly, only the connect event carries the code and the close reports 0. Through a proxy
    // the code appears in the error, connect and close events alike.
    expected.insert(expected.end(), {"connected(" + code + ")", "closed(0)"});
  } else {
    expected.insert(expected.end(), {"sockserror(" + code + "," + s.refusedMsg + ")", "connected(" + code + ")",
                                     "closed(" + code + ")"});
  }
  EXPECT_EQ(log, expected);
}

INSTANTIATE_TEST_SUITE_P(Proxies, SocksSetup, ::testing::ValuesIn(Setups),
                         [](const auto& info) { return info.param.name; });

// What the real proxies refuse.
struct TRefusal {
  std::string name;
  TProxyKind kind;
  std::string level;
  bool password;
  std::string user;
  std::string pw;
  Log log;
};

// Prints the case by name when a test fails.
void PrintTo(const TRefusal& r, std::ostream* os) { *os << r.name; }

class SocksRealRefusal : public ::testing::TestWithParam<TRefusal> {};

TEST_P(SocksRealRefusal, EndsClosed) {
  const TRefusal& r = GetParam();
  TProxyProcess& proxy = TProxies::Get(r.kind);
  ASSERT_GT(proxy.Port(), 0) << proxy.Error();
  Log log;
  std::string data;
  TEchoTarget target;
  TSocksTestSocket c(nullptr);
  WatchSocks(c, log, &data);
  c.SetSocksServer("127.0.0.1");
  c.SetSocksPort(std::to_string(proxy.Port()));
  c.SetSocksLevel(r.level);
  // Set in every case; the user name and password are empty when no password is used.
  c.SetSocksAuthentication(r.password ? socksAuthenticateUsercode : socksNoAuthentication);
  c.SetSocksUsercode(r.user);
  c.SetSocksPassword(r.pw);
  // A host name, not a dotted address: SOCKS 4A exists to let the proxy resolve the name.
  c.SetAddr("localhost");
  c.SetPort(std::to_string(target.Port()));
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  EXPECT_EQ(log, r.log);
  // The refusal comes from the proxy, so no connection may reach the target.
  EXPECT_EQ(target.Accepted(), 0);
}

// The last event before the error shows how far each case gets. Without a password the method is
// refused before auth(start); a wrong password fails after it; the 4A case needs no authentication
// and fails at the request. The code then repeats in the connect and close events.
INSTANTIATE_TEST_SUITE_P(
    Proxies, SocksRealRefusal,
    ::testing::Values(
        TRefusal{"Socks4AHostNameDanted", TProxyKind::Danted, "4A", false, "", "",
                 {"socksconnected(0)", "sockserror(20016,request rejected or failed)", "connected(20016)",
                  "closed(20016)"}},
        TRefusal{"NoPasswordOffered", TProxyKind::MicrosocksAuth, "5", false, "", "",
                 {"socksconnected(0)", "sockserror(20003,authentification method not acceptable)",
                  "connected(20003)", "closed(20003)"}},
        TRefusal{"WrongPassword", TProxyKind::MicrosocksAuth, "5", true, ProxyUser, "wrong",
                 {"socksconnected(0)", "auth(start)", "sockserror(20015,socks authentication failed)",
                  "connected(20015)", "closed(20015)"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nuv::test
