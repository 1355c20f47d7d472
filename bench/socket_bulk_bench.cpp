// Bulk transfer on loopback: 1 GiB from a TWSocket client to a TWSocket that adopted the
// accepted connection, both on one thread's message loop, with send blocks of 1460 and of
// 65536 bytes; beside it a plain non-blocking send/recv loop of 64 KiB writes on one
// thread. Prints MB/s of each and the ratios to the plain loop.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nuv/WSocket/TWSocket.h>
#include <nuv/platform/messages/Messages.h>
#include "socket_bench_util.h"

namespace {

using namespace nuv;
using nuv::bench::Pump;

constexpr std::int64_t kTotal = std::int64_t{1} << 30;
constexpr int kChunk = 64 * 1024;  // the plain loop's writes, and every read
// Bytes handed to Send each time the buffer has run empty; 1 MiB stays in the cache while
// it is copied into the blocks and sent from them.
constexpr int kRefill = 1 << 20;

std::map<std::string, double> gMBps;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_TWSocketBulk(benchmark::State& state) {
  const int bufSize = static_cast<int>(state.range(0));
  double mbps = 0;
  for (auto _ : state) {
    TWSocket listener(nullptr);
    std::unique_ptr<TWSocket> receiver;
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    std::int64_t received = 0;
    std::vector<char> rbuf(kChunk);
    listener.OnSessionAvailable = [&](TObject*, WORD) {
      receiver = std::make_unique<TWSocket>(nullptr);
      TWSocket* r = receiver.get();
      r->OnDataAvailable = [&received, &rbuf, r](TObject*, WORD) {
        int n;
        while ((n = r->Receive(rbuf.data(), kChunk)) > 0) received += n;
      };
      r->Dup(listener.Accept());
    };
    listener.Listen();

    TWSocket sender(nullptr);
    sender.SetBufSize(bufSize);
    sender.SetAddr("127.0.0.1");
    sender.SetPort(listener.GetXPort());
    const std::string block(kRefill, 'b');
    std::int64_t handed = 0;
    auto refill = [&] {
      if (handed >= kTotal) return;
      const int n = static_cast<int>(std::min<std::int64_t>(kRefill, kTotal - handed));
      handed += n;
      sender.Send(block.data(), n);
    };
    bool connected = false;
    sender.OnSessionConnected = [&](TObject*, WORD) { connected = true; };
    sender.Connect();
    Pump([&] { return connected && receiver != nullptr; });

    const auto start = std::chrono::steady_clock::now();
    sender.OnDataSent = [&](TObject*, WORD) { refill(); };
    refill();
    Pump([&] { return received >= kTotal; });
    const double s = Seconds(start);
    mbps = static_cast<double>(kTotal) / s / 1e6;
    state.SetIterationTime(s);
    sender.Close();
  }
  state.counters["MB/s"] = mbps;
  state.SetBytesProcessed(kTotal * state.iterations());
  gMBps["TWSocket BufSize " + std::to_string(bufSize)] = mbps;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void BM_PlainLoop(benchmark::State& state) {
  double mbps = 0;
  for (auto _ : state) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(l, 1);
    socklen_t len = sizeof(a);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const int r = ::accept(l, nullptr, nullptr);
    SetNonBlocking(c);
    SetNonBlocking(r);
    std::vector<char> sbuf(kChunk, 'p');
    std::vector<char> rbuf(kChunk);
    std::int64_t sent = 0;
    std::int64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    // One write and one read a turn, waiting only when neither moved.
    while (received < kTotal) {
      bool progress = false;
      if (sent < kTotal) {
        const auto want = static_cast<size_t>(std::min<std::int64_t>(kChunk, kTotal - sent));
        const ssize_t n = ::send(c, sbuf.data(), want, 0);
        if (n > 0) {
          sent += n;
          progress = true;
        }
      }
      const ssize_t n = ::recv(r, rbuf.data(), rbuf.size(), 0);
      if (n > 0) {
        received += n;
        progress = true;
      }
      if (!progress) {
        pollfd p[2] = {{c, static_cast<short>(sent < kTotal ? POLLOUT : 0), 0}, {r, POLLIN, 0}};
        poll(p, 2, 100);
      }
    }
    const double s = Seconds(start);
    mbps = static_cast<double>(kTotal) / s / 1e6;
    state.SetIterationTime(s);
    ::close(c);
    ::close(r);
    ::close(l);
  }
  state.counters["MB/s"] = mbps;
  state.SetBytesProcessed(kTotal * state.iterations());
  gMBps["plain"] = mbps;
}

BENCHMARK(BM_PlainLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TWSocketBulk)
    ->ArgName("BufSize")
    ->Arg(1460)
    ->Arg(65536)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto plain = gMBps.find("plain");
  if (plain == gMBps.end()) return 0;
  std::printf("\n1 GiB on loopback, one thread each, 64 KiB reads:\n");
  for (const auto& [name, mbps] : gMBps)
    std::printf("  %-22s %9.1f MB/s   ratio to plain %.2f\n", name.c_str(), mbps, mbps / plain->second);
  return 0;
}
