// Kelvod's HTTP endpoint fed arbitrary bytes by a plain peer over a real loopback
// connection, in chunks; then the peer shuts down its sending side and the loop runs
// until the endpoint has closed the connection.
//
// Input: one settings byte (bit 0: the endpoint asks for a token; bit 1: /metrics too;
// bits 2-7: the chunks' seed, see Chunks), then the bytes the peer sends.
//
// Checked: the endpoint closes the connection, and what it sent is a run of whole
// responses: each a status line "HTTP/1.1 NNN Reason", header lines with a colon, a
// Content-Type and X-Content-Type-Options: nosniff, a body as long as its Content-Length
// (none for 304; the event stream, without one, only last); a 200 for anything but the
// dashboard's files and, without AuthMetrics, /metrics only when the right token was
// sent; no 5xx but 503 (busy) and 505 (version).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSocket.h"
#include "Kelvod/KelvodService.h"

using namespace nuv;
using namespace nuv::fuzz;

namespace {

constexpr const char* kToken = "fuzz-token";

struct TEndpoint {
  TEndpoint() {
    std::string dir = (std::filesystem::temp_directory_path() / "nuv-http-fuzz-XXXXXX").string();
    NUV_FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    folder = dir;
    static std::string removeAtExit = dir;
    std::atexit([] { std::filesystem::remove_all(removeAtExit); });
    for (const char* f : {"index.html", "dashboard.js", "dashboard.css"})
      std::ofstream(folder + "/" + f) << "<p>" << f << "</p>\n";
    std::ofstream(folder + "/secret.txt") << "not served\n";
    TKelvodConfig c;
    c.Http.Listen = "127.0.0.1:0";
    TKelvodSensorConfig s;  // refused at once, then asked again a second or more later
    s.Name = "lab";
    s.Server = "127.0.0.1";
    s.PortNum = 1;
    c.Sensors.push_back(s);
    service = std::make_unique<TKelvodService>(c);
    service->SetOutput([](const std::string&) {}, [](const std::string&) {});
    TKelvodHttpLimits limits;
    limits.HeadTimeoutMs = 200;
    limits.IdleTimeoutMs = 200;
    limits.LingerMs = 50;
    service->SetHttpLimits(limits);
    service->Start();
    http = service->Http();
    NUV_FUZZ_CHECK(http != nullptr);
    http->SetDashboardFolder(folder);
    port = http->Port();
  }

  std::string folder;
  std::unique_ptr<TKelvodService> service;
  TKelvodHttpServer* http = nullptr;
  int port = 0;
};

// Made once and kept to the end: destroyed at exit, after the thread's message queue,
// its timers would have nowhere to go.
TEndpoint& Endpoint() {
  static TEndpoint* e = new TEndpoint;
  return *e;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  NUV_FUZZ_CHECK(r == 0 || errno == EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  NUV_FUZZ_CHECK(PumpUntil([&] { return ::poll(&p, 1, 0) == 1; }));
  return fd;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of a header (lower-case name) in a head, or nothing.
bool HeaderValue(const std::string& head, const char* name, std::string& value) {
  const std::string lower = Lower(head);
  const std::size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return false;
  const std::size_t from = at + 3 + std::strlen(name);
  const std::size_t end = head.find("\r\n", from);
  value = head.substr(from, end - from);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return true;
}

// Checks the responses of one connection, as described at the top.
void CheckResponses(std::string_view out, std::string_view sent, bool tokenAsked, bool metricsToo) {
  // The scheme's case does not matter and spaces may follow it, so any input holding the
  // scheme and the token may have been let in; only the others are checked below.
  const bool tokenSent =
      Lower(sent).find("bearer") != std::string::npos && sent.find(kToken) != std::string_view::npos;
  while (!out.empty()) {
    const std::size_t headEnd = out.find("\r\n\r\n");
    NUV_FUZZ_CHECK(headEnd != std::string_view::npos);
    const std::string head(out.substr(0, headEnd));
    NUV_FUZZ_CHECK(head.rfind("HTTP/1.1 ", 0) == 0 && head.size() > 13 && head[12] == ' ');
    const int status = std::atoi(head.c_str() + 9);
    NUV_FUZZ_CHECK(status >= 200 && status < 600);
    NUV_FUZZ_CHECK(status < 500 || status == 503 || status == 505);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string_view line = std::string_view(head).substr(at + 2, next - at - 2);
      NUV_FUZZ_CHECK(line.find(':') != std::string_view::npos);
      at = next;
    }
    std::string value;
    NUV_FUZZ_CHECK(HeaderValue(head, "content-type", value));
    const bool stream = value.rfind("text/event-stream", 0) == 0;
    NUV_FUZZ_CHECK(HeaderValue(head, "x-content-type-options", value) && value == "nosniff");
    if (status == 200 && tokenAsked && !tokenSent) {
      // Only what needs no token: the dashboard's files, and /metrics without AuthMetrics.
      NUV_FUZZ_CHECK(!stream);
      NUV_FUZZ_CHECK(HeaderValue(head, "content-type", value));
      const bool metrics = value.rfind("text/plain; version=0.0.4", 0) == 0;
      NUV_FUZZ_CHECK(value.rfind("text/html", 0) == 0 || value.rfind("text/css", 0) == 0 ||
                     value.rfind("text/javascript", 0) == 0 ||
                     value.rfind("application/javascript", 0) == 0 || (metrics && !metricsToo));
    }
    out.remove_prefix(headEnd + 4);
    if (stream) return;  // the rest is the stream's events
    std::size_t length = 0;
    if (HeaderValue(head, "content-length", value)) {
      length = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      NUV_FUZZ_CHECK(status == 304 || status == 204);
    }
    // A HEAD answer has none, whatever its length says; no body of ours starts with a
    // status line.
    if (out.empty() || out.rfind("HTTP/1.1 ", 0) == 0) length = 0;
    NUV_FUZZ_CHECK(out.size() >= length);
    out.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TEndpoint& e = Endpoint();
  TFuzzInput in(data, size);
  const std::uint8_t settings = in.Byte();
  const bool tokenAsked = (settings & 1) != 0;
  const bool metricsToo = (settings & 2) != 0;
  TKelvodHttpConfig auth;
  auth.AuthToken = tokenAsked ? kToken : "";
  auth.AuthMetrics = metricsToo;
  e.http->SetAuth(auth);

  const int fd = Connect(e.port);
  NUV_FUZZ_CHECK(PumpUntil([&] { return e.http->ConnectionCount() == 1; }));
  std::string out;
  bool closed = false;
  for (const std::string_view piece : Chunks(in.Rest(), static_cast<std::uint8_t>(settings >> 2))) {
    if (!SendAll(fd, piece)) break;
    PumpUntilIdle();
    closed = TakeWaiting(fd, out);
    if (closed) break;
  }
  ::shutdown(fd, SHUT_WR);
  NUV_FUZZ_CHECK(PumpUntil([&] { return (closed = closed || TakeWaiting(fd, out)); }, 5000));
  ::close(fd);
  NUV_FUZZ_CHECK(PumpUntil([&] { return e.http->ConnectionCount() == 0; }, 5000));
  CheckResponses(out, in.Rest(), tokenAsked, metricsToo);
  return 0;
}
