// Bulk transfer on loopback: 1 GiB from a TWSocket client, on the thread's message loop,
// with send blocks of 1460 and of 65536 bytes; beside it a plain non-blocking send loop of
// 64 KiB writes. Both senders have the same receiver on the same thread: the accepted
// connection read in plain 64 KiB recv calls until it has nothing more each turn (as an
// event-driven receiver reads; one recv a turn with --receiver=once), so that the figures
// compare the sending ways alone. Each measurement warms up with 64 MiB on its connection before
// the clock starts. The three take turns for --rounds=N rounds (5 by default), the order
// turning from round to round; printed: MB/s and the ratio to the plain loop of the same
// round, min/median/max over the rounds.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nuv/WSocket/TWSocket.h>
#include <nuv/platform/messages/Messages.h>
#include "bench_stats.h"

namespace {

using namespace nuv;

constexpr std::int64_t kTotal = std::int64_t{1} << 30;
constexpr std::int64_t kWarmUp = std::int64_t{64} << 20;
constexpr int kChunk = 64 * 1024;  // the plain loop's writes, and every read
// Bytes handed to Send each time the buffer has run empty; 1 MiB stays in the cache while
// it is copied into the blocks and sent from them.
constexpr int kRefill = 1 << 20;
bool gReadOnce = false;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The receiving end for both senders: a plain listening socket on 127.0.0.1, the
// accepted connection read one recv a turn, and the clock, which starts once the warm-up
// bytes have come.
class TReceiver {
 public:
  TReceiver() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 1);
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TReceiver() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }
  TReceiver(const TReceiver&) = delete;
  TReceiver& operator=(const TReceiver&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  void Accept() {
    fd_ = ::accept(listener_, nullptr, nullptr);
    SetNonBlocking(fd_);
  }
  // A turn's reading: until the connection has nothing more, or one recv with
  // --receiver=once; true when bytes came.
  bool Read() {
    if (gReadOnce) return ReadOnce();
    bool any = false;
    while (ReadOnce()) any = true;
    return any;
  }

 private:
  bool ReadOnce() {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n <= 0) return false;
    const bool warm = received_ >= kWarmUp;
    received_ += n;
    if (!warm && received_ >= kWarmUp) {
      start_ = std::chrono::steady_clock::now();
      counted_ = received_ - kWarmUp;
    }
    return true;
  }

 public:
  bool Done() const { return received_ >= kWarmUp + kTotal; }
  // MB/s over the bytes after the warm-up.
  double MBps() const {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return static_cast<double>(received_ - kWarmUp - counted_) / s / 1e6;
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::vector<char> buf_ = std::vector<char>(kChunk);
  std::int64_t received_ = 0;
  std::int64_t counted_ = 0;  // bytes of the read that ended the warm-up, past it
  std::chrono::steady_clock::time_point start_;
};

double TWSocketBulk(int bufSize) {
  TReceiver receiver;
  TWSocket sender(nullptr);
  sender.SetBufSize(bufSize);
  sender.SetAddr("127.0.0.1");
  sender.SetPort(std::to_string(receiver.Port()));
  const std::string block(kRefill, 'b');
  std::int64_t handed = 0;
  auto refill = [&] {
    if (handed >= kWarmUp + kTotal) return;
    const int n = static_cast<int>(std::min<std::int64_t>(kRefill, kWarmUp + kTotal - handed));
    handed += n;
    sender.Send(block.data(), n);
  };
  bool connected = false;
  sender.OnSessionConnected = [&](TObject*, WORD) { connected = true; };
  sender.OnDataSent = [&](TObject*, WORD) { refill(); };
  sender.Connect();
  MSG msg;
  while (!connected) {
    if (!PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      pollfd p{GetThreadEpollFd(), POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    DispatchMessage(&msg);
  }
  receiver.Accept();
  refill();
  // The sender's messages, then a turn's reading, waiting only when neither moved.
  while (!receiver.Done()) {
    bool progress = false;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessage(&msg);
      progress = true;
    }
    if (receiver.Read()) progress = true;
    if (!progress) {
      pollfd p[2] = {{GetThreadEpollFd(), POLLIN, 0}, {receiver.Fd(), POLLIN, 0}};
      poll(p, 2, 100);
    }
  }
  const double mbps = receiver.MBps();
  sender.Close();
  return mbps;
}

double PlainLoop() {
  TReceiver receiver;
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(receiver.Port()));
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  receiver.Accept();
  SetNonBlocking(c);
  std::vector<char> sbuf(kChunk, 'p');
  std::int64_t sent = 0;
  // One write and a turn's reading, waiting only when neither moved.
  while (!receiver.Done()) {
    bool progress = false;
    if (sent < kWarmUp + kTotal) {
      const auto want = static_cast<size_t>(std::min<std::int64_t>(kChunk, kWarmUp + kTotal - sent));
      const ssize_t n = ::send(c, sbuf.data(), want, 0);
      if (n > 0) {
        sent += n;
        progress = true;
      }
    }
    if (receiver.Read()) progress = true;
    if (!progress) {
      pollfd p[2] = {{c, static_cast<short>(sent < kWarmUp + kTotal ? POLLOUT : 0), 0},
                     {receiver.Fd(), POLLIN, 0}};
      poll(p, 2, 100);
    }
  }
  const double mbps = receiver.MBps();
  ::close(c);
  return mbps;
}

struct TWay {
  const char* name;
  std::function<double()> run;
  std::vector<double> mbps, ratio;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0) {
      rounds = std::atoi(argv[i] + 9);
    } else if (std::strcmp(argv[i], "--receiver=once") == 0 ||
               std::strcmp(argv[i], "--receiver=drain") == 0) {
      gReadOnce = std::strcmp(argv[i], "--receiver=once") == 0;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--receiver=drain|once]\n", argv[0]);
      return 2;
    }
  }
  std::vector<TWay> ways = {{"plain", PlainLoop, {}, {}},
                            {"TWSocket BufSize 1460", [] { return TWSocketBulk(1460); }, {}, {}},
                            {"TWSocket BufSize 65536", [] { return TWSocketBulk(65536); }, {}, {}}};
  const std::size_t n = ways.size();
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> got(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t w = (k + static_cast<std::size_t>(r)) % n;
      got[w] = ways[w].run();
      std::fprintf(stderr, "round %d: %s %.1f MB/s\n", r + 1, ways[w].name, got[w]);
    }
    for (std::size_t w = 0; w < n; ++w) {
      ways[w].mbps.push_back(got[w]);
      ways[w].ratio.push_back(got[w] / got[0]);
    }
  }
  std::printf("1 GiB on loopback after 64 MiB of warm-up, one thread, the same plain receiver "
              "(64 KiB reads, %s), min/median/max of %d rounds:\n",
              gReadOnce ? "one a turn" : "until nothing is left", rounds);
  for (const TWay& w : ways) {
    const auto m = bench::Spread(w.mbps);
    const auto q = bench::Spread(w.ratio);
    std::printf("  %-22s %7.0f / %7.0f / %7.0f MB/s   ratio to plain %.2f / %.2f / %.2f\n", w.name,
                m.min, m.median, m.max, q.min, q.median, q.max);
  }
  return 0;
}
