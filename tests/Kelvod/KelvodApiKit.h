// For the tests of Kelvod's metrics and JSON API: a service in-process with its API fed
// by the service's events, pumped on the test's thread; a reader of the text exposition
// that checks its grammar; loopback HTTP on plain sockets (a scrape target that answers
// from the test's thread, and a GET); and Debian's prometheus as a process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kelvod/KelvodApi.h"
#include "Kelvod/KelvodService.h"
#include "MiniJson.h"
#include "Streams/TempDir.h"
#include "ombrix_process.h"
#include <nuv/platform/messages/Messages.h>

namespace nuv::test {

// Dispatches the thread's messages until cond() holds or ms have passed; also() runs
// on every pass (a test's own server).
template <class F>
bool Pump(F cond, int ms, const std::function<void()>& also = {}) {
  const auto end = TClock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    if (also) also();
    if (cond()) return true;
    if (TClock::now() >= end) return false;
    pollfd p{GetThreadEpollFd(), POLLIN, 0};
    poll(&p, 1, 5);
  }
  return true;
}

inline TKelvodSensorConfig ApiSensor(const std::string& name, int port,
                                     std::uint32_t intervalMs = 150,
                                     std::uint32_t timeoutMs = 150) {
  TKelvodSensorConfig c;
  c.Name = name;
  c.Server = "127.0.0.1";
  c.PortNum = static_cast<std::uint16_t>(port);
  c.IntervalMs = intervalMs;
  c.TimeoutMs = timeoutMs;
  return c;
}

// A service (JSON lines kept, not printed) and its API, fed as the program feeds it.
struct TApiService {
  explicit TApiService(std::vector<TKelvodSensorConfig> sensors, const std::string& history = "") {
    TKelvodConfig c;
    c.History = history;
    c.Sensors = std::move(sensors);
    service = std::make_unique<TKelvodService>(std::move(c));
    service->SetJson(true);
    service->SetOutput([this](const std::string& l) { lines.push_back(l); },
                       [this](const std::string& l) { diagnostics.push_back(l); });
    api = std::make_unique<TKelvodApi>(*service);
    service->AddListener([this](const TKelvodEvent& e) { api->Event(e); });
  }
  ~TApiService() {
    for (const auto& p : service->Pollers()) p->Stop();
  }
  const TKelvodPoller& Poller(const std::string& name) const {
    for (const auto& p : service->Pollers())
      if (p->Config().Name == name) return *p;
    throw std::runtime_error("no poller " + name);
  }
  // The JSON lines of one sensor's readings, parsed.
  std::vector<TJson> Readings(const std::string& sensor) const {
    std::vector<TJson> out;
    for (const std::string& l : lines) {
      auto v = ParseJson(l);
      if (v && v->At("sensor").String == sensor && v->At("event").String == "reading")
        out.push_back(std::move(*v));
    }
    return out;
  }

  std::vector<std::string> lines, diagnostics;
  std::unique_ptr<TKelvodService> service;
  std::unique_ptr<TKelvodApi> api;
};

// ---- the text exposition ---------------------------------------------------------------

struct TSample {
  std::string Name;
  std::map<std::string, std::string> Labels;
  double Value = 0;
};

// Reads a text exposition (format 0.0.4) strictly: every sample belongs to a family
// whose HELP and TYPE came before it, families are not split or repeated, a series
// appears once, label values are unescaped. Failures are added to Errors.
struct TExposition {
  std::map<std::string, std::string> Types;  // family: type
  std::vector<TSample> Samples;
  std::vector<std::string> Errors;

  explicit TExposition(const std::string& text) {
    std::string family, helpFor;
    std::map<std::string, bool> seen;  // families done, and series seen (name + labels)
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      if (line.rfind("# HELP ", 0) == 0) {
        helpFor = line.substr(7, line.find(' ', 7) - 7);
        continue;
      }
      if (line.rfind("# TYPE ", 0) == 0) {
        const std::size_t sp = line.find(' ', 7);
        family = line.substr(7, sp - 7);
        if (helpFor != family) Errors.push_back("no HELP right before TYPE of " + family);
        if (Types.count(family)) Errors.push_back("family twice: " + family);
        Types[family] = line.substr(sp + 1);
        continue;
      }
      TSample s;
      if (!Sample(line, s)) {
        Errors.push_back("not a sample: " + line);
        continue;
      }
      std::string base = s.Name;
      for (const char* suffix : {"_bucket", "_sum", "_count"})
        if (Types[family] == "histogram" && base == family + suffix) base = family;
      if (base != family) Errors.push_back("sample outside its family: " + line);
      std::string key = s.Name;
      for (const auto& [k, v] : s.Labels) key += "\x01" + k + "=" + v;
      if (seen[key]) Errors.push_back("series twice: " + line);
      seen[key] = true;
      Samples.push_back(std::move(s));
    }
    if (at != text.size()) Errors.push_back("the text does not end in a line end");
  }

  // The samples of a name whose labels include the given ones.
  std::vector<TSample> Find(const std::string& name,
                            const std::map<std::string, std::string>& labels = {}) const {
    std::vector<TSample> out;
    for (const TSample& s : Samples) {
      bool match = s.Name == name;
      for (const auto& [k, v] : labels) match = match && s.Labels.count(k) && s.Labels.at(k) == v;
      if (match) out.push_back(s);
    }
    return out;
  }
  // The value of the one sample that matches; NaN when there is not exactly one.
  double One(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    const auto found = Find(name, labels);
    return found.size() == 1 ? found[0].Value : std::numeric_limits<double>::quiet_NaN();
  }

 private:
  static bool NameChar(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
  }
  static bool Sample(const std::string& line, TSample& s) {
    std::size_t i = 0;
    while (i < line.size() && NameChar(line[i], i == 0)) ++i;
    if (i == 0) return false;
    s.Name = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t k = i;
        while (i < line.size() && NameChar(line[i], i == k)) ++i;
        const std::string key = line.substr(k, i - k);
        if (key.empty() || line.compare(i, 2, "=\"") != 0) return false;
        i += 2;
        std::string value;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] != '\\') {
            value += line[i];
            continue;
          }
          if (++i >= line.size()) return false;
          if (line[i] == 'n')
            value += '\n';
          else if (line[i] == '\\' || line[i] == '"')
            value += line[i];
          else
            return false;
        }
        if (i >= line.size()) return false;
        ++i;  // the closing quote
        if (s.Labels.count(key)) return false;
        s.Labels[key] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return false;
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return false;
    const std::string value = line.substr(i + 1);
    char* end = nullptr;
    s.Value = std::strtod(value.c_str(), &end);
    return !value.empty() && *end == 0;
  }
};

// ---- loopback HTTP -----------------------------------------------------------------------

// A GET to 127.0.0.1:port over HTTP/1.0; the status (0 when there was no answer within
// timeoutMs) and the body.
inline int HttpGet(int port, const std::string& target, std::string& body, int timeoutMs = 3000) {
  body.clear();
  TBlockingPeer peer(port);
  if (!peer.Connected()) return 0;
  peer.Send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = peer.Read(64u << 20, timeoutMs);
  const std::size_t head = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return 0;
  body = answer.substr(head + 4);
  return std::atoi(answer.c_str() + 9);
}

inline std::string UrlEncoded(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A scrape target served from the test's own thread: a listener on 127.0.0.1, and Serve(),
// called from the test's loop, answers each waiting request with body() as the text
// exposition. Scrapes() counts the answers.
class TScrapeTarget {
 public:
  explicit TScrapeTarget(std::function<std::string()> body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TScrapeTarget() { ::close(fd_); }
  TScrapeTarget(const TScrapeTarget&) = delete;
  TScrapeTarget& operator=(const TScrapeTarget&) = delete;

  int Port() const { return port_; }
  int Scrapes() const { return scrapes_; }
  const std::string& LastBody() const { return last_; }

  void Serve() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      // The scraper sends its whole head at once; a second is plenty on loopback.
      std::string head;
      const auto end = TClock::now() + std::chrono::seconds(1);
      while (head.find("\r\n\r\n") == std::string::npos && MsLeft(end) > 0) {
        pollfd p{c, POLLIN, 0};
        char buf[2048];
        if (::poll(&p, 1, MsLeft(end)) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.rfind("GET /metrics ", 0) == 0) {
        last_ = body_();
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(last_.size()) + "\r\nConnection: close\r\n\r\n" + last_;
        for (std::size_t off = 0; off < answer.size();) {
          const ssize_t w = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        ++scrapes_;
      }
      ::close(c);
    }
  }

 private:
  std::function<std::string()> body_;
  int fd_ = -1;
  int port_ = 0;
  int scrapes_ = 0;
  std::string last_;
};

// ---- prometheus ----------------------------------------------------------------------------

// Debian's prometheus scraping one target on loopback every second, with its
// configuration and its data in a temporary folder, its web side on a free loopback port.
// Stopped (and its folder removed) with the object.
class TPrometheus {
 public:
  static constexpr const char* kExe = "/usr/bin/prometheus";
  static bool Available() { return ::access(kExe, X_OK) == 0; }

  explicit TPrometheus(int targetPort, const std::string& metricsPath = "/metrics")
      : TPrometheus(Job("kelvod", targetPort, metricsPath)) {}
  // With the scrape_configs given, such as Job(...) + Job(...).
  explicit TPrometheus(const std::string& jobs) {
    nuvtest::WriteFile(dir_.Path("prometheus.yml"),
                       "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" + jobs);
  }
  // One scrape job of one target on 127.0.0.1; more: further lines of the job, indented
  // by four spaces (scheme, tls_config).
  static std::string Job(const std::string& name, int targetPort, const std::string& metricsPath = "/metrics",
                         const std::string& more = "") {
    return "  - job_name: " + name + "\n    metrics_path: " + metricsPath +
           "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(targetPort) + "']\n" + more;
  }
  ~TPrometheus() { Stop(); }
  TPrometheus(const TPrometheus&) = delete;
  TPrometheus& operator=(const TPrometheus&) = delete;

  int Port() const { return port_; }

  // Starts it and waits until /-/ready answers 200, running pump() between the looks (the
  // test's loop serves the target meanwhile). A port taken meanwhile by another program
  // makes it end at once: then it starts again on another.
  bool Start(const std::function<void()>& pump, int timeoutMs = 30000) {
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (int attempt = 0; attempt < 5 && MsLeft(end) > 0; ++attempt) {
      port_ = EphemeralPort();
      std::filesystem::remove_all(dir_.Path("data"));
      process_ = std::make_unique<TProcess>(
          kExe, std::vector<std::string>{"--config.file=" + dir_.Path("prometheus.yml"),
                                         "--storage.tsdb.path=" + dir_.Path("data"),
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--log.level=error"});
      std::string body;
      while (MsLeft(end) > 0) {
        if (HttpGet(port_, "/-/ready", body, 1000) == 200) return true;
        if (process_->WaitExit(0) >= 0) break;  // ended: try another port
        Pump([] { return false; }, 100, pump);
      }
    }
    return false;
  }

  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    if (process_->WaitExit(10000) < 0) process_->Signal(SIGKILL);
    process_->WaitExit(5000);
    process_.reset();
  }

  // The result of an instant query (data.result), or nothing when it failed.
  std::optional<TJson> Query(const std::string& expr) const {
    std::string body;
    if (HttpGet(port_, "/api/v1/query?query=" + UrlEncoded(expr), body) != 200) return std::nullopt;
    auto v = ParseJson(body);
    if (!v || v->At("status").String != "success") return std::nullopt;
    return v->At("data").At("result");
  }
  // Asks again until the query gives n series (running pump between the asks) or ms
  // have passed; the last answer.
  std::optional<TJson> QueryUntil(const std::string& expr, std::size_t n, int ms,
                                  const std::function<void()>& pump = {}) const {
    std::optional<TJson> r;
    Pump(
        [&] {
          r = Query(expr);
          return r && r->Array.size() == n;
        },
        ms, pump);
    return r;
  }
  std::string Errors() const { return process_ ? process_->Err() : std::string(); }

 private:
  nuvtest::TempDir dir_;
  std::unique_ptr<TProcess> process_;
  int port_ = 0;
};

}  // namespace nuv::test
