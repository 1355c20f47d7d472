// Memory of idle connected sockets: the growth of the resident set while up to 10,000
// connected TWSocket pairs (a client and the socket that adopted its accepted end) are
// made, divided by the number of pairs and of sockets. The count is lowered to what the
// descriptor limit allows. Kernel socket buffers are not in the resident set.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <nuv/WSocket/TWSocket.h>
#include <nuv/platform/messages/Messages.h>
#include "socket_bench_util.h"

namespace {

using namespace nuv;
using nuv::bench::Pump;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int PairsThatFit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  const long fit = (static_cast<long>(r.rlim_cur) - 64) / 2;
  return static_cast<int>(std::min<long>(10000, fit));
}

void BM_IdleConnectedPairs(benchmark::State& state) {
  const int pairs = PairsThatFit();
  for (auto _ : state) {
    TWSocket listener(nullptr);
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    listener.SetListenBacklog(1024);
    std::vector<std::unique_ptr<TWSocket>> accepted;
    std::vector<std::unique_ptr<TWSocket>> clients;
    accepted.reserve(static_cast<std::size_t>(pairs));
    clients.reserve(static_cast<std::size_t>(pairs));
    listener.OnSessionAvailable = [&](TObject*, WORD) {
      auto s = std::make_unique<TWSocket>(nullptr);
      s->Dup(listener.Accept());
      accepted.push_back(std::move(s));
    };
    listener.Listen();
    const std::string port = listener.GetXPort();
    int connected = 0;
    const long before = ResidentBytes();
    for (int i = 0; i < pairs; ++i) {
      auto c = std::make_unique<TWSocket>(nullptr);
      c->SetAddr("127.0.0.1");
      c->SetPort(port);
      c->OnSessionConnected = [&](TObject*, WORD e) { connected += e == 0 ? 1 : 0; };
      c->Connect();
      clients.push_back(std::move(c));
      if (i % 256 == 255) Pump([&] { return connected > i - 128; });
    }
    Pump([&] {
      return connected == pairs && static_cast<int>(accepted.size()) == pairs;
    });
    const long growth = ResidentBytes() - before;
    state.counters["pairs"] = pairs;
    state.counters["bytes/pair"] = static_cast<double>(growth) / pairs;
    state.counters["bytes/socket"] = static_cast<double>(growth) / (2.0 * pairs);
    std::printf("%d connected pairs: RSS +%ld bytes, %.0f bytes per pair, %.0f per socket\n",
                pairs, growth, static_cast<double>(growth) / pairs,
                static_cast<double>(growth) / (2.0 * pairs));
  }
}

BENCHMARK(BM_IdleConnectedPairs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
