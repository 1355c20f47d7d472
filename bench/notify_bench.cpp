// Notification cost: one loopback TCP connection carrying 1-byte ping-pong, driven by our
// WSAAsyncSelect notifications through the message loop, beside a plain epoll loop doing
// the same. Both ends on one thread, and the echo end on a second thread. Prints round
// trips per second for both and the ratio.
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_flags.h"
#include <nuv/WSocket/WSocket.h>
#include <nuv/platform/messages/Messages.h>

namespace {

using namespace nuv;

constexpr UINT kMsgNotify = WM_USER + 7;

// ---- a connected loopback pair --------------------------------------------------------

struct TPair {
  SOCKET ping = INVALID_SOCKET;
  SOCKET echo = INVALID_SOCKET;
};

void NoDelay(SOCKET s) {
  int on = 1;
  WSocket_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on);
}

TPair Connect() {
  SOCKADDR_IN addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = WSocket_inet_addr("127.0.0.1");
  const SOCKET l = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  WSocket_bind(l, reinterpret_cast<SOCKADDR*>(&addr), sizeof addr);
  WSocket_listen(l, 1);
  int len = sizeof addr;
  WSocket_getsockname(l, reinterpret_cast<SOCKADDR*>(&addr), &len);
  TPair p;
  p.ping = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  WSocket_connect(p.ping, reinterpret_cast<SOCKADDR*>(&addr), sizeof addr);
  p.echo = WSocket_accept(l, nullptr, nullptr);
  WSocket_closesocket(l);
  NoDelay(p.ping);
  NoDelay(p.echo);
  return p;
}

void Close(const TPair& p) {
  WSocket_closesocket(p.ping);
  WSocket_closesocket(p.echo);
}

// One round trip per iteration.
template <class Trip>
void PingPong(benchmark::State& state, Trip trip) {
  for (auto _ : state) trip();
  state.SetItemsProcessed(state.iterations());
}

// ---- ours: notifications through the message loop -------------------------------------

// The window procedure plays both roles: the echo end sends back what it reads, the ping
// end counts the round trip.
struct TNuvSide {
  SOCKET ping = INVALID_SOCKET;
  SOCKET echo = INVALID_SOCKET;
  long trips = 0;
};
thread_local TNuvSide* tSide = nullptr;

LRESULT NotifyProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != kMsgNotify || tSide == nullptr) return DefWindowProc(wnd, msg, wParam, lParam);
  if ((WSAGetSelectEvent(lParam) & FD_READ) == 0) return 0;
  const auto s = static_cast<SOCKET>(wParam);
  char buf[16];
  const int n = WSocket_recv(s, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  if (s == tSide->echo) {
    WSocket_send(s, buf, n, 0);
  } else if (s == tSide->ping) {
    ++tSide->trips;
  }
  return 0;
}

HWND MakeWindow() {
  static const bool registered = [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = NotifyProc;
    wc.hInstance = GetModuleHandle();
    wc.lpszClassName = "NuvNotifyBench";
    return RegisterClass(&wc) != 0;
  }();
  if (!registered) return 0;
  return CreateWindowEx(0, "NuvNotifyBench", "", 0, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr);
}

// Dispatches until the ping end has counted one more round trip.
void PumpUntil(long trips) {
  MSG msg;
  while (tSide->trips < trips && GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
}

void Drain() {
  MSG msg;
  for (int i = 0; i < 100; ++i) {
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    Sleep(1);
  }
}

void Nuv_SameThread(benchmark::State& state) {
  const TPair p = Connect();
  TNuvSide side{p.ping, p.echo, 0};
  tSide = &side;
  const HWND wnd = MakeWindow();
  WSocket_WSAAsyncSelect(p.ping, wnd, kMsgNotify, FD_READ | FD_WRITE | FD_CLOSE);
  WSocket_WSAAsyncSelect(p.echo, wnd, kMsgNotify, FD_READ | FD_WRITE | FD_CLOSE);
  Drain();
  PingPong(state, [&] {
    WSocket_send(p.ping, "x", 1, 0);
    PumpUntil(side.trips + 1);
  });
  Close(p);
  DestroyWindow(wnd);
  tSide = nullptr;
}

void Nuv_TwoThreads(benchmark::State& state) {
  const TPair p = Connect();
  std::atomic<HWND> echoWnd{0};
  std::thread echo([&] {
    TNuvSide side{INVALID_SOCKET, p.echo, 0};
    tSide = &side;
    echoWnd = MakeWindow();
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
    DestroyWindow(echoWnd);
  });
  while (echoWnd.load() == 0) std::this_thread::yield();
  WSocket_WSAAsyncSelect(p.echo, echoWnd, kMsgNotify, FD_READ | FD_WRITE | FD_CLOSE);
  TNuvSide side{p.ping, INVALID_SOCKET, 0};
  tSide = &side;
  const HWND wnd = MakeWindow();
  WSocket_WSAAsyncSelect(p.ping, wnd, kMsgNotify, FD_READ | FD_WRITE | FD_CLOSE);
  Drain();
  PingPong(state, [&] {
    WSocket_send(p.ping, "x", 1, 0);
    PumpUntil(side.trips + 1);
  });
  WSocket_WSAAsyncSelect(p.echo, echoWnd, 0, 0);
  PostThreadMessage(GetWindowThreadProcessId(echoWnd), WM_QUIT, 0, 0);
  echo.join();
  Close(p);
  DestroyWindow(wnd);
  tSide = nullptr;
}

// ---- plain epoll ------------------------------------------------------------------------

// One epoll loop for the given ends; the echo end answers, the ping end ends the wait.
class TEpollLoop {
 public:
  TEpollLoop(int ping, int echo) : ping_(ping), echo_(echo), ep_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int fd : {ping, echo}) {
      if (fd < 0) continue;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  ~TEpollLoop() { ::close(ep_); }

  // Runs until the ping end read its answer, or until stop is set (echo thread).
  void Run(const std::atomic<bool>* stop = nullptr) {
    epoll_event events[4];
    for (;;) {
      const int n = epoll_wait(ep_, events, 4, stop != nullptr ? 10 : -1);
      for (int i = 0; i < n; ++i) {
        char buf[16];
        const int fd = events[i].data.fd;
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) continue;
        if (fd == echo_) {
          ::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
        } else if (fd == ping_) {
          return;
        }
      }
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
    }
  }

 private:
  int ping_;
  int echo_;
  int ep_;
};

void Epoll_SameThread(benchmark::State& state) {
  const TPair p = Connect();
  const int ping = winsock::NativeFd(p.ping);
  TEpollLoop loop(ping, winsock::NativeFd(p.echo));
  PingPong(state, [&] {
    ::send(ping, "x", 1, MSG_NOSIGNAL);
    loop.Run();
  });
  Close(p);
}

void Epoll_TwoThreads(benchmark::State& state) {
  const TPair p = Connect();
  const int ping = winsock::NativeFd(p.ping);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    TEpollLoop loop(-1, winsock::NativeFd(p.echo));
    loop.Run(&stop);
  });
  TEpollLoop loop(ping, -1);
  PingPong(state, [&] {
    ::send(ping, "x", 1, MSG_NOSIGNAL);
    loop.Run();
  });
  stop = true;
  echo.join();
  Close(p);
}

BENCHMARK(Nuv_SameThread)->UseRealTime();
BENCHMARK(Epoll_SameThread)->UseRealTime();
BENCHMARK(Nuv_TwoThreads)->UseRealTime();
BENCHMARK(Epoll_TwoThreads)->UseRealTime();

// Prints the runs as usual, then each pair side by side.
class TSummary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the runs.
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const auto rate = r.counters.find("items_per_second");
      if (rate == r.counters.end()) continue;
      TFigure& f = results_[r.run_name.function_name];
      if (median || !f.median) f = {rate->second.value, median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"SameThread", "TwoThreads"}) {
      const auto ours = results_.find(std::string("Nuv_") + kind);
      const auto theirs = results_.find(std::string("Epoll_") + kind);
      if (ours == results_.end() || theirs == results_.end()) continue;
      std::printf("%-11s nuv %.0f round trips/s, epoll %.0f round trips/s, ratio %.2f\n", kind,
                  ours->second.rate, theirs->second.rate, ours->second.rate / theirs->second.rate);
    }
  }

 private:
  struct TFigure {
    double rate = 0;
    bool median = false;
  };
  std::map<std::string, TFigure> results_;
};

}  // namespace

int main(int argc, char** argv) {
  // Round trips on a shared machine drift with its load: by default the runs of both
  // loops are interleaved and their medians compared.
  if (!nuv::bench::InitializeWithDefaults(
          argc, argv,
          {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
           "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.3"}))
    return 1;
  WinsockAddUser();  // holds the library like a socket object would
  TSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  WinsockReleaseUser();
  return 0;
}
