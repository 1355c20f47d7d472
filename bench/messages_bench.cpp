// The message layer beside an asio io_context doing the same work: one record posted and
// dispatched on the same thread, and records posted from a second thread to a thread
// that dispatches them. Prints records per second, the ratio and allocations per record.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <nuv/platform/messages/Messages.h>

// ---- allocation counting ------------------------------------------------------------

namespace {
// Raised once by each replaced operator new, on whichever thread calls it, and never lowered by a
// delete. Readers take the difference of two loads, so allocations of a second thread between them
// count as well.
std::atomic<long> gAllocations{0};
}

// Not inlined: the compiler would otherwise pair the inlined new with free and warn.

[[gnu::noinline]] void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for a lack of memory and throw; asking
  // for one byte avoids that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation counts once.
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The replaced forms of new take their memory from malloc, so the matching deletes must give it
// back with free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace nuv;

// before must be read after the setup, and records must be the number handled since: 2048
// allocations over 4096 records give 0.5. TSummary looks up both figures by name, "allocs/rec" and
// the library's "items_per_second"; a run lacking either is left out of the summary.
void CountAllocations(benchmark::State& state, long before, std::int64_t records) {
  state.counters["allocs/rec"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(records);
  state.SetItemsProcessed(records);
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// ---- our side -----------------------------------------------------------------------

std::atomic<long> gDispatched{0};

LRESULT CountingProc(HWND, UINT msg, WPARAM, LPARAM) {
  // A separate load and store suffice because only one thread dispatches at a time; with two,
  // counts would be lost. The release store pairs with the acquire loads in Nuv_CrossThread.
  if (msg == WM_USER) gDispatched.store(gDispatched.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return 0;
}

HWND MakeWindow() {
  // The static's initialiser runs once even when threads race to it, so the class is registered a
  // single time however often the benchmarks call MakeWindow.
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandle();
    wc.lpszClassName = "NuvBench";
    return RegisterClass(&wc) != 0;
  }();
  if (!registered) return 0;
  return CreateWindowEx(0, "NuvBench", "", 0, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr);
}

void Nuv_SameThread(benchmark::State& state) {
  const HWND wnd = MakeWindow();
  MSG msg;
  // One record goes through before counting starts, so that first-use allocations stay out of the
  // figure; the loop then drains the queue.
  PostMessage(wnd, WM_USER, 0, 0);
  while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  const long before = gAllocations.load();
  for (auto _ : state) {
    PostMessage(wnd, WM_USER, 1, 2);
    PeekMessage(&msg, 0, 0, 0, PM_REMOVE);
    DispatchMessage(&msg);
  }
  CountAllocations(state, before, state.iterations());
  DestroyWindow(wnd);
}

// Records from this thread to a window owned by a thread that waits in GetMessage.
// At most kInFlight records are queued at a time; each iteration is a batch of kBatch
// records and ends when the last of them was dispatched.
constexpr long kBatch = 4096;
// With 1024 posted and none dispatched the poster spins; the first dispatch lets record 1025 go.
constexpr long kInFlight = 1024;

void Nuv_CrossThread(benchmark::State& state) {
  std::atomic<HWND> target{0};
  // Nuv_SameThread and earlier runs also raise this counter, while posted starts at 0. Without the
  // reset the two would not meet and the last wait in run would not end.
  gDispatched = 0;
  std::thread owner([&] {
    // The window is made on the thread that will pump it, since posted messages go to the queue of
    // the window's creator.
    target = MakeWindow();
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
    DestroyWindow(target);
  });
  while (target.load() == 0) std::this_thread::yield();
  const HWND wnd = target;
  long posted = 0;
  auto run = [&](long n) {
    for (long i = 0; i < n; ++i) {
      while (posted - gDispatched.load(std::memory_order_acquire) >= kInFlight) Pause();
      PostMessage(wnd, WM_USER, 1, 2);
      ++posted;
    }
    while (gDispatched.load(std::memory_order_acquire) != posted) Pause();
  };
  run(kBatch);  // the ring reaches its size here
  const long before = gAllocations.load();
  for (auto _ : state) run(kBatch);
  CountAllocations(state, before, state.iterations() * kBatch);
  // run has already waited for every record, so none is pending. WM_QUIT makes GetMessage return
  // 0, the owner destroys its own window, and join ends before the locals it refers to go away.
  PostThreadMessage(GetWindowThreadProcessId(wnd), WM_QUIT, 0, 0);
  owner.join();
}

// ---- asio ---------------------------------------------------------------------------

void Asio_SameThread(benchmark::State& state) {
  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);  // poll must not stop the context
  long handled = 0;
  boost::asio::post(ctx, [&] { ++handled; });
  ctx.poll();
  const long before = gAllocations.load();
  for (auto _ : state) {
    boost::asio::post(ctx, [&] { ++handled; });
    ctx.poll();
  }
  benchmark::DoNotOptimize(handled);
  CountAllocations(state, before, state.iterations());
}

void Asio_CrossThread(benchmark::State& state) {
  boost::asio::io_context ctx;
  // Keeps run() from returning while no handler is queued, at the start and between batches.
  auto work = boost::asio::make_work_guard(ctx);
  std::atomic<long> handled{0};
  std::thread runner([&] { ctx.run(); });
  long posted = 0;
  auto run = [&](long n) {
    for (long i = 0; i < n; ++i) {
      while (posted - handled.load(std::memory_order_acquire) >= kInFlight) Pause();
      boost::asio::post(ctx, [&] {
        handled.store(handled.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      });
      ++posted;
    }
    while (handled.load(std::memory_order_acquire) != posted) Pause();
  };
  run(kBatch);
  const long before = gAllocations.load();
  for (auto _ : state) run(kBatch);
  CountAllocations(state, before, state.iterations() * kBatch);
  // Without the guard run() returns once its work is done; join would otherwise wait forever.
  work.reset();
  runner.join();
}

BENCHMARK(Nuv_SameThread);
BENCHMARK(Asio_SameThread);
// Half of the work happens on another thread, so the rate is taken from elapsed time and not from
// this thread's processor time.
BENCHMARK(Nuv_CrossThread)->UseRealTime();
BENCHMARK(Asio_CrossThread)->UseRealTime();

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
      const auto allocs = r.counters.find("allocs/rec");
      if (rate == r.counters.end() || allocs == r.counters.end()) continue;
      // The bare function name is the key, without suffixes such as "/real_time", so that Finalize
      // can find it.
      TFigures& f = results_[r.run_name.function_name];
      // A later plain run replaces an earlier one, but none replaces a median.
      if (median || !f.median) f = {rate->second.value, allocs->second.value, median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"SameThread", "CrossThread"}) {
      const auto ours = results_.find(std::string("Nuv_") + kind);
      const auto theirs = results_.find(std::string("Asio_") + kind);
      // A pair with one side filtered out on the command line is not printed.
      if (ours == results_.end() || theirs == results_.end()) continue;
      std::printf("%-12s nuv %.3g rec/s (%.3g allocs/rec), asio %.3g rec/s (%.3g allocs/rec), ratio %.2f\n",
                  kind, ours->second.rate, ours->second.allocs, theirs->second.rate,
                  theirs->second.allocs, ours->second.rate / theirs->second.rate);
    }
  }

 private:
  struct TFigures {
    double rate = 0;
    double allocs = 0;
    bool median = false;
  };
  std::map<std::string, TFigures> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
