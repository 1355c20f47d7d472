// A blocking HTTP client on loopback for the endpoint's tests: raw bytes out, responses
// parsed back one at a time (a response to HEAD without its body), event-stream text read
// up to a marker, and the end of the stream seen.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ombrix_process.h"

namespace nuv::test {

struct THttpReply {
  int Status = 0;                                            // 0: no (whole) response came
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case
  std::string Body;

  bool Has(const std::string& lowerName) const {
    for (const auto& [k, v] : Headers)
      if (k == lowerName) return true;
    return false;
  }
  std::string Header(const std::string& lowerName) const {
    for (const auto& [k, v] : Headers)
      if (k == lowerName) return v;
    return "";
  }
};

// "GET path HTTP/1.1" with a Host and the given header lines (each ending in CR LF).
inline std::string HttpGet(const std::string& path, const std::string& headers = "",
                           const char* method = "GET") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

class THttpPeer : public TLoopbackPeer {
 public:
  explicit THttpPeer(int port) : TLoopbackPeer(port) {}
  // prepare sets socket options before the connect.
  THttpPeer(int port, const std::function<void(int fd)>& prepare) {
    fd_ = ConnectLoopback(port, prepare);
  }

  // The next response; headOnly for one to HEAD.
  THttpReply Reply(bool headOnly = false, int timeoutMs = 3000) {
    THttpReply r;
    std::size_t headEnd = std::string::npos;
    if (!Fill([&] { return (headEnd = held_.find("\r\n\r\n")) != std::string::npos; }, timeoutMs))
      return r;
    std::size_t length = 0;
    std::size_t at = held_.find("\r\n");
    const std::string status = held_.substr(0, at);
    if (status.rfind("HTTP/1.1 ", 0) != 0 || status.size() < 12) return r;
    while (at < headEnd) {
      const std::size_t next = held_.find("\r\n", at + 2);
      const std::string line = held_.substr(at + 2, next - at - 2);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      if (!name.empty()) r.Headers.emplace_back(name, value);
      at = next;
    }
    const int code = std::stoi(status.substr(9, 3));
    if (headOnly || code == 304) length = 0;
    const std::size_t bodyAt = headEnd + 4;
    if (!Fill([&] { return held_.size() >= bodyAt + length; }, timeoutMs)) return r;
    r.Status = code;
    r.Body = held_.substr(bodyAt, length);
    held_.erase(0, bodyAt + length);
    return r;
  }

  // The text up to and including marker, once it came within timeoutMs; else empty.
  std::string ReadThrough(const std::string& marker, int timeoutMs = 3000) {
    std::size_t at = std::string::npos;
    if (!Fill([&] { return (at = held_.find(marker)) != std::string::npos; }, timeoutMs)) return "";
    std::string text = held_.substr(0, at + marker.size());
    held_.erase(0, at + marker.size());
    return text;
  }

  // Asks for GET /events: its head (200, text/event-stream, no length, not to be stored)
  // and the retry line, or what went wrong.
  ::testing::AssertionResult OpenEventStream(const std::string& headers = "") {
    if (!Send(HttpGet("/events", headers))) return ::testing::AssertionFailure() << "not sent";
    const THttpReply head = Reply(true);
    if (head.Status != 200 || head.Header("content-type") != "text/event-stream; charset=utf-8" ||
        head.Has("content-length") || head.Header("cache-control") != "no-store")
      return ::testing::AssertionFailure()
             << "head: " << head.Status << " " << head.Header("content-type");
    const std::string retry = ReadThrough("\n\n");
    if (retry != "retry: 2000\n\n") return ::testing::AssertionFailure() << "first: " << retry;
    return ::testing::AssertionSuccess();
  }

  // The server closed (or reset) the connection within timeoutMs; what came before is
  // dropped.
  bool ClosedWithin(int timeoutMs) {
    Fill([] { return false; }, timeoutMs);
    held_.clear();
    return ended_;
  }
  // Bytes read but not yet taken by Reply or ReadThrough.
  const std::string& Held() const { return held_; }
  // The stream has ended (seen by a read).
  bool Ended() const { return ended_; }

 private:
  // Reads until done() holds, the stream ends or timeoutMs pass; done() at the end.
  template <class F>
  bool Fill(F done, int timeoutMs) {
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (ended_ || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(end)) <= 0) return done();
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        return done();
      }
      held_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string held_;
  bool ended_ = false;
};

// One request on a connection of its own, and its response.
inline THttpReply Fetch(int port, const std::string& request, bool headOnly = false) {
  THttpPeer p(port);
  if (!p.Connected() || !p.Send(request)) return {};
  return p.Reply(headOnly);
}

}  // namespace nuv::test
