#include <nuv/platform/messages/Messages.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {
namespace {

// What a test window saw; the window's pointer slot points at it.
struct Recorder {
  std::vector<MSG> calls;
  LRESULT result = 0;
};

LRESULT RecordProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* r = reinterpret_cast<Recorder*>(GetWindowLongPtr(wnd, 0));
  if (r == nullptr) return 0;
  r->calls.push_back(MSG{wnd, msg, wParam, lParam, 0});
  return r->result;
}

constexpr const char* kClass = "NuvMessagesTest";

void RegisterTestClass() {
  WNDCLASS wc;
  wc.lpfnWndProc = RecordProc;
  wc.hInstance = GetModuleHandle();
  wc.lpszClassName = kClass;
  WNDCLASS existing;
  if (!GetClassInfo(GetModuleHandle(), kClass, &existing)) {
    ASSERT_NE(RegisterClass(&wc), 0);
  }
}

HWND MakeWindow(Recorder* r) {
  const HWND wnd = CreateWindowEx(0, kClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr);
  if (wnd != 0) SetWindowLongPtr(wnd, 0, reinterpret_cast<LONG_PTR>(r));
  return wnd;
}

// Records as (window, number, wParam), for comparing queues in order.
struct Rec {
  HWND wnd;
  UINT msg;
  WPARAM wParam;
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> Drain(HWND wnd = 0, UINT min = 0, UINT max = 0) {
  std::vector<Rec> out;
  MSG m;
  while (PeekMessage(&m, wnd, min, max, PM_REMOVE)) out.push_back({m.hwnd, m.message, m.wParam});
  return out;
}

// Waits for cond with a bounded timeout.
template <class F>
bool WaitFor(F cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestClass();
    a = MakeWindow(&ra);
    b = MakeWindow(&rb);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    Drain();
  }
  void TearDown() override {
    DestroyWindow(a);
    DestroyWindow(b);
    Drain();
  }

  Recorder ra, rb;
  HWND a = 0, b = 0;
};

TEST_F(MessagesTest, PostedRecordsComeInOrderAndPeekCanLeaveThem) {
  PostMessage(a, WM_USER + 1, 1, 10);
  PostMessage(b, WM_USER + 2, 2, 20);
  PostThreadMessage(GetCurrentThreadId(), WM_APP, 3, 30);
  EXPECT_EQ(PendingMessageCount(), 3);

  MSG m;
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.hwnd, a);
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.hwnd, a);
  EXPECT_EQ(m.lParam, 10);
  EXPECT_EQ(Drain(), (std::vector<Rec>{{a, WM_USER + 1, 1}, {b, WM_USER + 2, 2}, {0, WM_APP, 3}}));
  EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(MessagesTest, FiltersTakeMatchingRecordsAndKeepTheRestInOrder) {
  struct Case {
    const char* name;
    bool byWindowB;
    UINT min, max;
    std::vector<Rec> taken;
  };
  const std::vector<Case> cases = {
      {"window", true, 0, 0, {{b, WM_USER + 2, 2}, {b, WM_USER + 4, 4}, {0, WM_QUIT, 6}}},
      {"range", false, WM_USER + 2, WM_USER + 3,
       {{b, WM_USER + 2, 2}, {a, WM_USER + 3, 3}, {0, WM_QUIT, 6}}},
      {"window and range", true, WM_USER + 3, WM_USER + 4, {{b, WM_USER + 4, 4}, {0, WM_QUIT, 6}}},
      {"thread record only by number", false, WM_APP, WM_APP, {{0, WM_APP, 5}, {0, WM_QUIT, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Rec> all = {{a, WM_USER + 1, 1}, {b, WM_USER + 2, 2}, {a, WM_USER + 3, 3},
                                  {b, WM_USER + 4, 4}, {0, WM_APP, 5},     {0, WM_QUIT, 6}};
    for (const Rec& r : all) ASSERT_TRUE(PostMessage(r.wnd, r.msg, r.wParam, 0));
    const HWND wnd = c.byWindowB ? b : 0;
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, wnd, c.min, c.max, PM_NOREMOVE));
    EXPECT_EQ((Rec{m.hwnd, m.message, m.wParam}), c.taken.front());
    EXPECT_EQ(Drain(wnd, c.min, c.max), c.taken);
    std::vector<Rec> rest;
    for (const Rec& r : all)
      if (std::find(c.taken.begin(), c.taken.end(), r) == c.taken.end()) rest.push_back(r);
    EXPECT_EQ(Drain(), rest);
  }
}

TEST_F(MessagesTest, GetMessageReturnsZeroForQuitInItsPlace) {
  PostMessage(a, WM_USER, 1, 0);
  PostQuitMessage(7);
  PostMessage(a, WM_USER, 2, 0);
  MSG m;
  EXPECT_NE(GetMessage(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_EQ(GetMessage(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.hwnd, 0u);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_NE(GetMessage(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.wParam, 2u);
}

TEST_F(MessagesTest, RemoveQueuedMessagesByWindowAndNumber) {
  for (WPARAM i = 0; i < 3; ++i) {
    PostMessage(a, WM_USER, i, 0);
    PostMessage(a, WM_USER + 1, i, 0);
    PostMessage(b, WM_USER, i, 0);
  }
  EXPECT_EQ(RemoveQueuedMessages(a, WM_USER, WM_USER), 3);
  EXPECT_EQ(RemoveQueuedMessages(a, WM_USER, WM_USER), 0);
  EXPECT_EQ(PendingMessageCount(), 6);
  EXPECT_EQ(Drain(), (std::vector<Rec>{{a, WM_USER + 1, 0}, {b, WM_USER, 0}, {a, WM_USER + 1, 1},
                                       {b, WM_USER, 1}, {a, WM_USER + 1, 2}, {b, WM_USER, 2}}));
}

// A purge looks at a count of the queued records by (window, number) before it walks the
// ring: after records have left in each way a record leaves (from the head, from the middle
// by a filter, by a purge of a range), every purge still finds exactly what is left.
TEST_F(MessagesTest, PurgesFindEveryRecordLeftAfterOthersLeftInEachWay) {
  constexpr UINT kNumbers = 1500;  // 3,000 pairs: many share a count
  std::map<std::pair<HWND, UINT>, int> queued;
  for (int round = 0; round < 2; ++round) {
    for (UINT n = 0; n < kNumbers; ++n) {
      for (HWND w : {a, b}) {
        ASSERT_TRUE(PostMessage(w, WM_USER + n, round, 0));
        ++queued[{w, WM_USER + n}];
      }
    }
  }
  MSG m;
  for (UINT n = 1; n < kNumbers; n += 4) {
    ASSERT_TRUE(PeekMessage(&m, b, WM_USER + n, WM_USER + n, PM_REMOVE));
    --queued[{b, WM_USER + n}];
  }
  for (UINT n = 2; n + 1 < kNumbers; n += 4) {
    EXPECT_EQ(RemoveQueuedMessages(a, WM_USER + n, WM_USER + n + 1), 4);
    queued[{a, WM_USER + n}] = queued[{a, WM_USER + n + 1}] = 0;
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    --queued[{m.hwnd, m.message}];
  }
  for (const auto& [pair, count] : queued) {
    SCOPED_TRACE(testing::Message() << "number " << pair.second << (pair.first == a ? " a" : " b"));
    EXPECT_EQ(RemoveQueuedMessages(pair.first, pair.second, pair.second), count);
  }
  EXPECT_EQ(PendingMessageCount(), 0);
}

TEST_F(MessagesTest, TombstonesSurviveGrowthOfTheRing) {
  // Far more records than the ring starts with, every other one removed from the middle.
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) PostMessage(i % 2 ? a : b, WM_USER, static_cast<WPARAM>(i), 0);
  EXPECT_EQ(RemoveQueuedMessages(b, 0, 0), kCount / 2);
  for (int i = kCount; i < 2 * kCount; ++i) PostMessage(a, WM_USER, static_cast<WPARAM>(i), 0);
  const std::vector<Rec> got = Drain();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount / 2 + kCount));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].wParam, got[i].wParam);
}

TEST_F(MessagesTest, DestroyedWindowIsInvalidAndItsRecordsNeverArrive) {
  PostMessage(a, WM_USER, 1, 0);
  PostMessage(b, WM_USER, 2, 0);
  MSG stale;
  ASSERT_TRUE(PeekMessage(&stale, a, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(DestroyWindow(a));
  ASSERT_EQ(ra.calls.size(), 1u);
  EXPECT_EQ(ra.calls[0].message, WM_DESTROY);

  EXPECT_FALSE(IsWindow(a));
  EXPECT_EQ(GetWindowThreadProcessId(a), 0u);
  EXPECT_FALSE(PostMessage(a, WM_USER, 3, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(a));
  DispatchMessage(&stale);
  EXPECT_EQ(ra.calls.size(), 1u);

  // The slot comes back for a new window under another handle.
  Recorder rc;
  const HWND c = MakeWindow(&rc);
  EXPECT_NE(c, a);
  EXPECT_FALSE(PostMessage(a, WM_USER, 4, 0));
  EXPECT_EQ(Drain(), (std::vector<Rec>{{b, WM_USER, 2}}));
  DestroyWindow(c);
}

TEST_F(MessagesTest, DestroyWindowKillsItsTimers) {
  ASSERT_NE(SetTimer(a, 1, 10, nullptr), 0u);
  DestroyWindow(a);
  Sleep(20);
  EXPECT_EQ(PendingMessageCount(), 0);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(MessagesTest, KillingTheLastTimerLeavesTheEpollDescriptorQuiet) {
  // A loop that watches the descriptor must not spin on a timer that is gone, whether it
  // was only armed or had already fired.
  for (const int waitMs : {0, 30}) {
    SCOPED_TRACE(waitMs);
    ASSERT_NE(SetTimer(a, 1, 10, nullptr), 0u);
    Sleep(static_cast<DWORD>(waitMs));
    ASSERT_TRUE(KillTimer(a, 1));
    pollfd p{GetThreadEpollFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 40), 0);
  }
}

TEST_F(MessagesTest, SendMessageCallsTheProcedureOnTheOwnerThreadOnly) {
  ra.result = 42;
  EXPECT_EQ(SendMessage(a, WM_USER + 9, 5, 6), 42);
  ASSERT_EQ(ra.calls.size(), 1u);
  EXPECT_EQ(ra.calls[0].wParam, 5u);
  EXPECT_EQ(PendingMessageCount(), 0);

  LRESULT other = -1;
  DWORD error = 0;
  std::thread([&] {
    other = SendMessage(a, WM_USER + 9, 0, 0);
    error = GetLastError();
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(error, ERROR_WRONG_THREAD);
  EXPECT_EQ(ra.calls.size(), 1u);
}

TEST_F(MessagesTest, DispatchCallsTheWindowProcedure) {
  rb.result = 3;
  PostMessage(b, WM_USER + 5, 8, 9);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessage(&m), 3);
  ASSERT_EQ(rb.calls.size(), 1u);
  EXPECT_EQ(rb.calls[0].lParam, 9);
  EXPECT_TRUE(ra.calls.empty());
}

TEST_F(MessagesTest, WindowSlotHoldsIndexZeroOnly) {
  EXPECT_EQ(SetWindowLongPtr(a, 0, 77), reinterpret_cast<LONG_PTR>(&ra));
  EXPECT_EQ(GetWindowLongPtr(a, 0), 77);
  EXPECT_EQ(GetWindowLongPtr(a, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetWindowLongPtr(0, 0, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetWindowLongPtr(a, 0, reinterpret_cast<LONG_PTR>(&ra));
}

// ---- timers -------------------------------------------------------------------------

std::atomic<int> gTimerProcCalls{0};
void CountingTimerProc(HWND, UINT msg, UINT_PTR, DWORD) {
  if (msg == WM_TIMER) ++gTimerProcCalls;
}

TEST_F(MessagesTest, TimerRepeatsUntilKilledAndNeverPilesUp) {
  ASSERT_EQ(SetTimer(a, 5, 10, nullptr), 5u);
  MSG m;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(GetMessage(&m, 0, 0, 0), 0);
    EXPECT_EQ((Rec{m.hwnd, m.message, m.wParam}), (Rec{a, WM_TIMER, 5}));
  }
  // Late by several intervals: still one record.
  Sleep(50);
  EXPECT_EQ(PendingMessageCount(), 1);
  EXPECT_EQ(Drain(), (std::vector<Rec>{{a, WM_TIMER, 5}}));

  // Records come first; a timer only when nothing else matches.
  Sleep(15);
  PostMessage(b, WM_USER, 1, 0);
  EXPECT_EQ(Drain(), (std::vector<Rec>{{b, WM_USER, 1}, {a, WM_TIMER, 5}}));

  EXPECT_TRUE(KillTimer(a, 5));
  EXPECT_FALSE(KillTimer(a, 5));
  Sleep(30);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(MessagesTest, TimerProcIsCalledByDispatch) {
  gTimerProcCalls = 0;
  ASSERT_NE(SetTimer(a, 1, 10, CountingTimerProc), 0u);
  const UINT_PTR threadTimer = SetTimer(0, 0, 10, CountingTimerProc);
  ASSERT_NE(threadTimer, 0u);
  MSG m;
  while (gTimerProcCalls < 4 && GetMessage(&m, 0, 0, 0)) DispatchMessage(&m);
  EXPECT_TRUE(ra.calls.empty());  // the window procedure saw none of them
  KillTimer(a, 1);
  KillTimer(0, threadTimer);

  // A posted WM_TIMER naming a proc that is no timer's proc does not call it.
  gTimerProcCalls = 0;
  PostMessage(a, WM_TIMER, 99, reinterpret_cast<LPARAM>(CountingTimerProc));
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
  DispatchMessage(&m);
  EXPECT_EQ(gTimerProcCalls, 0);
}

TEST_F(MessagesTest, FilteredGetMessageWaitsPastADueTimer) {
  // A due timer the filter excludes must neither be returned nor make the wait spin.
  ASSERT_NE(SetTimer(a, 1, 10, nullptr), 0u);
  Sleep(15);
  std::thread poster([w = b] {
    Sleep(40);
    PostMessage(w, WM_USER + 1, 1, 0);
  });
  auto cpuMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };
  const double cpuBefore = cpuMs();
  MSG m;
  EXPECT_NE(GetMessage(&m, 0, WM_USER, WM_USER + 10), 0);
  EXPECT_EQ(m.hwnd, b);
  EXPECT_LT(cpuMs() - cpuBefore, 20.0);  // blocked, did not spin for the 40 ms
  poster.join();
  KillTimer(a, 1);
}

// ---- threads ------------------------------------------------------------------------

TEST(MessagesThreads, CrossThreadPostWakesGetMessage) {
  RegisterTestClass();
  std::atomic<HWND> target{0};
  std::atomic<int> received{0};
  std::thread owner([&] {
    Recorder r;
    target = MakeWindow(&r);
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
      if (m.message == WM_USER) ++received;
    }
    DestroyWindow(target);
  });
  ASSERT_TRUE(WaitFor([&] { return target.load() != 0; }));
  // One at a time, so the owner blocks between posts and each must wake it.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(PostMessage(target, WM_USER, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return received == i; }));
  }
  PostThreadMessage(GetWindowThreadProcessId(target), WM_QUIT, 0, 0);
  owner.join();
}

TEST(MessagesThreads, ManyPostersCountsAddUpInPerPosterOrder) {
  RegisterTestClass();
  constexpr int kPosters = 4;
  constexpr int kEach = 20000;
  std::atomic<HWND> target{0};
  std::vector<int> count(kPosters, 0);
  bool ordered = true;
  std::thread owner([&] {
    Recorder r;
    target = MakeWindow(&r);
    std::vector<WPARAM> last(kPosters, 0);
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
      const auto poster = static_cast<size_t>(m.lParam);
      if (m.wParam <= last[poster]) ordered = false;
      last[poster] = m.wParam;
      ++count[poster];
    }
    DestroyWindow(target);
  });
  ASSERT_TRUE(WaitFor([&] { return target.load() != 0; }));
  std::vector<std::thread> posters;
  std::atomic<int> failed{0};
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (WPARAM i = 1; i <= kEach; ++i)
        if (!PostMessage(target, WM_USER, i, p)) ++failed;
    });
  }
  for (auto& t : posters) t.join();
  PostThreadMessage(GetWindowThreadProcessId(target), WM_QUIT, 0, 0);
  owner.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(ordered);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(count[p], kEach);
}

TEST(MessagesThreads, EndedThreadTakesItsQueueAndWindowsAlong) {
  RegisterTestClass();
  HWND wnd = 0;
  DWORD id = 0;
  std::thread([&] {
    id = GetCurrentThreadId();
    wnd = MakeWindow(nullptr);
    PostMessage(wnd, WM_USER, 0, 0);
  }).join();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_FALSE(IsWindow(wnd));
  EXPECT_FALSE(PostMessage(wnd, WM_USER, 0, 0));
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  // The class counts no window any more.
  EXPECT_TRUE(UnregisterClass(kClass, GetModuleHandle()));
}

TEST(MessagesThreads, EpollDescriptorIsReadableWhileAPostFromElsewhereWaits) {
  const int epfd = GetThreadEpollFd();
  ASSERT_GE(epfd, 0);
  const DWORD self = GetCurrentThreadId();
  auto readable = [epfd] {
    pollfd p{epfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  std::thread([self] { PostThreadMessage(self, WM_APP, 1, 0); }).join();
  EXPECT_TRUE(readable());
  EXPECT_EQ(Drain(), (std::vector<Rec>{{0, WM_APP, 1}}));
  EXPECT_FALSE(readable());
  PostThreadMessage(self, WM_APP, 2, 0);  // to itself: no wake-up, just a pending record
  EXPECT_FALSE(readable());
  EXPECT_EQ(PendingMessageCount(), 1);
  Drain();
}

// ---- names and classes --------------------------------------------------------------

TEST(MessagesNames, RegisterWindowMessageGivesOneNumberPerName) {
  const UINT n = RegisterWindowMessage("NuvTest_Name_One");
  EXPECT_GE(n, 0xC000u);
  EXPECT_LE(n, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessage("NuvTest_Name_One"), n);
  EXPECT_EQ(RegisterWindowMessage("nuvtest_name_ONE"), n);
  UINT other = 0;
  std::thread([&] { other = RegisterWindowMessage("NuvTest_Name_Two"); }).join();
  EXPECT_NE(other, n);
  EXPECT_GE(other, 0xC000u);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST(MessagesClasses, RegistrationErrors) {
  const char* name = "NuvTestClassErrors";
  WNDCLASS wc;
  wc.lpfnWndProc = RecordProc;
  wc.hInstance = GetModuleHandle();
  wc.lpszClassName = name;
  ASSERT_NE(RegisterClass(&wc), 0);
  wc.lpszClassName = "nuvtestclasserrors";
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  const HWND wnd = CreateWindowEx(0, name, "", 0, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr);
  ASSERT_NE(wnd, 0u);
  EXPECT_FALSE(UnregisterClass(name, GetModuleHandle()));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  DestroyWindow(wnd);
  EXPECT_TRUE(UnregisterClass(name, GetModuleHandle()));
  EXPECT_FALSE(UnregisterClass(name, GetModuleHandle()));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  WNDCLASS info;
  EXPECT_FALSE(GetClassInfo(GetModuleHandle(), name, &info));
  EXPECT_EQ(CreateWindowEx(0, name, "", 0, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  // The test hooks fail exactly the next call.
  wc.lpszClassName = name;
  TestFailNextRegisterClass(5);
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_EQ(GetLastError(), 5u);
  ASSERT_NE(RegisterClass(&wc), 0);
  TestFailNextCreateWindow(8);
  EXPECT_EQ(CreateWindowEx(0, name, "", 0, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), 8u);
  const HWND again = CreateWindowEx(0, name, "", 0, 0, 0, 0, 0, 0, 0, GetModuleHandle(), nullptr);
  EXPECT_NE(again, 0u);
  DestroyWindow(again);
  EXPECT_TRUE(UnregisterClass(name, GetModuleHandle()));
}

// ---- registered descriptors ---------------------------------------------------------

// Posts one record per readiness of a pipe, as the socket layer does.
class PipeWatch : public TIoWatch {
 public:
  PipeWatch(HWND wnd, int fd) : wnd_(wnd), fd_(fd) {}
  void OnIoReady(std::uint32_t) override {
    thread = GetCurrentThreadId();
    char c = 0;
    if (read(fd_, &c, 1) == 1) PostMessage(wnd_, WM_USER + 50, static_cast<WPARAM>(c), 0);
  }
  DWORD thread = 0;

 private:
  HWND wnd_;
  int fd_;
};

TEST_F(MessagesTest, WatchedDescriptorPostsFromInsidePeekInEventOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeWatch watch(a, fds[0]);
  ASSERT_TRUE(WatchFd(GetCurrentThreadId(), fds[0], EPOLLIN, &watch));
  PostMessage(b, WM_USER, 1, 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  PostMessage(b, WM_USER, 2, 0);

  // The records before the event come first; the event's record joins behind them.
  EXPECT_EQ(Drain(), (std::vector<Rec>{{b, WM_USER, 1}, {b, WM_USER, 2}, {a, WM_USER + 50, 'x'}}));
  EXPECT_EQ(watch.thread, GetCurrentThreadId());

  // Events and posts interleave: each pass over the queue polls once.
  std::thread([&] {
    for (char c : {'p', 'q'}) ASSERT_EQ(write(fds[1], &c, 1), 1);
  }).join();
  PostMessage(b, WM_USER, 3, 0);
  const std::vector<Rec> got = Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Rec{b, WM_USER, 3}));
  EXPECT_EQ(got[1], (Rec{a, WM_USER + 50, 'p'}));
  EXPECT_EQ(got[2], (Rec{a, WM_USER + 50, 'q'}));

  ASSERT_TRUE(UnwatchFd(GetCurrentThreadId(), fds[0]));
  ASSERT_EQ(write(fds[1], "z", 1), 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(UnwatchFd(GetCurrentThreadId(), fds[0]));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessagesTest, ADueTimerGetsATurnInAQueueThatNeverRunsDry) {
  // A busy thread: a watched descriptor, and a handler that always posts the next record,
  // as a socket whose peer never lets up keeps a read notice queued.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeWatch watch(a, fds[0]);
  ASSERT_TRUE(WatchFd(GetCurrentThreadId(), fds[0], EPOLLIN, &watch));
  ASSERT_EQ(SetTimer(a, 7, 20, nullptr), 7u);
  PostMessage(b, WM_USER, 0, 0);
  const DWORD start = GetTickCount();
  int timers = 0;
  int records = 0;
  MSG m;
  while (timers < 3 && GetTickCount() - start < 3000 && GetMessage(&m, 0, 0, 0) != 0) {
    if (m.message == WM_TIMER) {
      ++timers;
    } else {
      ++records;
      PostMessage(b, WM_USER, 0, 0);
    }
  }
  EXPECT_EQ(timers, 3);
  EXPECT_GT(records, timers);  // the records keep their place; the timer only gets a turn
  KillTimer(a, 7);
  ASSERT_TRUE(UnwatchFd(GetCurrentThreadId(), fds[0]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace nuv
