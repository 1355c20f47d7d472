// A scripted temperature sensor for the clients' tests: a TCP server on 127.0.0.1 on an
// ephemeral port that answers each query with the bytes a test scripted, for the replies
// the simulator never sends (split, late, bad counts, missing terminator, odd readings).
//
// It runs on its own thread with plain POSIX sockets, so the test's thread may do
// anything meanwhile: run the Qt loop or the message layer's loop for a client form
// created in-process, or block reading the output of a client process.
//
//   TScriptedSensor sensor;                          // listening at once
//   sensor.Push({{0, "\xBB\x82\x01"}, {50, "\x01\x68\xFF"}});  // 1st query: 2 pieces
//   sensor.Push(SensorRecord({0x0168}));             // 2nd query: one whole record
//   sensor.SetFallback(SimulatorRecord(5));          // every later query
//   ... client connects to 127.0.0.1:sensor.PortText() and sends 0xBB 0x82 ...
//   RunUntil([&] { return sensor.Queries() == 2; });  // the test's own pumping wait
//
// A query is a request that ends in the byte 0x82, as the simulator frames them (the
// clients send exactly 0xBB 0x82). Each query, from whichever connection, takes the next
// scripted reply; once the script is used up, the fallback answers (none by default: the
// query stays unanswered). A reply is a list of pieces, each written DelayMs after the
// one before (the first: after the query); a piece with Close set closes the connection
// after its bytes. Pieces of several replies on one connection queue in order.
// Everything is thread-safe; counters and received bytes can be polled at any time.
//
// TRefusedPort: an ephemeral port bound on 127.0.0.1 but not listening, held for the
// object's lifetime, so that a connection to it is refused.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nuv::test {

struct TSensorPiece {
  int DelayMs = 0;
  std::string Bytes;
  bool Close = false;
};
using TSensorReply = std::vector<TSensorPiece>;

// A reply record: 0xBB 0x82, the count, each reading high byte first, 0xFF.
inline std::string SensorRecord(std::initializer_list<int> readings) {
  std::string r = "\xBB\x82";
  r += static_cast<char>(readings.size());
  for (const int v : readings) {
    r += static_cast<char>((v >> 8) & 0xFF);
    r += static_cast<char>(v & 0xFF);
  }
  r += '\xFF';
  return r;
}

// The simulator's record: readings 257, 510 and 256 + counter.
inline std::string SimulatorRecord(std::uint8_t counter) {
  return SensorRecord({0x0101, 0x01FE, 0x0100 + counter});
}

namespace sensor_detail {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; throws on failure.
inline int BindLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace sensor_detail

class TRefusedPort {
 public:
  TRefusedPort() : fd_(sensor_detail::BindLoopback(port_)) {}
  ~TRefusedPort() { ::close(fd_); }
  TRefusedPort(const TRefusedPort&) = delete;
  TRefusedPort& operator=(const TRefusedPort&) = delete;
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

class TScriptedSensor {
 public:
  TScriptedSensor() {
    listen_ = sensor_detail::BindLoopback(port_);
    if (::listen(listen_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(listen_);
      throw std::runtime_error("listen failed");
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~TScriptedSensor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (const TClient& c : clients_) ::close(c.fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TScriptedSensor(const TScriptedSensor&) = delete;
  TScriptedSensor& operator=(const TScriptedSensor&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // The reply to the next query that has no scripted reply yet.
  void Push(TSensorReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
  }
  // The same, as one piece sent at once.
  void Push(const std::string& bytes) { Push(TSensorReply{{0, bytes}}); }
  // The reply to every query once the script is used up.
  void SetFallback(TSensorReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(reply);
  }
  void SetFallback(const std::string& bytes) { SetFallback(TSensorReply{{0, bytes}}); }

  // Connections accepted so far, and of them still open (not closed by either end).
  int Connections() const { return Get(accepted_); }
  int OpenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(clients_.size());
  }
  int Queries() const { return Get(queries_); }
  // Every request received so far, 0x82 included, in order of arrival.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Closes every open connection (pending pieces are dropped).
  void DropClients() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drop_ = true;
    }
    Wake();
  }

 private:
  using TClock = std::chrono::steady_clock;
  struct TPending {
    TClock::time_point due;
    std::string bytes;
    bool close = false;
  };
  struct TClient {
    int fd = -1;
    std::string request;
    std::deque<TPending> out;
  };

  int Get(const int& v) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return v;
  }
  void Wake() {
    const char b = 'w';
    if (::write(wake_[1], &b, 1) < 0) {
      // A full pipe wakes the loop anyway.
    }
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (drop_) {
        for (const TClient& c : clients_) ::close(c.fd);
        clients_.clear();
        drop_ = false;
      }
      SendDue();
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const TClient& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      const int timeout = NextTimeout();
      lock.unlock();
      ::poll(fds.data(), fds.size(), timeout);
      lock.lock();
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) Accept();
      // The client list did not change since the poll set was made (only this thread
      // changes it), apart from the accept above, which appends.
      for (std::size_t i = fds.size(); i-- > 2;)
        if (fds[i].revents != 0) Read(i - 2);
    }
  }

  void Accept() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    clients_.push_back(TClient{fd, {}, {}});
  }

  void Read(std::size_t index) {
    TClient& c = clients_[index];
    char buf[512];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      ::close(c.fd);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      c.request += buf[i];
      if (buf[i] != '\x82') continue;
      requests_.push_back(c.request);
      c.request.clear();
      ++queries_;
      TSensorReply reply = fallback_;
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
      TClock::time_point at = TClock::now();
      if (!c.out.empty()) at = std::max(at, c.out.back().due);
      for (TSensorPiece& p : reply) {
        at += std::chrono::milliseconds(p.DelayMs);
        c.out.push_back(TPending{at, std::move(p.Bytes), p.Close});
      }
    }
  }

  void SendDue() {
    const TClock::time_point now = TClock::now();
    for (std::size_t i = clients_.size(); i-- > 0;) {
      TClient& c = clients_[i];
      bool closeIt = false;
      while (!c.out.empty() && c.out.front().due <= now && !closeIt) {
        const TPending p = std::move(c.out.front());
        c.out.pop_front();
        for (std::size_t off = 0; off < p.bytes.size();) {
          const ssize_t w = ::send(c.fd, p.bytes.data() + off, p.bytes.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        closeIt = p.close;
      }
      if (closeIt) {
        ::close(c.fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  // Milliseconds until the next piece is due; -1 when none waits.
  int NextTimeout() const {
    std::optional<TClock::time_point> next;
    for (const TClient& c : clients_)
      if (!c.out.empty() && (!next || c.out.front().due < *next)) next = c.out.front().due;
    if (!next) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - TClock::now()).count();
    return static_cast<int>(std::max<long long>(0, ms));
  }

  mutable std::mutex mutex_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  bool stop_ = false;
  bool drop_ = false;
  int accepted_ = 0;
  int queries_ = 0;
  std::deque<TSensorReply> script_;
  TSensorReply fallback_;
  std::vector<std::string> requests_;
  std::vector<TClient> clients_;
  std::thread thread_;
};

}  // namespace nuv::test
