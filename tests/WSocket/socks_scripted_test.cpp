// The SOCKS client against a scripted proxy: the bytes of every request, each reply no
// real proxy sends (result codes, split replies, wrong versions, unexpected methods,
// target bytes behind the reply), the fields that do not fit a request, and the
// property rules.
#include <algorithm>

#include "WSocket/socks_fake_proxy.h"
#include "WSocket/socks_fixture.h"

namespace nuv::test {
namespace {

using Log = std::vector<std::string>;

// Appending one char at a time keeps zero bytes, so B({5, 0}) has size 2; a plain C string would
// end at the zero. Values from 128 to 255, such as 0xFF, become the single byte with that bit
// pattern.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// ---- the script table ---------------------------------------------------------------------

struct TStep {
  // Expect and Reply use bytes, Check uses log, and the other kinds need neither. The switch in
  // the Negotiation test carries the steps out, so a new kind needs a case there.
  enum Kind { Expect, Reply, Settle, Check, Hangup, Eof } kind;
  std::string bytes;
  Log log;
};

TStep Expect(const std::string& b) { return {TStep::Expect, b, {}}; }
TStep Reply(const std::string& b) { return {TStep::Reply, b, {}}; }
TStep Settled() { return {TStep::Settle, {}, {}}; }
// The list is compared with the whole log so far, not with what came since the last step, so it
// must start from the first event.
TStep Check(Log l) { return {TStep::Check, {}, std::move(l)}; }
// The proxy drops its end of the connection, the reverse of Eof, where the proxy waits for the
// client to close.
TStep HangUp() { return {TStep::Hangup, {}, {}}; }
// The client closes without sending anything more.
TStep Eof() { return {TStep::Eof, {}, {}}; }

// The constructor lets a row name only the leading fields it cares about; the defaults give SOCKS
// 5 without authentication to the target "t" over IPv4. It also makes the const, uninitialized s5
// in Scripts legal.
struct TClientSetup {
  TClientSetup(std::string level = "5", bool auth = false, std::string addr = "t", std::string user = "",
               std::string password = "", TSocketFamily family = sfIPv4)
      : level(std::move(level)), auth(auth), addr(std::move(addr)), user(std::move(user)),
        password(std::move(password)), family(family) {}
  std::string level;
  bool auth;
  std::string addr;
  std::string user;
  std::string password;
  TSocketFamily family;
};

// One row of the table: how to set the client, what the proxy does, and what must be seen at the
// end. An empty data is still checked and means that nothing was received, while an empty bound
// skips the check of the bound address.
struct TScript {
  TScript(std::string name, TClientSetup setup, std::vector<TStep> steps, Log log, std::string data = "",
          std::string bound = "")
      : name(std::move(name)), setup(std::move(setup)), steps(std::move(steps)), log(std::move(log)),
        data(std::move(data)), bound(std::move(bound)) {}
  std::string name;
  TClientSetup setup;
  std::vector<TStep> steps;
  Log log;            // every event, in order, once the script has run
  std::string data;   // what the application received
  std::string bound;  // BoundAddr:BoundPort, when a SOCKS 5 reply granted the connection
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as a dump of the object's raw bytes.
void PrintTo(const TScript& s, std::ostream* os) { *os << s.name; }

// Version 5, one method offered, then the method: 0 for none, 2 for user and password. With
// authentication on the client offers only method 2, yet it accepts a proxy that answers 0, as the
// row Socks5PasswordNotRequired shows.
const std::string Greet0 = B({5, 1, 0});
const std::string Greet2 = B({5, 1, 2});
const std::string Method0 = B({5, 0});
const std::string Method2 = B({5, 2});
// Version 5, connect, a reserved zero, address type 3 (a name), its length 1, the name, and port
// 80 as two bytes, high byte first. Socks5Connect("t") builds the same bytes.
const std::string ConnectT = B({5, 1, 0, 3, 1, 't', 0, 80});
const std::string Granted5 = B({5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34});
// A SOCKS 4 reply has a fixed size of 8 bytes, and 90 in the second one grants the request. Rows
// cut it at 3 bytes or add target bytes behind it to test where the client sees its end.
const std::string Granted4 = B({0, 90, 0, 0, 0, 0, 0, 0});
const std::string Socks4Local = B({4, 1, 0, 80, 127, 0, 0, 1});

// Each length is one byte, so neither field may be longer than 255; 256 would be written as 0. For
// "bob" and "pw" the result is 1, 3, bob, 2, pw: 8 bytes in all.
std::string AuthRequest(const std::string& user, const std::string& password) {
  return B({1, static_cast<int>(user.size())}) + user + B({static_cast<int>(password.size())}) + password;
}

// The address always goes as a name (type 3) behind a one-byte length, so addr may have at most
// 255 bytes. Port 80 becomes the bytes 0, 80.
std::string Socks5Connect(const std::string& addr, int port = 80) {
  return B({5, 1, 0, 3, static_cast<int>(addr.size())}) + addr + B({port >> 8, port & 0xFF});
}

// Adds the three events that end a failed negotiation, all with the same code. By default they
// follow socksconnected(0), because the connection to the proxy itself had succeeded; a failure
// after the credentials went out passes a longer start with auth(start) in it.
Log Failed(int code, const std::string& msg, Log before = {"socksconnected(0)"}) {
  const std::string c = std::to_string(code);
  before.insert(before.end(), {"sockserror(" + c + "," + msg + ")", "connected(" + c + ")", "closed(" + c + ")"});
  return before;
}

// The closing data(0) is part of a normal start: OnDataAvailable fires once after the connection
// even when no target bytes came with the reply.
const Log Connected5 = {"socksconnected(0)", "connected(0)", "data(0)"};
const Log AuthConnected = {"socksconnected(0)", "auth(start)", "auth(success)", "connected(0)", "data(0)"};

// Builds the rows in two parts: those written out by hand, each with its own exchange, and then
// one row per result code for SOCKS 5 and SOCKS 4, where only the code, the error and the message
// differ.
std::vector<TScript> Scripts() {
  const TClientSetup s5;
  const TClientSetup auth{"5", true, "t", "bob", "pw"};
  // The address is a literal, so the four address bytes of the request are known beforehand and no
  // name lookup takes part.
  const TClientSetup s4{"4", false, "127.0.0.1", "bob", ""};
  const TClientSetup s4a{"4A", false, "host.name", "", ""};
  // A bound name of 120 bytes makes a reply of 5 + 120 + 2 = 127 bytes, which still fits.
  // Announcing 121 would make 128, and the client must refuse that from the length byte: the row
  // sends only 125 bytes and never completes the reply.
  const std::string name120(120, 'n');
  // Settled between two Replies makes the client read the first piece by itself; without it both
  // could arrive in one read and the split would go untested. Eof after a bad reply proves that
  // the client sends nothing more before it closes.
  std::vector<TScript> t = {
      {"Socks5NoAuth", s5, {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(Granted5)},
       Connected5, "", "10.1.2.3:4660"},
      {"Socks5TargetBytesInReplyRead", s5,
       {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(Granted5 + "12345"), Settled(), Reply("678")},
       {"socksconnected(0)", "connected(0)", "data(5)", "data(3)"}, "12345678", "10.1.2.3:4660"},
      {"Socks5SplitReply", s5,
       {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(Granted5.substr(0, 3)), Settled(),
        Check({"socksconnected(0)"}), Reply(Granted5.substr(3))},
       Connected5, "", "10.1.2.3:4660"},
      {"Socks5BoundName", s5,
       {Expect(Greet0), Reply(Method0), Expect(ConnectT),
        Reply(B({5, 0, 0, 3, 11}) + "proxy.local" + B({4, 0x38}))},
       Connected5, "", "proxy.local:1080"},
      {"Socks5BoundNameFillingTheBuffer", s5,
       {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(B({5, 0, 0, 3, 120}) + name120 + B({0, 1}) + "x")},
       // The read that left "x" waiting announces it once more, as the binding does.
       {"socksconnected(0)", "connected(0)", "data(1)", "data(0)"}, "x", name120 + ":1"},
      {"Socks5BoundNameBeyondTheBuffer", s5,
       {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(B({5, 0, 0, 3, 121}) + name120), Eof()},
       Failed(SocksErrReplyTooLong, "socks reply too long")},
      // An IPv6 target goes as its 16 bytes once the family allows IPv6 (the proxy here is
      // reached over IPv4), and the proxy's IPv6 bound address is read; on an IPv4 socket
      // the literal goes as a name, and the IPv6 bound address is refused (just below).
      {"Socks5Ipv6Target", TClientSetup{"5", false, "2001:db8::7", "", "", sfAny},
       {Expect(Greet0), Reply(Method0), Expect(B({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8}) + std::string(11, '\0') + B({7, 0, 80})),
        Reply(B({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8}) + std::string(11, '\0') + B({1, 0x12, 0x34}))},
       Connected5, "", "2001:db8::1:4660"},
      {"Socks5Ipv6LiteralOnIpv4GoesAsAName", TClientSetup{"5", false, "::1"},
       {Expect(Greet0), Reply(Method0), Expect(B({5, 1, 0, 3, 3}) + "::1" + B({0, 80})), Reply(Granted5)},
       Connected5, "", "10.1.2.3:4660"},
      {"Socks5AddressTypeUnknown", s5,
       {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(B({5, 0, 0, 4}) + std::string(18, '\0')), Eof()},
       Failed(20011, "address type not supported")},
      {"Socks5GreetingVersion", s5, {Expect(Greet0), Reply(B({4, 0})), Eof()},
       Failed(20002, "socks version error")},
      {"Socks5ConnectReplyVersion", s5, {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(B({4, 0})), Eof()},
       Failed(20002, "socks version error")},
      {"Socks5MethodRefused", s5, {Expect(Greet0), Reply(B({5, 0xFF})), Eof()},
       Failed(20003, "authentification method not acceptable")},
      // Credentials go only to a proxy that was offered them.
      {"Socks5PasswordMethodNotOffered", TClientSetup{"5", false, "t", "bob", "pw"},
       {Expect(Greet0), Reply(Method2), Eof()}, Failed(20003, "authentification method not acceptable")},
      {"Socks5GreetingReplyExtraBytesDropped", s5,
       {Expect(Greet0), Reply(Method0 + "zz"), Expect(ConnectT), Reply(Granted5)}, Connected5, "", "10.1.2.3:4660"},
      {"Socks5Password", auth,
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest("bob", "pw")), Reply(B({1, 0})), Expect(ConnectT),
        Reply(Granted5)},
       AuthConnected, "", "10.1.2.3:4660"},
      {"Socks5PasswordReplyByteByByte", auth,
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest("bob", "pw")), Reply(B({1})), Settled(),
        Check({"socksconnected(0)", "auth(start)"}), Reply(B({0})), Expect(ConnectT), Reply(Granted5)},
       AuthConnected, "", "10.1.2.3:4660"},
      {"Socks5PasswordRefused", auth,
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest("bob", "pw")), Reply(B({1, 1})), Eof()},
       Failed(20015, "socks authentication failed", {"socksconnected(0)", "auth(start)"})},
      {"Socks5PasswordReplyVersion", auth,
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest("bob", "pw")), Reply(B({5, 0})), Eof()},
       Failed(20002, "socks version error", {"socksconnected(0)", "auth(start)"})},
      {"Socks5PasswordReplyTooLong", auth,
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest("bob", "pw")), Reply(B({1, 0, 0})), Eof()},
       Failed(20001, "too much data availaible", {"socksconnected(0)", "auth(start)"})},
      {"Socks5PasswordNotRequired", auth,
       {Expect(Greet2), Reply(Method0), Expect(ConnectT), Reply(Granted5)},
       {"socksconnected(0)", "auth(notrequired)", "connected(0)", "data(0)"}, "", "10.1.2.3:4660"},
      {"Socks5HangupAfterCredentials", auth,
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest("bob", "pw")), HangUp()},
       {"socksconnected(0)", "auth(start)", "auth(failure)", "closed(0)"}},
      {"Socks4", s4, {Expect(Socks4Local + "bob" + B({0})), Reply(Granted4)},
       {"socksconnected(0)", "connected(0)", "data(0)"}},
      {"Socks4ReplyIn3And5", s4,
       {Expect(Socks4Local + "bob" + B({0})), Reply(Granted4.substr(0, 3)), Settled(), Check({"socksconnected(0)"}),
        Reply(Granted4.substr(3))},
       {"socksconnected(0)", "connected(0)", "data(0)"}},
      {"Socks4TargetBytesInReplyRead", s4, {Expect(Socks4Local + "bob" + B({0})), Reply(Granted4 + "abc")},
       {"socksconnected(0)", "connected(0)", "data(3)", "data(0)"}, "abc"},
      {"Socks4ReplyVersion", s4, {Expect(Socks4Local + "bob" + B({0})), Reply(B({1, 90, 0, 0, 0, 0, 0, 0})), Eof()},
       Failed(20002, "socks version error")},
      {"Socks4AHostName", s4a, {Expect(B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "host.name" + B({0})), Reply(Granted4)},
       {"socksconnected(0)", "connected(0)", "data(0)"}},
      // Fields that do not fit: refused before a byte of the request is sent.
      {"Socks5AddrOf255", TClientSetup{"5", false, std::string(255, 'a')},
       {Expect(Greet0), Reply(Method0), Expect(Socks5Connect(std::string(255, 'a'))), Reply(Granted5)},
       Connected5, "", "10.1.2.3:4660"},
      {"Socks5AddrOf256", TClientSetup{"5", false, std::string(256, 'a')}, {Expect(Greet0), Reply(Method0), Eof()},
       Failed(SocksErrFieldTooLong, "socks address too long")},
      {"Socks5CredentialsOf255", TClientSetup{"5", true, "t", std::string(255, 'u'), std::string(255, 'p')},
       {Expect(Greet2), Reply(Method2), Expect(AuthRequest(std::string(255, 'u'), std::string(255, 'p'))),
        Reply(B({1, 0})), Expect(ConnectT), Reply(Granted5)},
       AuthConnected, "", "10.1.2.3:4660"},
      {"Socks5UsercodeOf256", TClientSetup{"5", true, "t", std::string(256, 'u'), "pw"},
       {Expect(Greet2), Reply(Method2), Eof()}, Failed(SocksErrFieldTooLong, "socks usercode too long")},
      {"Socks5PasswordOf256", TClientSetup{"5", true, "t", "bob", std::string(256, 'p')},
       {Expect(Greet2), Reply(Method2), Eof()}, Failed(SocksErrFieldTooLong, "socks password too long")},
      {"Socks4UsercodeOf256", TClientSetup{"4", false, "127.0.0.1", std::string(256, 'u')}, {Eof()},
       Failed(SocksErrFieldTooLong, "socks usercode too long")},
      {"Socks4UsercodeWithZeroByte", TClientSetup{"4", false, "127.0.0.1", std::string("bo\0b", 4)}, {Eof()},
       Failed(SocksErrFieldZeroByte, "socks usercode contains a zero byte")},
      {"Socks4AAddrOf256", TClientSetup{"4A", false, std::string(256, 'a')}, {Eof()},
       Failed(SocksErrFieldTooLong, "socks address too long")},
      {"Socks4AAddrWithZeroByte", TClientSetup{"4A", false, std::string("evil\0host", 9)}, {Eof()},
       Failed(SocksErrFieldZeroByte, "socks address contains a zero byte")},
  };
  // Every result code of a SOCKS 5 connect reply.
  const std::vector<std::pair<int, std::string>> codes5 = {
      {1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},          {4, "host unreachable"},
      {5, "connection refused"},           {6, "time to live expired"},
      {7, "command not supported"},        {8, "address type not supported"},
      {9, "unassigned error #9"},          {255, "unassigned error #255"}};
  for (const auto& [code, msg] : codes5) {
    // Codes 1 to 8 map in order to 20004 to 20011, so 5 gives 20008; the codes above, here 9 and
    // 255, share 20012 and differ only in the number in their message.
    const int err = code <= 8 ? 20003 + code : 20012;
    // The reply stops after the version and the code, so the client has to fail on these two bytes
    // instead of waiting for a bound address.
    t.push_back({"Socks5Reply" + std::to_string(code), s5,
                 {Expect(Greet0), Reply(Method0), Expect(ConnectT), Reply(B({5, code})), Eof()}, Failed(err, msg)});
  }
  // The errors follow no formula here, so each row names its own. 92 shares 20008 with the refused
  // connection of SOCKS 5, and 93 shares 20015 with a refused password, though the message
  // differs.
  const std::vector<std::tuple<int, int, std::string>> codes4 = {{91, 20016, "request rejected or failed"},
                                                                 {92, 20008, "connection refused"},
                                                                 {93, 20015, "authentification failed"},
                                                                 {94, 20012, "unassigned error #94"},
                                                                 {0, 20012, "unassigned error #0"}};
  for (const auto& [code, err, msg] : codes4) {
    t.push_back({"Socks4Reply" + std::to_string(code), s4,
                 {Expect(Socks4Local + "bob" + B({0})), Reply(B({0, code, 0, 0, 0, 0, 0, 0})), Eof()},
                 Failed(err, msg)});
  }
  return t;
}

// A client set for SOCKS 5 through the scripted proxy to "t", port 80, its events logged.
struct TScriptedClient {
  // Level and authentication keep their defaults, SOCKS 5 without credentials, so tests that need
  // others set them before connecting. The members are all built by now, so the proxy already
  // listens and its port is known.
  TScriptedClient() {
    WatchSocks(c, log, &data);
    c.SetSocksServer("127.0.0.1");
    c.SetSocksPort(proxy.Port());
    c.SetAddr("t");
    c.SetPort("80");
  }
  // Connects and answers the greeting and the connect request with reply.
  void Grant5(const std::string& reply) {
    // Returns right after writing the reply, without pumping for it, so the caller has to wait for
    // the events. A failed ASSERT in here leaves only this function, not the test that called it.
    c.Connect();
    ASSERT_TRUE(proxy.Accept());
    EXPECT_EQ(proxy.Read(3), Greet0);
    proxy.Write(Method0);
    EXPECT_EQ(proxy.Read(7 + c.Addr().size()), Socks5Connect(c.Addr(), c.PortNum()));
    proxy.Write(reply);
  }

  // The client comes last so that it is destroyed first: its handlers hold pointers to log and
  // data, which must outlive it.
  Log log;
  std::string data;
  TFakeSocksProxy proxy;
  TSocksTestSocket c{nullptr};
};

// Each row runs in a new fixture with its own proxy, client and log, so nothing carries over from
// one script to the next.
class SocksScripted : public ::testing::TestWithParam<TScript>, protected TScriptedClient {};

// Sets the client up from the row, connects, and plays the steps in order; proxy and client share
// this thread, so the client moves on only while a step pumps messages. The final checks then
// compare events, data, bound address and state.
TEST_P(SocksScripted, Negotiation) {
  const TScript& script = GetParam();
  c.SetSocketFamily(script.setup.family);
  c.SetSocksLevel(script.setup.level);
  c.SetSocksAuthentication(script.setup.auth ? socksAuthenticateUsercode : socksNoAuthentication);
  c.SetSocksUsercode(script.setup.user);
  c.SetSocksPassword(script.setup.password);
  c.SetAddr(script.setup.addr);
  c.SetPort("80");
  c.Connect();
  ASSERT_TRUE(proxy.Accept());
  for (const TStep& step : script.steps) {
    switch (step.kind) {
      case TStep::Expect:
        EXPECT_EQ(Hex(proxy.Read(step.bytes.size()).data(), static_cast<int>(step.bytes.size())),
                  Hex(step.bytes.data(), static_cast<int>(step.bytes.size())));
        break;
      case TStep::Reply:
        proxy.Write(step.bytes);
        break;
      case TStep::Settle:
        Settle(c);
        break;
      case TStep::Check:
        EXPECT_EQ(log, step.log);
        break;
      case TStep::Hangup:
        proxy.Hangup();
        break;
      case TStep::Eof:
        // This fails in two ways: ReadToEof gives no value when the client has not closed in time,
        // and a text that is not empty when it sent something before closing.
        EXPECT_EQ(proxy.ReadToEof(), std::optional<std::string>(""));
        break;
    }
  }
  // The result is ignored on purpose, since a log that stays too short fails the comparison below
  // and shows what is missing. The Settle after it gives surplus events time to arrive, so that
  // these fail it as well.
  PumpUntil([&] { return log.size() >= script.log.size(); }, 3000);
  Settle(c);
  EXPECT_EQ(log, script.log);
  EXPECT_EQ(data, script.data);
  // The negotiation state must be back at 0 whether the proxy granted the request or the session
  // failed.
  EXPECT_EQ(c.SocksState(), 0);
  if (!script.bound.empty()) {
    EXPECT_EQ(c.BoundAddr() + ":" + c.BoundPort(), script.bound);
  }
  // In the table a session that ended has a "closed(" entry last and a live one a "data(" entry,
  // so the expected state follows from the log. Searching with rfind from position 0 matches only
  // at the start of the text.
  const bool failed = script.log.back().rfind("closed(", 0) == 0;
  EXPECT_EQ(c.State(), failed ? wsClosed : wsConnected);
}

// GoogleTest needs names that are unique and made of letters, digits or underscores, so the name
// of a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Replies, SocksScripted, ::testing::ValuesIn(Scripts()),
                         [](const auto& info) { return info.param.name; });

// ---- the proxy settings -------------------------------------------------------------------------

TEST(SocksProperties, DefaultsAndStoring) {
  TSocksTestSocket c(nullptr);
  EXPECT_EQ(c.SocksLevel(), "5");
  EXPECT_FALSE(c.SocksServerAssigned());
  EXPECT_EQ(c.SocksAuthentication(), socksNoAuthentication);
  // Blanks, tabs and line ends around the server and the port are dropped when they are stored.
  c.SetSocksServer(" \t proxy.host \r\n");
  c.SetSocksPort("  1080 ");
  EXPECT_EQ(c.SocksServer(), "proxy.host");
  EXPECT_EQ(c.SocksPort(), "1080");
  EXPECT_TRUE(c.SocksServerAssigned());
  EXPECT_TRUE(c.SocksPortAssigned());
  c.SetSocksServer("   ");  // blanks only leave SOCKS off
  EXPECT_FALSE(c.SocksServerAssigned());
  // "4a" is stored in upper case. It has to stay last in this list, because the loop below expects
  // to find the level at "4A".
  for (const char* level : {"4", "4A", "5", "4a"}) {
    c.SetSocksLevel(level);
    EXPECT_EQ(c.SocksLevel(), level == std::string("4a") ? "4A" : level);
  }
  // "5 " is among the bad ones: unlike the server and the port, the level is not trimmed. A
  // refused value must leave the stored level as it was.
  for (const char* bad : {"6", "", "4b", "44", "5 "}) {
    try {
      c.SetSocksLevel(bad);
      ADD_FAILURE() << "accepted level '" << bad << "'";
    } catch (ESocketException& e) {
      EXPECT_EQ(e.Message(), "Invalid socks level. Must be 4, 4A or 5.");
    }
    EXPECT_EQ(c.SocksLevel(), "4A");
  }
}

TEST(SocksProperties, RefusedUnlessClosed) {
  TSocksTestSocket c(nullptr);
  c.SetSocksServer("127.0.0.1");
  c.SetSocksPort("1080");
  c.SetSocksLevel("4");
  // Listening is refused while a proxy is set; without one the socket listens.
  try {
    c.Listen();
    ADD_FAILURE() << "listened through a proxy";
  } catch (ESocketException& e) {
    EXPECT_EQ(e.Message(), "Listening is not supported thru socks server");
  }
  EXPECT_EQ(c.State(), wsClosed);
  TSocksTestSocket listener(nullptr);
  listener.SetAddr("127.0.0.1");
  // Port 0 lets the system pick a free port, so the test cannot collide with a port in use.
  listener.SetPort("0");
  listener.Listen();
  ASSERT_EQ(listener.State(), wsListening);
  // Each setter runs against the listening socket and must throw its own message. The checks after
  // the loop then show that the refused values were not stored either.
  const std::vector<std::pair<std::function<void()>, std::string>> setters = {
      {[&] { listener.SetSocksServer("10.0.0.1"); }, "Can't change socks server if not closed"},
      {[&] { listener.SetSocksPort("1081"); }, "Can't change socks port if not closed"},
      {[&] { listener.SetSocksLevel("4"); }, "Can't change socks level if not closed"},
  };
  for (const auto& [set, msg] : setters) {
    try {
      set();
      ADD_FAILURE() << "no refusal: " << msg;
    } catch (ESocketException& e) {
      EXPECT_EQ(e.Message(), msg);
    }
  }
  EXPECT_EQ(listener.SocksServer(), "");
  EXPECT_EQ(listener.SocksPort(), "");
  EXPECT_EQ(listener.SocksLevel(), "5");
}

TEST(SocksProperties, ConnectRefusals) {
  struct Case {
    std::string proto;
    std::string socksPort;
    std::string message;  // prefix
  };
  // The protocol may be given by number: "17" is UDP and is refused like the name. " 6 " is TCP
  // and passes despite its blanks, so the third case gets as far as the unknown port name, where
  // only the start of the message is fixed.
  for (const Case& k : {Case{"udp", "1080", "TCP is the only protocol supported thru socks server"},
                        Case{"17", "1080", "TCP is the only protocol supported thru socks server"},
                        Case{" 6 ", "no-such-service-here", "Connect: "}}) {
    TSocksTestSocket c(nullptr);
    c.SetSocksServer("127.0.0.1");
    c.SetSocksPort(k.socksPort);
    c.SetAddr("127.0.0.1");
    c.SetPort("80");
    c.SetProto(k.proto);
    try {
      c.Connect();
      ADD_FAILURE() << "connected with " << k.proto;
    } catch (ESocketException& e) {
      EXPECT_EQ(e.Message().substr(0, k.message.size()), k.message) << e.Message();
    }
    EXPECT_EQ(c.State(), wsClosed);
    EXPECT_EQ(c.SocksState(), 0);
  }
}

// ---- a session's end and the next one ---------------------------------------------------------

class SocksSession : public ::testing::Test, protected TScriptedClient {};

TEST_F(SocksSession, SettingsResetAtCloseAndNextConnectGoesDirect) {
  // The scripted proxy never connects to this server; it only claims that the request was granted.
  // The server therefore sees its first connection when the client later connects directly.
  TLoopbackServer target;
  // The credentials are stored but authentication stays off, so the greeting in Grant5 is still
  // Greet0. They are set to show that they outlive the close, unlike the server, the port and the
  // level.
  c.SetSocksUsercode("bob");
  c.SetSocksPassword("pw");
  c.SetAddr("127.0.0.1");
  c.SetPort(target.Port());
  Grant5(Granted5);
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsConnected && c.SocksState() == 0 && log.size() >= 2; }));
  // A second Connect on the live session is refused and leaves the session alone.
  EXPECT_THROW(c.Connect(), ESocketException);
  // Once the request is granted, the proxy's connection is the target's as far as the client can
  // tell, so these bytes reach the application unchanged.
  proxy.Write("after");
  ASSERT_TRUE(PumpUntil([&] { return data == "after"; }));
  c.Close();
  EXPECT_EQ(c.SocksServer(), "");
  EXPECT_EQ(c.SocksPort(), "");
  EXPECT_EQ(c.SocksLevel(), "5");
  EXPECT_FALSE(c.SocksServerAssigned());
  EXPECT_EQ(c.SocksUsercode(), "bob");
  EXPECT_EQ(c.SocksPassword(), "pw");
  log.clear();
  c.SetAddr("127.0.0.1");  // a close forgets the target as well
  c.SetPort(target.Port());
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !target.accepted.empty() && c.State() == wsConnected; }));
  PumpFor(20);
  // The data entries are left out since they do not matter here; what counts is that no
  // socksconnected entry comes before the connection.
  EXPECT_EQ(Without(log, "data("), (Log{"connected(0)"}));
  EXPECT_EQ(proxy.Accepted(), 1);
}

// The held bytes behind a SOCKS 5 reply are the session's: closing from OnSessionConnected
// drops them, and the next session starts clean.
TEST_F(SocksSession, CloseInSessionConnectedDropsHeldBytes) {
  // Replaces the handler from WatchSocks. The 5 bytes of "stale" already count in RcvdCount at
  // this point, which proves that they were there to be dropped; no data entry may follow the
  // close.
  c.OnSessionConnected = [&](TObject*, WORD e) {
    log.push_back("connected(" + std::to_string(e) + ") held " + std::to_string(c.RcvdCount()));
    c.Close();
  };
  Grant5(Granted5 + "stale");
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  PumpFor(20);
  EXPECT_EQ(log, (Log{"socksconnected(0)", "connected(0) held 5", "closed(0)"}));
  EXPECT_EQ(c.SocksHeldCount(), 0);
  EXPECT_EQ(data, "");
}

// A handler that reads the held bytes in pieces gets them all at once, not one piece per
// later arrival: the socket does not report them as waiting.
TEST_F(SocksSession, HeldBytesReadInPiecesAreAllDelivered) {
  // One byte is read per event, and the proxy sends nothing after its reply. Three bytes arrive
  // only if the client keeps announcing what it still holds; otherwise data would stop at "a".
  c.OnDataAvailable = [&](TObject*, WORD) {
    char b;
    if (c.Receive(&b, 1) == 1) data += b;
  };
  Grant5(Granted5 + "abc");
  ASSERT_TRUE(PumpUntil([&] { return data.size() >= 3; }, 2000));
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(c.State(), wsConnected);
  EXPECT_EQ(c.SocksHeldCount(), 0);
}

// ---- failures outside the replies -----------------------------------------------------------------

TEST_F(SocksSession, ProxyUnreachable) {
  // Takes the place of the proxy's own port, so the connection to the proxy fails. The error
  // reaches both connect events, while OnSocksError stays silent and the close reports 0.
  c.SetSocksPort(std::to_string(UnusedPort()));
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  EXPECT_EQ(log, (Log{"socksconnected(10061)", "connected(10061)", "closed(0)"}));
}

// Fails the way gethostbyname does, with a null result and the reason in the last error, so the
// test does not depend on a real name server.
HOSTENT* NoSuchHost(const char*) {
  winsock::WSASetLastError(WSAHOST_NOT_FOUND);
  return nullptr;
}

TEST_F(SocksSession, Socks4TargetNotResolved) {
  c.SetSocksLevel("4");
  c.SetAddr("unknown.invalid");
  LoadWinsock("");
  WinsockEntryPoints().gethostbyname = &NoSuchHost;
  c.Connect();
  ASSERT_TRUE(proxy.Accept());
  // SOCKS 4 needs the address before it can build the request. The lookup fails only after the
  // proxy was reached, so the proxy sees a connection that closes without a byte.
  EXPECT_EQ(proxy.ReadToEof(), std::optional<std::string>(""));
  // The entry points are shared by all sockets, so a hook left in place would make later lookups
  // fail too.
  WinsockEntryPoints().gethostbyname = nullptr;
  PumpUntil([&] { return log.size() >= 3; }, 1000);
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "socksconnected(0)");
  // Only the start is compared, because the rest is the text of the exception that the lookup
  // raised.
  EXPECT_EQ(log[1].rfind("sockserror(20017,ESocketException ", 0), 0u) << log[1];
  EXPECT_EQ(log[2], "closed(20017)");  // no OnSessionConnected on this path
}

TEST_F(SocksSession, ReadErrorDuringNegotiation) {
  c.Connect();
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.Read(3), Greet0);
  // The connection itself is intact; the error exists only in this message, whose LParam holds the
  // event in the low word and the error in the high word. It is handed over while the client waits
  // for the answer to its greeting, and the failure is complete when the call returns.
  TMessage msg{};
  msg.Msg = c.MsgAsyncSelect();
  msg.WParam = c.HSocket();
  msg.LParam = WSAMakeSelectReply(FD_READ, WSAECONNRESET);
  c.HandleAsyncSelect(msg);
  EXPECT_EQ(log, Failed(WSAECONNRESET, "data receive error"));
  EXPECT_EQ(c.State(), wsClosed);
}

TEST_F(SocksSession, PasswordNeverLogged) {
  const std::string password = "hunter2-never-logged";
  std::vector<std::string> lines;
  TNuvLogger logger(nullptr);
  // The info and dump options are on as well, since those are the lines most likely to show bytes
  // that were sent.
  logger.SetLogOptions({loDestEvent, loWsockErr, loWsockInfo, loWsockDump, loProtSpecErr, loProtSpecInfo,
                        loProtSpecDump});
  logger.OnNuvLogEvent = [&](TObject*, TLogOption, const std::string& m) { lines.push_back(m); };
  c.SetNuvLogger(&logger);
  c.SetSocksAuthentication(socksAuthenticateUsercode);
  c.SetSocksUsercode("bob");
  c.SetSocksPassword(password);
  c.Connect();
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.Read(3), Greet2);
  proxy.Write(Method2);
  // Shows that the password really went over the connection, so its absence from the log means
  // something. The refusal that follows makes the client log a failure.
  EXPECT_EQ(proxy.Read(AuthRequest("bob", password).size()), AuthRequest("bob", password));
  proxy.Write(B({1, 1}));
  ASSERT_TRUE(PumpUntil([&] { return c.State() == wsClosed; }));
  // The logger is local to the test and is destroyed before the fixture's client, so the client
  // has to let go of it first.
  c.SetNuvLogger(nullptr);
  EXPECT_FALSE(lines.empty());  // the failure was logged, so the hook was in place
  for (const auto& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

}  // namespace
}  // namespace nuv::test
