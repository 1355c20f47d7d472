// Kelvod's HTTP endpoint in-process, in a service on this thread's message loop, with
// its clients on threads of their own on loopback: the dashboard's fixed files and
// nothing else of their folder, and the event stream (its format, its keep-alive
// comment, and a client that reads nothing closed at the send-buffer limit while one that
// reads stays).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "HttpPeer.h"
#include "Kelvod/KelvodService.h"
#include "Streams/TempDir.h"
#include "WSocket/SocketFixture.h"
#include <nuv/platform/messages/Messages.h>

namespace nuv {
namespace {

using test::Fetch;
using test::HttpGet;
using test::PumpUntil;
using test::THttpPeer;
using test::THttpReply;

class KelvodHttp : public ::testing::Test {
 protected:
  // A service without sensors, its endpoint on a port the system picks.
  void Start(TKelvodHttpLimits limits = {}, const std::string& token = "") {
    TKelvodConfig c;
    c.Http.Listen = "127.0.0.1:0";
    c.Http.AuthToken = token;
    service = std::make_unique<TKelvodService>(c);
    service->SetOutput([](const std::string&) {},
                       [this](const std::string& l) { diagnostics += l + "\n"; });
    service->SetHttpLimits(limits);
    service->Start();
    ASSERT_NE(service->Http(), nullptr) << diagnostics;
    port = service->Http()->Port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(diagnostics, "Kelvod: HTTP on http://127.0.0.1:" + std::to_string(port) + "/\n");
  }
  // Runs client on a thread of its own while this thread runs the loop, until it returns
  // (its own time-outs end it if the loop is stuck).
  void WithClient(const std::function<void()>& client, const std::function<void()>& loop = {}) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    if (loop) loop();
    PumpUntil([&] { return done.load(); }, 20000);
    t.join();
  }

  std::unique_ptr<TKelvodService> service;
  std::string diagnostics;
  int port = 0;
};

TEST_F(KelvodHttp, TheDashboardIsItsThreeFilesAndNothingElseOfTheFolder) {
  nuvtest::TempDir dir;
  const std::string folder = dir.Path("dashboard");
  std::filesystem::create_directories(folder + "/sub");
  nuvtest::WriteFile(folder + "/index.html", "<!doctype html><p>page</p>\n");
  nuvtest::WriteFile(folder + "/dashboard.js", "let a = 1;\n");
  nuvtest::WriteFile(folder + "/dashboard.css", "p { color: red }\n");
  nuvtest::WriteFile(folder + "/secret.txt", "not for you\n");
  nuvtest::WriteFile(folder + "/sub/index.html", "nested\n");
  nuvtest::WriteFile(dir.Path("outside.txt"), "outside\n");
  Start({}, "tok");
  service->Http()->SetDashboardFolder(folder);

  const struct {
    std::string request;
    int status;
    const char* type;  // of a 200
    const char* body;  // of a 200
  } cases[] = {
      {HttpGet("/"), 200, "text/html; charset=utf-8", "<!doctype html><p>page</p>\n"},
      {HttpGet("/dashboard.js"), 200, "text/javascript; charset=utf-8", "let a = 1;\n"},
      {HttpGet("/dashboard.css"), 200, "text/css; charset=utf-8", "p { color: red }\n"},
      // Decoded once: the name is the decoded one; an escape decoded stays as it is.
      {HttpGet("/dashboard%2ejs"), 200, "text/javascript; charset=utf-8", "let a = 1;\n"},
      {HttpGet("/%252e%252e/outside.txt"), 404, nullptr, nullptr},
      {HttpGet("/secret.txt"), 404, nullptr, nullptr},
      {HttpGet("/index.html"), 404, nullptr, nullptr},
      {HttpGet("/sub/index.html"), 404, nullptr, nullptr},
      {HttpGet("/dashboard.js/"), 404, nullptr, nullptr},
      {HttpGet("/../outside.txt"), 400, nullptr, nullptr},
      {HttpGet("/%2e%2e/outside.txt"), 400, nullptr, nullptr},
      {HttpGet("/..%2foutside.txt"), 400, nullptr, nullptr},
      {HttpGet("/sub/..%5c..%5coutside.txt"), 400, nullptr, nullptr},
      {HttpGet("/./dashboard.js"), 400, nullptr, nullptr},
      {HttpGet("/dashboard.js%00"), 400, nullptr, nullptr},
      {HttpGet("/%zz"), 400, nullptr, nullptr},
      // The files are open without the token; the data is not.
      {HttpGet("/api/sensors"), 401, nullptr, nullptr},
  };
  WithClient([&] {
    for (const auto& c : cases) {
      const THttpReply r = Fetch(port, c.request);
      EXPECT_EQ(r.Status, c.status) << c.request;
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.request;
      if (c.status != 200) continue;
      EXPECT_EQ(r.Header("content-type"), c.type) << c.request;
      EXPECT_EQ(r.Body, c.body) << c.request;
    }
    // HEAD: the length of the file, no body (the next response follows at once).
    THttpPeer p(port);
    ASSERT_TRUE(p.Send(HttpGet("/dashboard.css", "", "HEAD") + HttpGet("/dashboard.js")));
    const THttpReply head = p.Reply(true);
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Header("content-length"), "17");
    EXPECT_EQ(p.Reply().Body, "let a = 1;\n");
  });

  std::filesystem::remove(folder + "/dashboard.css");
  WithClient([&] { EXPECT_EQ(Fetch(port, HttpGet("/dashboard.css")).Status, 404); });
}

TEST_F(KelvodHttp, TheEventStreamCarriesEachBroadcastAndAKeepAliveComment) {
  TKelvodHttpLimits limits;
  limits.KeepAliveMs = 300;
  Start(limits);
  WithClient(
      [&] {
        THttpPeer p(port);
        ASSERT_TRUE(p.OpenEventStream());
        EXPECT_EQ(p.ReadThrough("\n\n"), "event: reading\ndata: {\"a\":1}\n\n");
        // A line end in the data makes two data lines; one in the name is dropped.
        EXPECT_EQ(p.ReadThrough("\n\n"), "event: state\ndata: one\ndata: two\n\n");
        EXPECT_EQ(p.ReadThrough("\n\n", 3000), ": keep-alive\n\n");
        // Requests after the stream's are not answered: it is the connection's last.
        ASSERT_TRUE(p.Send(HttpGet("/nope")));
        EXPECT_EQ(p.ReadThrough("\n\n", 3000), ": keep-alive\n\n");
      },
      [&] {
        ASSERT_TRUE(PumpUntil([&] { return service->Http()->StreamCount() == 1; }, 5000));
        service->Http()->Broadcast("reading", "{\"a\":1}");
        service->Http()->Broadcast("st\r\nate", "one\ntwo");
      });
}

TEST_F(KelvodHttp, AStreamThatReadsNothingIsClosedAtTheSendBufferLimitWhileAReaderStays) {
  TKelvodHttpLimits limits;
  limits.StreamBufferLimit = 64 * 1024;
  Start(limits);
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::atomic<bool> readerEnded{false};
  std::atomic<bool> idlerEnded{false};
  int sent = 0;
  WithClient(
      [&] {
        THttpPeer reader(port);
        // A small window: the system's queues fill sooner.
        THttpPeer idler(port, [](int fd) {
          const int small = 4096;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        });
        ASSERT_TRUE(reader.OpenEventStream());
        ASSERT_TRUE(idler.OpenEventStream());
        std::thread readLoop([&] {
          while (!stop && !reader.Ended())
            if (reader.ReadThrough("\n\n", 100).rfind("event: reading\n", 0) == 0) ++received;
          readerEnded = reader.Ended();
        });
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        idlerEnded = idler.ClosedWithin(3000);
        readLoop.join();
      },
      [&] {
        ASSERT_TRUE(PumpUntil([&] { return service->Http()->StreamCount() == 2; }, 5000));
        const std::string data(1000, 'x');
        // The system's queues take some megabytes; far less than this.
        while (service->Http()->StreamCount() == 2 && sent < 200000) {
          service->Http()->Broadcast("reading", data);
          ++sent;
          PumpUntil([] { return false; }, 0);
        }
        EXPECT_EQ(service->Http()->StreamCount(), 1) << sent << " events sent";
        PumpUntil([&] { return received >= sent; }, 10000);
        stop = true;
      });
  EXPECT_TRUE(idlerEnded);
  EXPECT_FALSE(readerEnded);
  EXPECT_EQ(received.load(), sent) << "the reader missed events";
}

}  // namespace
}  // namespace nuv
