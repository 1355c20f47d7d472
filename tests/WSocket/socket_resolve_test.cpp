// Resolution functions of the unit, the socket's lookups, and the peer name queries.
// Only names of /etc/hosts are looked up; an unknown host is a failure set in the stand-in.
#include <fstream>
#include <sstream>

#include "WSocket/SocketFixture.h"
#include <nuv/WSocket/WSocketResolve.h>

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// Compares whole words after the address, so an alias counts as well as the first name, but the
// case must match. A file that cannot be opened gives no lines, and the answer is false.
bool InEtcHosts(const std::string& name) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    words >> word;  // the address
    while (words >> word)
      if (word == name) return true;
  }
  return false;
}

TEST(Resolve, IsDottedQuad) {
  // Blanks are accepted around the text but not inside it, and leading zeros do not matter. 256 is
  // just past the range of a part, while 99999999999 does not fit in 32 bits, so a parser that let
  // it wrap could take it for a valid part.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.1", true}, {" 10.0.0.1 ", true}, {"001.002.003.004", true},
      {"1.2.3", false},      {"1.2.3.4.5", false}, {".1.2.3.4", false},
      {"1..2.3", false},     {"1.2.3.4.", false},  {"256.1.1.1", false},
      {"1.2.3.256", false},  {"1.2 .3.4", false},  {"1.2.3.4x", false},
      {"", false},           {"localhost", false}, {"99999999999.1.1.1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsDottedQuad(text), expected) << "'" << text << "'";
}

TEST(Resolve, Host) {
  // This address has the same bits as INADDR_NONE, the failure value of inet_addr, so it must come
  // back as an address and not raise.
  EXPECT_EQ(ResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ResolveHost("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ResolveHost("localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(Raised([] { ResolveHost(""); }), "Winsock Resolve Host: '' Invalid Hostname.");
  // The failure stays set for this name until the call with 0 below, which keeps it from reaching
  // later tests.
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", WSAHOST_NOT_FOUND);
  EXPECT_EQ(Raised([] { ResolveHost("nosuchhost.invalid"); }),
            "Winsock Resolve Host: Cannot convert host address 'nosuchhost.invalid' - Host not "
            "found (#11001)");
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", 0);
}

TEST(Resolve, PortAndProto) {
  // The leading digits are taken and the rest is ignored.
  EXPECT_EQ(ResolvePort("80abc", "tcp"), 80);
  // For 70000 those low bits are 70000 - 65536 = 4464.
  EXPECT_EQ(ResolvePort("70000", "tcp"), 70000);  // callers keep the low 16 bits
  EXPECT_EQ(ResolvePort("telnet", "tcp"), 23);
  EXPECT_EQ(Raised([] { ResolvePort("", "tcp"); }), "Winsock Resolve Port: Invalid Port.");
  EXPECT_EQ(Raised([] { ResolvePort("80", ""); }), "Winsock Resolve Port: Invalid Proto.");
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // error text after it open.
  EXPECT_EQ(Raised([] { ResolvePort("nosuchservice", "tcp"); })
                .rfind("Winsock Resolve Port: Cannot convert port 'nosuchservice' - ", 0),
            0u);
  EXPECT_EQ(ResolveProto(" TCP "), 6);
  EXPECT_EQ(ResolveProto("udp"), 17);
  EXPECT_EQ(ResolveProto("Raw"), 255);
  EXPECT_EQ(ResolveProto("17"), 17);
  EXPECT_EQ(ResolveProto("icmp"), 1);
  EXPECT_EQ(Raised([] { ResolveProto(""); }), "Winsock Resolve Proto: Invalid Protocol.");
  // The name appears in the message trimmed and in lower case, not as it was passed.
  EXPECT_EQ(Raised([] { ResolveProto(" NoSuch "); })
                .rfind("Winsock Resolve Proto: Cannot convert protocol 'nosuch' - ", 0),
            0u);
}

TEST(Resolve, LocalHostNameAndAddresses) {
  const std::string name = LocalHostName();
  EXPECT_FALSE(name.empty());
  // Zero-filled and offered one byte short, so the text stays terminated even when the name is
  // cut.
  char expected[256] = {};
  ::gethostname(expected, sizeof(expected) - 1);
  EXPECT_EQ(name, expected);
  if (!InEtcHosts(name)) GTEST_SKIP() << name << " is not in /etc/hosts; no resolver is asked";
  TStrings* list = LocalIPList();
  ASSERT_NE(list, nullptr);
  ASSERT_GT(list->Count(), 0);
  EXPECT_TRUE(IsDottedQuad(list->Strings(0)));
  EXPECT_EQ(LocalIPList(), list);  // one list, refilled
}

TEST(SocketLookup, DottedAddressCompletesBeforeReturning) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  s.DnsLookup("127.0.0.1");
  // Nothing is pumped before this check, so the event must have fired inside DnsLookup.
  EXPECT_EQ(log, Log{"dns(0)"});
  EXPECT_EQ(s.DnsResult(), "127.0.0.1");
  ASSERT_EQ(s.DnsResultList()->Count(), 1);
  EXPECT_EQ(s.LookupHandle(), 0);
}

TEST(SocketLookup, NameCompletesLater) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  s.DnsLookup("localhost");
  EXPECT_TRUE(log.empty());
  // The handle is nonzero only while the lookup is pending; it is back to 0 once the event has
  // fired.
  EXPECT_NE(s.LookupHandle(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log, Log{"dns(0)"});
  EXPECT_EQ(s.DnsResult(), "127.0.0.1");
  EXPECT_EQ(s.DnsResultList()->Strings(0), "127.0.0.1");
  EXPECT_EQ(s.LookupHandle(), 0);
}

TEST(SocketLookup, SecondLookupReplacesTheFirstSilently) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  // The machine's own name is answered from its interfaces, never by the resolver.
  const std::string own = LocalHostName();
  // Copied into a string, since another call of LocalIPList refills the same list.
  const std::string ownFirst = LocalIPList()->Strings(0);
  s.DnsLookup("localhost");
  s.DnsLookup(own);
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  // Gives a late answer to the first lookup time to arrive; it would show as a second entry in the
  // log.
  PumpFor(100);
  EXPECT_EQ(log, Log{"dns(0)"});
  EXPECT_EQ(s.DnsResult(), ownFirst);
}

TEST(SocketLookup, CancelFiresInterrupted) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  s.CancelDnsLookup();  // none running: nothing
  EXPECT_TRUE(log.empty());
  s.DnsLookup("localhost");
  s.CancelDnsLookup();
  // 10004 is WSAEINTR. The event fires inside CancelDnsLookup, and the pumping below shows that
  // the cancelled lookup adds no second one.
  EXPECT_EQ(log, Log{"dns(10004)"});
  PumpFor(100);
  EXPECT_EQ(log, Log{"dns(10004)"});
}

TEST(SocketLookup, UnknownHostAndEmptyName) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", WSAHOST_NOT_FOUND);
  s.DnsLookup("nosuchhost.invalid");
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  // Cleared only after the event, because the lookup completes while messages are pumped and must
  // still find the failure set.
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", 0);
  EXPECT_EQ(log, Log{"dns(11001)"});
  EXPECT_EQ(s.DnsResult(), "");
  EXPECT_EQ(s.DnsResultList()->Count(), 0);
  log.clear();
  s.DnsLookup("");  // OnError is assigned: it fires, then the event with 10022
  s.ReverseDnsLookup("");
  s.ReverseDnsLookupSync("");
  EXPECT_EQ(log, (Log{"error", "dns(10022)", "error", "dns(10022)", "error", "dns(10022)"}));
  // Without a handler the same errors are raised as exceptions, and the dns event is not what
  // reports them.
  s.OnError = nullptr;
  EXPECT_EQ(Raised([&] { s.DnsLookup(""); }), "DNS lookup: invalid host name.");
  EXPECT_EQ(Raised([&] { s.ReverseDnsLookup(""); }), "Reverse DNS Lookup: Invalid host name.");
}

TEST(SocketLookup, ReverseOfLoopback) {
  for (bool sync : {false, true}) {
    Log log;
    TTestSocket s(nullptr);
    Watch(s, log);
    // Both forms must give the same result; they differ in when the event fires, inside the call
    // or during pumping.
    if (sync) {
      s.ReverseDnsLookupSync("127.0.0.1");
      EXPECT_EQ(log, Log{"dns(0)"});  // before it returns
    } else {
      s.ReverseDnsLookup("127.0.0.1");
      EXPECT_TRUE(log.empty());
      ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
    }
    EXPECT_EQ(log, Log{"dns(0)"});
    EXPECT_EQ(s.DnsResult(), "localhost");
    ASSERT_GE(s.DnsResultList()->Count(), 1);
    EXPECT_EQ(s.DnsResultList()->Strings(0), "localhost");
  }
}

TEST(SocketLookup, SyncLookupDuringAnAsyncOneLeavesNothingToCancel) {
  Log log;
  TTestSocket s(nullptr);
  Watch(s, log);
  s.ReverseDnsLookup("127.0.0.1");
  // Takes the place of the pending lookup, so one event is logged for the two calls.
  s.ReverseDnsLookupSync("127.0.0.1");
  EXPECT_EQ(log, Log{"dns(0)"});
  // With no handler, an error inside Abort would be thrown, where EXPECT_NO_THROW can see it.
  s.OnError = nullptr;
  EXPECT_NO_THROW(s.Abort());  // no stale lookup handle to cancel
  PumpFor(100);
  EXPECT_EQ(log, Log{"dns(0)"});
}

TEST(SocketLookup, PeerNames) {
  TTestSocket closed(nullptr);
  // Without a connection the text queries return the word "error" instead of raising, and
  // GetPeerName returns -1.
  EXPECT_EQ(closed.GetPeerAddr(), "error");
  EXPECT_EQ(closed.GetPeerPort(), "error");
  SOCKADDR_IN a{};
  EXPECT_EQ(closed.GetPeerName(a, sizeof(a)), -1);
  TConnectedPair pair;
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(pair.client->GetPeerAddr(), "127.0.0.1");
  EXPECT_EQ(pair.client->GetPeerPort(), pair.server.Port());
  EXPECT_EQ(pair.client->GetPeerName(a, sizeof(a)), 0);
  // sin_port is in network byte order and needs ntohs before it is compared with the port text.
  EXPECT_EQ(std::to_string(ntohs(a.sin_port)), pair.server.Port());
  int len = sizeof(a);
  // Reuses the same structure: it held the server's port and now takes the client's own local one.
  EXPECT_EQ(pair.client->GetSockName(a, len), 0);
  EXPECT_EQ(std::to_string(ntohs(a.sin_port)), pair.client->GetXPort());
}

}  // namespace
}  // namespace nuv::test
