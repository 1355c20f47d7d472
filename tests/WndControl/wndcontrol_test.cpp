#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nuv/WndControl/WndControl.h>

namespace nuv {
namespace {

// A component with `extra` numbers of its own beside the release number. It records the
// messages of its own numbers and can be told to throw from one of them.
class TProbe : public TNuvWndControl {
 public:
  explicit TProbe(int extra = 0, TComponent* owner = nullptr) : TNuvWndControl(owner), extra_(extra) {}
  // Cleanup is started here and not left to the base destructor, because once this body ends
  // virtual calls no longer reach the overrides below and numbers is gone.
  ~TProbe() override {
    if (destroyed) *destroyed = true;
    FinalCleanup(true);
  }

  // Must agree with AllocateMsgHandlers, which takes the base numbers plus extra_: TProbe(6)
  // reserves 7.
  int MsgHandlersCount() override { return TNuvWndControl::MsgHandlersCount() + extra_; }
  void AllocateMsgHandlers() override {
    TNuvWndControl::AllocateMsgHandlers();
    for (int i = 0; i < extra_; ++i) numbers.push_back(wndHandler_->AllocateMsgHandler(this));
  }
  void FreeMsgHandlers() override {
    // The loop takes references because FreeMsgHandler writes zero back into its argument. A probe
    // that never bound has no handler and skips this.
    if (wndHandler_ != nullptr)
      for (UINT& n : numbers) wndHandler_->FreeMsgHandler(n);
    numbers.clear();
    TNuvWndControl::FreeMsgHandlers();
  }
  void WndProc(TMessage& msg) override {
    // Own numbers end here and do not reach the base class. The WParam is stored before onOwn
    // runs, so a throwing hook still leaves its message recorded. The catch keeps the exception
    // from leaving the window procedure and hands it to the background routing.
    for (UINT n : numbers) {
      if (msg.Msg == n) {
        try {
          received.push_back(msg.WParam);
          if (onOwn) onOwn(msg);
        } catch (Exception& e) {
          HandleBackGroundException(e);
        }
        return;
      }
    }
    TNuvWndControl::WndProc(msg);
  }
  // Counts the call and does nothing else, so a test can go on after an abort.
  void AbortComponent() override { ++aborts; }

  std::vector<UINT> numbers;
  std::vector<WPARAM> received;
  std::function<void(TMessage&)> onOwn;
  int aborts = 0;
  // Points outside the object, since the test reads the flag after the probe is deleted.
  bool* destroyed = nullptr;

 private:
  int extra_;
};

// Empties the calling thread's queue without blocking. DispatchMessage runs the window procedure
// before it returns, so the hooks have finished when Drain comes back, and messages posted by them
// are taken too.
void Drain() {
  MSG msg;
  while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

// Returns the text of an E thrown by f, or a marker that matches no expected text. An exception of
// another type passes through and fails the test.
template <class E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (E& e) {
    return e.Message();
  }
  return "<no exception>";
}

TEST(WndHandlerPool, ReservationSizesChooseWindows) {
  // 101 is refused; 100 fills a window of its own.
  TProbe tooMany(100);
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { tooMany.Handle(); }), "NUV message IDs out of bounds!");
  EXPECT_EQ(tooMany.WndHandler(), nullptr);

  TProbe small(6);  // 7 numbers
  TProbe full(99);  // 100 numbers
  ASSERT_NE(small.Handle(), 0u);
  ASSERT_NE(full.Handle(), 0u);
  EXPECT_NE(small.Handle(), full.Handle());
  EXPECT_EQ(full.WndHandler()->FreeSlots(), 0);

  // 98 used: one or two more fit, seven go to another window.
  TProbe filler(90);  // with `small` 98 numbers on the first window
  ASSERT_EQ(filler.Handle(), small.Handle());
  TProbe two(1);
  // 98 + 2 = 100, so this reservation fills the first window exactly.
  EXPECT_EQ(two.Handle(), small.Handle());
  TProbe seven(6);
  EXPECT_NE(seven.Handle(), small.Handle());
  EXPECT_NE(seven.Handle(), full.Handle());
  // One window for small, filler and two, one for full and one for seven.
  EXPECT_EQ(small.WndHandler()->ThreadList->Count(), 3);
}

TEST(WndHandlerPool, FreedNumbersAreTakenAgainFirstWindowFirst) {
  // 7-number components: 14 fill a window to 98, so 30 make three windows.
  std::vector<std::unique_ptr<TProbe>> p;
  for (int i = 0; i < 30; ++i) {
    p.push_back(std::make_unique<TProbe>(6));
    ASSERT_NE(p.back()->Handle(), 0u);
  }
  TNuvWndHandlerList* list = p[0]->WndHandler()->ThreadList;
  ASSERT_EQ(list->Count(), 3);
  const HWND first = p[0]->Handle(), second = p[14]->Handle(), third = p[28]->Handle();
  ASSERT_EQ(p[13]->Handle(), first);
  ASSERT_EQ(p[27]->Handle(), second);
  ASSERT_NE(second, third);

  // Room on the second window, then on the first: the first window with room serves next.
  p[20].reset();
  p[5].reset();
  auto a = std::make_unique<TProbe>(6);
  auto b = std::make_unique<TProbe>(6);
  auto c = std::make_unique<TProbe>(6);
  EXPECT_EQ(a->Handle(), first);
  EXPECT_EQ(b->Handle(), second);
  EXPECT_EQ(c->Handle(), third);
  TProbe two(1);  // the two numbers the first window has left
  EXPECT_EQ(two.Handle(), first);
  EXPECT_EQ(a->WndHandler()->FreeSlots(), 0);

  // The second window's last component takes its window object with it; the full first
  // window is passed over, the third serves, and a 100-number one gets a window of its own.
  for (int i = 14; i < 28; ++i) p[static_cast<std::size_t>(i)].reset();
  b.reset();
  EXPECT_EQ(list->Count(), 2);
  TProbe d(6);
  EXPECT_EQ(d.Handle(), third);
  TProbe whole(99);
  EXPECT_NE(whole.Handle(), 0u);
  EXPECT_NE(whole.Handle(), first);
  EXPECT_NE(whole.Handle(), third);
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(list->Handler(0), a->WndHandler());
  EXPECT_EQ(list->Handler(2), whole.WndHandler());
}

TEST(WndHandlerPool, ThreadsNeverShareWindows) {
  TProbe mine;
  ASSERT_NE(mine.Handle(), 0u);
  HWND other = 0;
  DWORD otherTid = 0;
  TNuvWndHandlerList* otherList = nullptr;
  // The values are copied out while theirs is alive. It is destroyed at the end of the lambda, and
  // the join makes the copies readable here; otherList is then compared only as an address.
  std::thread t([&] {
    TProbe theirs;
    other = theirs.Handle();
    otherTid = theirs.ThreadId();
    otherList = theirs.WndHandler()->ThreadList;
  });
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine.Handle());
  EXPECT_NE(otherTid, mine.ThreadId());
  EXPECT_NE(otherList, mine.WndHandler()->ThreadList);
  // The other thread's list went with its last component.
  EXPECT_EQ(WndHandlerPool->ThreadLists.Count(), 1);
}

TEST(WndHandlerPool, ReleaseErrors) {
  TProbe p(1);
  ASSERT_NE(p.Handle(), 0u);
  TNuvWndHandler* h = p.WndHandler();
  UINT zero = 0;
  h->FreeMsgHandler(zero);  // nothing
  EXPECT_EQ(h->UsedSlots, 2);
  UINT outside = 1125;
  EXPECT_EQ(MessageOf<ENuvException>([&] { h->FreeMsgHandler(outside); }), "Msg value out of bound");
  UINT n = p.numbers[0];
  // The first release zeroes n, and zero is ignored, so a second release through n would pass
  // silently. The copy keeps the old number to provoke the error.
  UINT copy = n;
  h->FreeMsgHandler(n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(MessageOf<ENuvException>([&] { h->FreeMsgHandler(copy); }), "Msg not registered");
  EXPECT_EQ(h->UsedSlots, 1);
  // p.numbers still holds the number released through n. Left there, the probe's own cleanup would
  // release it a second time and raise the same error.
  p.numbers.clear();
}

TEST(WndHandlerPool, StaleMessagesNeverReachTheNextOwner) {
  TProbe keep;  // keeps the window alive across the release
  ASSERT_NE(keep.Handle(), 0u);
  auto* first = new TProbe(1);
  ASSERT_EQ(first->Handle(), keep.Handle());
  const UINT n = first->numbers[0];
  PostMessage(first->Handle(), n, 1, 0);
  PostMessage(first->Handle(), n, 2, 0);
  delete first;
  TProbe second(1);
  // Both assertions are preconditions: only with the same window and the same number could the
  // messages 1 and 2 be mistaken for those of the new owner.
  ASSERT_EQ(second.Handle(), keep.Handle());
  ASSERT_EQ(second.numbers[0], n);
  PostMessage(second.Handle(), n, 3, 0);
  Drain();
  EXPECT_EQ(second.received, std::vector<WPARAM>{3});
}

// A control's numbers need not be consecutive: its release sweeps each run of them and
// leaves the messages of a neighbour whose numbers lie between.
TEST(WndHandlerPool, AReleaseSweepsOnlyItsOwnNumbersWhenOthersLieBetween) {
  TProbe keep;
  auto* gap = new TProbe(1);
  TProbe neighbour(1);
  ASSERT_NE(keep.Handle(), 0u);  // windows are taken on first use
  ASSERT_EQ(gap->Handle(), keep.Handle());
  ASSERT_EQ(neighbour.Handle(), keep.Handle());
  delete gap;  // two free numbers below the neighbour's
  auto* split = new TProbe(3);
  ASSERT_EQ(split->Handle(), neighbour.Handle());
  const bool between = split->numbers[0] < neighbour.numbers[0] && split->numbers[2] > neighbour.numbers[0];
  if (!between) delete split;
  ASSERT_TRUE(between);
  for (UINT n : split->numbers) PostMessage(split->Handle(), n, 1, 0);
  PostMessage(neighbour.Handle(), neighbour.numbers[0], 2, 0);
  const std::vector<UINT> taken = split->numbers;
  delete split;
  TProbe next(3);
  ASSERT_EQ(next.Handle(), keep.Handle());
  ASSERT_EQ(next.numbers, taken);
  Drain();
  EXPECT_EQ(neighbour.received, std::vector<WPARAM>{2});
  EXPECT_TRUE(next.received.empty());
}

TEST(WndHandlerPool, LastReleaseDestroysWindowAndClass) {
  HWND firstWnd = 0;
  {
    TProbe p;
    firstWnd = p.Handle();
    ASSERT_NE(firstWnd, 0u);
    WNDCLASS wc;
    EXPECT_TRUE(GetClassInfo(GetModuleHandle(), NuvWndClassName, &wc));
    EXPECT_EQ(WindowCount, 1);
  }
  EXPECT_FALSE(IsWindow(firstWnd));
  EXPECT_EQ(WindowCount, 0);
  WNDCLASS wc;
  EXPECT_FALSE(GetClassInfo(GetModuleHandle(), NuvWndClassName, &wc));

  // The same component can bind again: a new window, the class registered again.
  TProbe p;
  ASSERT_NE(p.Handle(), 0u);
  p.ThreadDetach();
  EXPECT_EQ(p.WndHandler(), nullptr);
  EXPECT_EQ(WindowCount, 0);
  p.ThreadAttach();
  EXPECT_NE(p.Handle(), 0u);
  EXPECT_TRUE(GetClassInfo(GetModuleHandle(), NuvWndClassName, &wc));
}

TEST(WndHandlerPool, TimerMessagesAreConsumed) {
  ASSERT_NE(TimerMsg, 0u);
  // RegisterWindowMessage gives the same number for the same string, so asking again must return
  // TimerMsg.
  EXPECT_EQ(TimerMsg, RegisterWindowMessage("QUORVANE_NUV_THREAD_TIMER"));
  TProbe p;
  int offered = 0;
  p.WndHandler();  // not yet bound
  ASSERT_NE(p.Handle(), 0u);
  // The hook leaves its bool argument untouched, so the message goes on to the default treatment.
  // SendMessage to a window of the same thread calls the procedure directly, so offered is current
  // without a loop.
  p.WndHandler()->OnMessage = [&](TNuvWndHandler*, TMessage&, bool&) { ++offered; };
  EXPECT_EQ(SendMessage(p.Handle(), WM_TIMER, 1, 0), 0);
  EXPECT_EQ(SendMessage(p.Handle(), TimerMsg, 1, 1), 0);
  EXPECT_EQ(offered, 2);  // offered to the hook, which did not handle them
}

TEST(WndHandlerPool, CreationFailuresNameTheError) {
  // The number passed in is the error code expected in the text. Each injected failure hits one
  // attempt: b gets past registration to fail at creation, and c succeeds.
  TestFailNextRegisterClass(5);
  TProbe a;
  EXPECT_EQ(MessageOf<ENuvException>([&] { a.Handle(); }),
            "Unable to register TNuvWndControl hidden window class. Error #5.");
  TestFailNextCreateWindow(8);
  TProbe b;
  EXPECT_EQ(MessageOf<ENuvException>([&] { b.Handle(); }),
            "Unable to create TNuvWndControl hidden window.  Error #8.");
  // The lock was left: another thread can still allocate.
  std::thread([] {
    TProbe c;
    EXPECT_NE(c.Handle(), 0u);
  }).join();
}

TEST(WndControl, NeverBoundComponentLeavesThePoolAlone) {
  const int lists = WndHandlerPool->ThreadLists.Count();
  { TProbe p; }
  EXPECT_EQ(WndHandlerPool->ThreadLists.Count(), lists);
}

TEST(WndControl, AttachAndDetachRules) {
  TProbe p;
  ASSERT_NE(p.Handle(), 0u);
  EXPECT_EQ(MessageOf<ENuvException>([&] { p.ThreadAttach(); }), "Cannot attach when not detached");
  std::string fromOther;
  // The temporary thread is joined within the statement, so fromOther is complete before it is
  // read. The refused detach must leave p bound.
  std::thread([&] { fromOther = MessageOf<ENuvException>([&] { p.ThreadDetach(); }); }).join();
  EXPECT_EQ(fromOther, "Cannot detach from another thread");
  EXPECT_NE(p.Handle(), 0u);

  // Moved to another thread: its messages run there.
  p.ThreadDetach();
  std::thread([&] {
    p.ThreadAttach();
    EXPECT_EQ(p.ThreadId(), GetCurrentThreadId());
    p.ThreadDetach();
  }).join();
  // The worker detached p before it ended, so Handle binds it afresh, now to this thread.
  EXPECT_EQ(p.Handle() != 0, true);
}

TEST(WndControl, ReleaseFromOwnHandlerWaitsForTheLoop) {
  bool destroyed = false;
  // On the heap because Release ends in deletion; p must not be touched after Drain.
  auto* p = new TProbe(1);
  p->destroyed = &destroyed;
  ASSERT_NE(p->Handle(), 0u);
  bool aliveAfterRelease = false;
  // This lambda is stored inside *p, so deleting p at once would destroy the function while it
  // runs. The deletion comes later in the same Drain.
  p->onOwn = [&](TMessage&) {
    p->Release();
    aliveAfterRelease = !destroyed;
  };
  PostMessage(p->Handle(), p->numbers[0], 0, 0);
  Drain();
  EXPECT_TRUE(aliveAfterRelease);
  EXPECT_TRUE(destroyed);
}

TEST(WndControl, QuitIsSeenNotDispatched) {
  TProbe p(1);
  ASSERT_NE(p.Handle(), 0u);
  PostMessage(p.Handle(), p.numbers[0], 1, 0);
  PostQuitMessage(0);
  PostMessage(p.Handle(), p.numbers[0], 2, 0);
  // The quit request sets Terminated but does not cost the message posted after it: both 1 and 2
  // are received.
  p.ProcessMessages();
  EXPECT_TRUE(p.Terminated());
  EXPECT_EQ(p.received, (std::vector<WPARAM>{1, 2}));
}

TEST(WndControl, MessageLoopEndsAtQuit) {
  TProbe p(1);
  p.SetMultiThreaded(true);
  std::thread worker([&] {
    // p was constructed on the main thread but is unbound, so attaching here ties its window to
    // the worker.
    p.ThreadAttach();
    p.onOwn = [](TMessage& m) {
      if (m.WParam == 2) PostQuitMessage(0);
    };
    PostMessage(p.Handle(), p.numbers[0], 1, 0);
    PostMessage(p.Handle(), p.numbers[0], 2, 0);
    p.MessageLoop();
    // Detaching is allowed only on the owning thread, so it happens before the worker ends and p
    // is destroyed on the main thread.
    p.ThreadDetach();
  });
  worker.join();
  EXPECT_TRUE(p.Terminated());
  EXPECT_EQ(p.received, (std::vector<WPARAM>{1, 2}));
}

TEST(WndControl, BackgroundExceptionRouting) {
  // Each row sets what the OnBgException handler does and how many AbortComponent calls must
  // follow. Only a handler that clears canClose prevents the abort; one that throws has its own
  // exception swallowed, and seen still holds the first message, "boom".
  struct Case {
    const char* name;
    bool assignHandler, handlerThrows, keepRunning;
    int aborts;
  } cases[] = {
      {"no handler aborts", false, false, false, 1},
      {"handler keeps it running", true, false, true, 0},
      {"throwing handler dropped, abort runs", true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProbe p(1);
    ASSERT_NE(p.Handle(), 0u);
    std::string seen;
    if (c.assignHandler)
      p.OnBgException = [&](TObject* sender, Exception& e, bool& canClose) {
        EXPECT_EQ(sender, &p);
        seen = e.Message();
        if (c.keepRunning) canClose = false;
        if (c.handlerThrows) throw ENuvException("again");
      };
    p.onOwn = [](TMessage&) { throw ENuvException("boom"); };
    PostMessage(p.Handle(), p.numbers[0], 0, 0);
    EXPECT_NO_THROW(Drain());
    EXPECT_EQ(p.aborts, c.aborts);
    if (c.assignHandler) {
      EXPECT_EQ(seen, "boom");
    }
  }
}

TEST(WndControl, MultiThreadedPumpsOnlyTheCallingThread) {
  TProbe mainSide(1);
  ASSERT_NE(mainSide.Handle(), 0u);
  // Message 7 sits in the main thread's queue, which the worker's pump must leave alone.
  PostMessage(mainSide.Handle(), mainSide.numbers[0], 7, 0);
  std::thread([&] {
    TProbe worker(1);
    worker.SetMultiThreaded(true);
    ASSERT_NE(worker.Handle(), 0u);
    PostMessage(worker.Handle(), worker.numbers[0], 9, 0);
    worker.MessagePump();
    EXPECT_EQ(worker.received, std::vector<WPARAM>{9});
  }).join();
  EXPECT_TRUE(mainSide.received.empty());
  // Not multi-threaded: the application's processing drains this (the main) thread.
  mainSide.MessagePump();
  EXPECT_EQ(mainSide.received, std::vector<WPARAM>{7});
}

TEST(WndControl, MessagePumpUsesTheApplicationHook) {
  int calls = 0;
  SetApplicationProcessMessages([&] { ++calls; });
  TProbe p;
  p.MessagePump();
  // The hook captures calls by reference and is global, so it is removed before the local goes out
  // of scope.
  SetApplicationProcessMessages(nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace nuv
