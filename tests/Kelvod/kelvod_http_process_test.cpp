// Kelvod's HTTP endpoint with the program as a process polling an Ombrix: malformed and
// hostile requests each get their status or a closed connection while the readings keep
// coming at their interval and memory stays flat; the token; SIGHUP with a new token and
// a new address; readings on the event stream; an address in use.
//
// The endpoint's times are shortened through KELVOD_HTTP_TIMEOUTS (head 1 s, idle 2 s,
// keep-alive comment 0.5 s). The routes' bodies are tested with the API; here only that
// the route answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Inet6.h"
#include "HttpPeer.h"
#include "MiniJson.h"
#include "ScriptedSensor.h"
#include "Streams/TempDir.h"
#include "process_memory.h"

namespace nuv::test {
namespace {

#ifdef OMBRIX_EXE

using nuvtest::TempDir;
using nuvtest::WriteFile;

// Milliseconds since the epoch of "2026-12-25T09:15:03.120Z".
long long UtcMs(const std::string& iso) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

// The times of the readings a --json run printed.
std::vector<long long> ReadingTimes(const std::string& out) {
  std::vector<long long> times;
  for (const std::string& line : TProcess::Split(out)) {
    const auto v = ParseJson(line);
    if (v && v->At("event").String == "reading") times.push_back(UtcMs(v->At("time").String));
  }
  return times;
}

// A route's answer: reached and answered, not refused by the server itself.
bool RouteAnswered(int status) { return status == 200 || status == 304; }

class KelvodHttpProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ombrix = StartOmbrixProcess(dir.Path("o.ini"), ombrixPort);
    ASSERT_TRUE(ombrix) << "Ombrix did not start";
  }

  // The ini file: the sensor polled every 0.2 s, the [Kelvod] section with more lines.
  std::string Ini(const std::string& kelvod) const {
    return "[Kelvod]\nHistory=\n" + kelvod +
           "[lab]\nServer=127.0.0.1\nPort=" + std::to_string(ombrixPort) +
           "\nInterval=0.2\nTimeout=0.5\n";
  }
  void WriteIni(const std::string& kelvod) {
    WriteFile(dir.Path("k.ini"), Ini(kelvod));
    ::chmod(dir.Path("k.ini").c_str(), 0600);  // it may hold the token
  }
  std::string Listening() const {
    return "Kelvod: HTTP on http://127.0.0.1:" + std::to_string(port) + "/\n";
  }

  // Kelvod with Listen on a free port (kelvod: more lines of [Kelvod]), once it listens
  // and has printed its first reading.
  void StartKelvod(const std::string& kelvod = "") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = EphemeralPort();
      WriteIni("Listen=127.0.0.1:" + std::to_string(port) + "\n" + kelvod);
      const char* asan = std::getenv("ASAN_OPTIONS");
      k = std::make_unique<TProcess>(
          KELVOD_EXE, std::vector<std::string>{"--config", dir.Path("k.ini"), "--json"},
          std::vector<std::string>{
              "KELVOD_HTTP_TIMEOUTS=1000,2000,500",
              // A sanitizer build keeps freed memory aside; that is not growth.
              "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=1"});
      k->WaitOut([&](const std::string& out) {
        return k->Err().find("HTTP") != std::string::npos &&
               out.find("\"reading\"") != std::string::npos;
      });
      if (k->Err() == Listening()) return;
      if (k->Err().find("cannot listen") == std::string::npos) break;
    }
    FAIL() << "Kelvod did not start: " << k->Err();
  }

  TempDir dir;
  std::unique_ptr<TProcess> ombrix;
  int ombrixPort = 0;
  std::unique_ptr<TProcess> k;
  int port = 0;
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(KelvodHttpProcess, HostileRequestsGetTheirStatusWhilePollingGoesOnAndMemoryStaysFlat) {
  StartKelvod();
  const long before = RssKiB(k->Pid());
  ASSERT_GT(before, 0);
  const std::size_t outBefore = k->Out().size();

  const std::string host = "Host: 127.0.0.1\r\n";
  // Each on a connection of its own: the statuses of the responses, in order (kApi: the
  // route was reached), and whether the server closes the connection after them.
  constexpr int kApi = -1;
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    bool closed;
    bool headFirst = false;  // the first response is to HEAD
  } cases[] = {
      {"no version", "GET /metrics\r\n\r\n", {400}, true},
      {"no version 1.1", "GET /metrics HTTP/\r\n" + host + "\r\n", {400}, true},
      {"unsupported version", "GET /metrics HTTP/2.0\r\n" + host + "\r\n", {505}, true},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n" + host + "\r\n", {400}, true},
      {"bare LF",
       "GET /metrics HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n",
       {kApi},
       false},
      {"no colon", HttpGet("/metrics", "Bogus header\r\n"), {400}, true},
      {"space before colon", HttpGet("/metrics", "X-A : 1\r\n"), {400}, true},
      {"folded", HttpGet("/metrics", "X-A: 1\r\n  2\r\n"), {400}, true},
      {"NUL in a header", HttpGet("/metrics", std::string("X-A: a\0b\r\n", 10)), {400}, true},
      {"CR in a header", HttpGet("/metrics", "X-A: a\rb\r\n"), {400}, true},
      {"NUL in the path", HttpGet(std::string("/met\0rics", 9)), {400}, true},
      {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", {400}, true},
      {"two Hosts", HttpGet("/metrics", host), {400}, true},
      {"9 KiB head",
       HttpGet("/metrics", "X-Big: " + std::string(9 * 1024, 'a') + "\r\n"),
       {431},
       true},
      {"1,000 headers", HttpGet("/metrics", Repeat("X-N: 1\r\n", 1000)), {431}, true},
      {"9 KiB target", HttpGet("/" + std::string(9 * 1024, 'a')), {414}, true},
      {"a body on GET", HttpGet("/metrics", "Content-Length: 5\r\n") + "hello", {400}, true},
      {"chunked GET",
       HttpGet("/metrics", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       {400},
       true},
      {"dot-dot", HttpGet("/../../etc/passwd"), {400}, true},
      {"encoded dot-dot", HttpGet("/%2e%2e/%2e%2e/etc/passwd"), {400}, true},
      {"encoded dot-dot in a name", HttpGet("/api/sensors/%2e%2e/history"), {400}, true},
      {"unknown path",
       HttpGet("/etc/passwd") + HttpGet("/metrics", "Connection: close\r\n"),
       {404, kApi},
       true},
      {"POST", HttpGet("/metrics", "", "POST") + HttpGet("/metrics"), {405, kApi}, false},
      {"POST with a body",
       HttpGet("/metrics", "Content-Length: 3\r\n", "POST") + "abc",
       {405},
       true},
      {"lower-case method", HttpGet("/metrics", "", "get"), {405}, false},
      {"pipelined",
       HttpGet("/nope") + HttpGet("/metrics", "", "DELETE") + HttpGet("/api/sensors"),
       {404, 405, kApi},
       false},
      {"HEAD", HttpGet("/metrics", "", "HEAD") + HttpGet("/nope"), {kApi, 404}, false, true},
      {"keep-alive", HttpGet("/nope"), {404}, false},
      {"Connection: close",
       HttpGet("/nope", "Connection: close\r\n") + HttpGet("/nope"),
       {404},
       true},
      {"HTTP/1.0", "GET /nope HTTP/1.0\r\n\r\n", {404}, true},
      {"HTTP/1.0 kept alive", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {404}, false},
      {"absolute form", "GET http://127.0.0.1/nope HTTP/1.1\r\n" + host + "\r\n", {404}, false},
      {"empty lines first", "\r\n\r\n" + HttpGet("/nope"), {404}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpPeer p(port);
    ASSERT_TRUE(p.Send(c.bytes));
    THttpReply r;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      r = p.Reply(i == 0 && c.headFirst);
      if (c.statuses[i] == kApi) {
        EXPECT_TRUE(RouteAnswered(r.Status)) << i << ": " << r.Status;
      } else {
        EXPECT_EQ(r.Status, c.statuses[i]) << i;
      }
      if (r.Status == 405) {
        EXPECT_EQ(r.Header("allow"), "GET, HEAD");
      }
      // The length of the body it did not send (the next response follows at once).
      if (c.headFirst && i == 0) {
        EXPECT_NE(r.Header("content-length"), "0");
      }
      if (r.Status != 0) {
        EXPECT_FALSE(r.Header("date").empty());
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(r.Header("content-type").empty());
      }
      if (c.closed && i + 1 == c.statuses.size()) {
        EXPECT_EQ(r.Header("connection"), "close");
      }
    }
    if (std::string(c.name) == "HTTP/1.0 kept alive") {
      EXPECT_EQ(r.Header("connection"), "keep-alive");
    }
    EXPECT_EQ(p.ClosedWithin(c.closed ? 3000 : 300), c.closed) << "left: " << p.Held();
  }

  // A client that sends a byte every 200 ms: closed at the head's time-out (1 s).
  {
    const auto start = TClock::now();
    THttpPeer slow(port);
    const std::string request = HttpGet("/metrics");
    std::size_t i = 0;
    while (i < request.size() && slow.Send(request.substr(i, 1)) && !slow.ClosedWithin(200)) ++i;
    const double s = std::chrono::duration<double>(TClock::now() - start).count();
    EXPECT_LT(i, request.size());
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 3.5);
  }
  // 408 for the head that did not come in time.
  {
    THttpPeer slow(port);
    ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\n"));
    EXPECT_EQ(slow.Reply(false, 3000).Status, 408);
    EXPECT_TRUE(slow.ClosedWithin(3000));
  }
  // An idle kept-alive connection closes after the idle time (2 s).
  {
    THttpPeer idle(port);
    ASSERT_TRUE(idle.Send(HttpGet("/nope")));
    EXPECT_EQ(idle.Reply().Status, 404);
    EXPECT_FALSE(idle.ClosedWithin(1500));
    EXPECT_TRUE(idle.ClosedWithin(2500));
  }

  // More connections than the bound (64): the one over it is refused.
  {
    std::vector<std::unique_ptr<THttpPeer>> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<THttpPeer>(port));
      ASSERT_TRUE(held.back()->Connected());
    }
    THttpPeer over(port);
    ASSERT_TRUE(over.Connected());
    over.Send(HttpGet("/nope"));
    const THttpReply r = over.Reply();
    EXPECT_TRUE(r.Status == 503 || r.Status == 0) << r.Status;
    EXPECT_TRUE(over.ClosedWithin(3000));
    // Those within the bound are answered.
    ASSERT_TRUE(held.front()->Send(HttpGet("/nope")));
    EXPECT_EQ(held.front()->Reply().Status, 404);
  }
  // Once Kelvod has seen them go, others are served.
  int status = 0;
  for (int i = 0; i < 40 && (status = Fetch(port, HttpGet("/nope")).Status) != 404; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status, 404);

  // A client that asks and asks and reads nothing: closed before memory grows.
  {
    THttpPeer flood(port, [](int fd) {
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const timeval tv{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    });
    const std::string burst = Repeat(HttpGet("/nope"), 100);
    int bursts = 0;
    while (bursts < 20000 && flood.Send(burst)) ++bursts;
    EXPECT_LT(bursts, 20000) << "still open after " << bursts * 100 << " requests";
  }
  const long after = RssKiB(k->Pid());
  EXPECT_LT(after - before, 16 * 1024) << "KiB, from " << before;
  RecordProperty("RssGrowthKiB", static_cast<int>(after - before));

  // The readings went on at their interval all the while.
  k->WaitOut([](const std::string&) { return false; }, 500);
  const std::vector<long long> times = ReadingTimes(k->Out().substr(outBefore));
  ASSERT_GE(times.size(), 10u);
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_LT(times[i] - times[i - 1], 1000) << "a gap before reading " << i;
  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
  EXPECT_EQ(k->Err(), Listening());
}

TEST_F(KelvodHttpProcess,
       TheTokenGuardsAllButMetricsAndTheDashboardAndSighupAppliesANewOneAndAddress) {
  StartKelvod("AuthToken=first-secret\n");
  const struct {
    const char* path;
    const char* authorization;  // nullptr: none
    bool allowed;
  } before[] = {
      {"/api/sensors", nullptr, false},
      {"/api/sensors", "Bearer wrong", false},
      {"/api/sensors", "Bearer first-secre", false},
      {"/api/sensors", "Bearer first-secret-", false},
      {"/api/sensors", "Basic Zmlyc3Qtc2VjcmV0", false},
      {"/api/sensors", "Bearer first-secret", true},
      {"/api/sensors", "bearer   first-secret", true},
      {"/api/sensors/lab/history", nullptr, false},
      {"/api/sensors/lab/history", "Bearer first-secret", true},
      {"/events", nullptr, false},
      {"/metrics", nullptr, true},
  };
  auto ask = [&](int on, const char* path, const char* authorization) {
    const std::string header =
        authorization ? std::string("Authorization: ") + authorization + "\r\n" : "";
    return Fetch(on, HttpGet(path, header), std::string(path) == "/events");
  };
  for (const auto& c : before) {
    const THttpReply r = ask(port, c.path, c.authorization);
    SCOPED_TRACE(std::string(c.path) + " " + (c.authorization ? c.authorization : "-"));
    if (c.allowed) {
      EXPECT_TRUE(RouteAnswered(r.Status)) << r.Status;
    } else {
      EXPECT_EQ(r.Status, 401);
      EXPECT_EQ(r.Header("www-authenticate").rfind("Bearer", 0), 0u);
    }
  }
  // The dashboard's page (copied beside the program by the build) is not refused for the
  // token: the page could not ask for it otherwise.
  EXPECT_EQ(Fetch(port, HttpGet("/")).Status, 200);

  // SIGHUP: another token, /metrics guarded too, the same address: the listener stays.
  const int oldPort = port;
  WriteIni("Listen=127.0.0.1:" + std::to_string(port) +
           "\nAuthToken=second-secret\nAuthMetrics=1\n");
  THttpPeer kept(port);
  ASSERT_TRUE(kept.Send(HttpGet("/nope")));
  EXPECT_EQ(kept.Reply().Status, 404);
  k->Signal(SIGHUP);
  ASSERT_TRUE(
      k->WaitOut([&](const std::string&) { return k->Err().find("reread") != std::string::npos; }));
  EXPECT_EQ(ask(port, "/metrics", nullptr).Status, 401);
  EXPECT_EQ(ask(port, "/metrics", "Bearer first-secret").Status, 401);
  EXPECT_TRUE(RouteAnswered(ask(port, "/metrics", "Bearer second-secret").Status));
  ASSERT_TRUE(kept.Send(HttpGet("/nope")));
  EXPECT_EQ(kept.Reply().Status, 404) << "a connection of the listener before the reload";

  // A new address: the old one is given up.
  port = EphemeralPort();
  WriteIni("Listen=127.0.0.1:" + std::to_string(port) + "\nAuthToken=second-secret\n");
  k->Signal(SIGHUP);
  ASSERT_TRUE(k->WaitOut([&](const std::string&) {
    return k->Err().find(Listening()) != std::string::npos;
  })) << k->Err();
  EXPECT_TRUE(RouteAnswered(ask(port, "/metrics", nullptr).Status));
  EXPECT_EQ(ConnectPromptly("127.0.0.1", oldPort), -1);

  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
  for (const char* secret : {"first-secret", "second-secret"}) {
    EXPECT_EQ(k->Out().find(secret), std::string::npos);
    EXPECT_EQ(k->Err().find(secret), std::string::npos);
  }
}

TEST_F(KelvodHttpProcess, ReadingsArriveOnTheEventStream) {
  StartKelvod();
  THttpPeer p(port);
  ASSERT_TRUE(p.OpenEventStream());
  std::string message;
  while (!(message = p.ReadThrough("\n\n")).empty() && message.rfind(":", 0) == 0) {
  }
  const std::string prefix = "event: reading\ndata: ";
  ASSERT_EQ(message.rfind(prefix + "{", 0), 0u) << message;
  const std::string line = message.substr(prefix.size(), message.size() - prefix.size() - 2);
  const auto json = ParseJson(line);
  ASSERT_TRUE(json.has_value()) << message;
  EXPECT_EQ(json->At("sensor").String, "lab");
  EXPECT_EQ(json->At("event").String, "reading");
  EXPECT_EQ(json->At("values").Object.size(), 3u);
  // The same line Kelvod printed.
  k->WaitOut([&](const std::string& out) { return out.find(line + "\n") != std::string::npos; },
             1000);
  EXPECT_NE(k->Out().find(line + "\n"), std::string::npos) << line;
  // The keep-alive comment (every 0.5 s here) between the events.
  bool comment = false;
  for (int i = 0; i < 20 && !comment; ++i) comment = p.ReadThrough("\n\n") == ": keep-alive\n\n";
  EXPECT_TRUE(comment);
}

TEST_F(KelvodHttpProcess, AnAddressInUseIsSaidAndPollingGoesOnAndOnceListensNowhere) {
  TRefusedPort taken;  // bound, not listening: the address is in use
  WriteIni("Listen=127.0.0.1:" + taken.PortText() + "\n");
  TProcess k1(KELVOD_EXE, {"--config", dir.Path("k.ini"), "--json"});
  ASSERT_TRUE(k1.WaitOut([](const std::string& out) { return ReadingTimes(out).size() >= 3; }));
  EXPECT_EQ(k1.Err().rfind("Kelvod: HTTP: cannot listen on 127.0.0.1:" + taken.PortText() +
                               ": Address already in use (#10048",
                           0),
            0u)
      << k1.Err();
  EXPECT_EQ(std::count(k1.Err().begin(), k1.Err().end(), '\n'), 1);
  k1.Signal(SIGTERM);
  EXPECT_EQ(k1.WaitExit(), 0);

  port = EphemeralPort();
  WriteIni("Listen=127.0.0.1:" + std::to_string(port) + "\n");
  TProcess once(KELVOD_EXE, {"--config", dir.Path("k.ini"), "--once"});
  EXPECT_EQ(once.WaitExit(), 0);
  EXPECT_EQ(once.Err(), "");
}

// Kelvod on IPv6 alone: the sensor given as [::1] (an Ombrix that listens on ::1 only) and
// the endpoint on [::1].
TEST(KelvodProcessInet6, PollsAnIpv6SensorAndAnswersOnIpv6) {
  NUV_SKIP_WITHOUT_IPV6();
  TempDir dir;
  int ombrixPort = 0;
  auto ombrix = StartOmbrixProcess(dir.Path("o.ini"), ombrixPort, {}, {"--bind", "::1"});
  ASSERT_TRUE(ombrix) << "Ombrix did not start";
  const int port = EphemeralPort();
  WriteFile(dir.Path("k.ini"), "[Kelvod]\nHistory=\nListen=[::1]:" + std::to_string(port) +
                                   "\n[lab]\nServer=[::1]\nPort=" + std::to_string(ombrixPort) +
                                   "\nInterval=0.2\n");
  TProcess k(KELVOD_EXE, {"--config", dir.Path("k.ini"), "--json"});
  ASSERT_TRUE(k.WaitOut([](const std::string& out) { return !ReadingTimes(out).empty(); }))
      << k.Out() << k.Err();
  EXPECT_EQ(k.Err(), "Kelvod: HTTP on http://[::1]:" + std::to_string(port) + "/\n");
  EXPECT_TRUE(ombrix->WaitOut([](const std::string& out) {
    return out.find("Client connected. Remote: ::1/") != std::string::npos;
  }));
  const int fd = ConnectPromptly("::1", port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  ssize_t n = 0;
  while (::poll(&p, 1, 3000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.WaitExit(), 0);
}

#endif

}  // namespace
}  // namespace nuv::test
