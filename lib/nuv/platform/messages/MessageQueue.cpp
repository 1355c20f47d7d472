#include <nuv/platform/messages/MessageQueue.h>

#include <cerrno>
#include <new>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <nuv/platform/messages/MessageWindows.h>

namespace nuv {

namespace {

// epoll tags of the queue's own descriptors; a registered descriptor is tagged with
// (generation << 32 | fd), which never takes these values.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0} - 1;
// Enough for a busy server's ready sockets in one call (asio takes 128, libuv 1024).
constexpr int kEventsPerPoll = 256;

void DrainFd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &value, sizeof value);
}

bool AddToEpoll(int epfd, int fd, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Runs the queue's clean-up when its thread ends.
struct TQueueOwner {
  bool armed = false;
  ~TQueueOwner();
};
thread_local TQueueOwner tQueueOwner;
thread_local bool tQueueEnded = false;

}  // namespace

// Queues by thread id, and the queues of ended threads waiting for a new owner.
struct TMsgQueueRegistry {
  std::mutex mutex;
  std::unordered_map<DWORD, TMsgQueue*> byThread;
  std::vector<TMsgQueue*> spare;

  static TMsgQueueRegistry& Get() {
    static TMsgQueueRegistry& registry = *new TMsgQueueRegistry;  // outlives every thread
    return registry;
  }
};

namespace {
TQueueOwner::~TQueueOwner() {
  tQueueEnded = true;
  if (armed && tMsgQueue != nullptr) {
    TMsgQueue* q = tMsgQueue;
    tMsgQueue = nullptr;
    q->End();
  }
}
}  // namespace

TMsgQueue::TMsgQueue() : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TMsgQueue* TMsgQueue::CreateCurrent() {
  if (tQueueEnded) return nullptr;
  const DWORD threadId = GetCurrentThreadId();
  TMsgQueueRegistry& registry = TMsgQueueRegistry::Get();
  TMsgQueue* q = nullptr;
  {
    std::lock_guard guard(registry.mutex);
    if (!registry.spare.empty()) {
      q = registry.spare.back();
      registry.spare.pop_back();
    }
  }
  try {
    if (q == nullptr) q = new TMsgQueue;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!q->Start(threadId)) {
    std::lock_guard guard(registry.mutex);
    registry.spare.push_back(q);
    return nullptr;
  }
  {
    std::lock_guard guard(registry.mutex);
    registry.byThread[threadId] = q;
  }
  tQueueOwner.armed = true;  // first use constructs it and registers its destructor
  tMsgQueue = q;
  return q;
}

TMsgQueue* TMsgQueue::Find(DWORD threadId) {
  if (threadId == tMsgThreadId && threadId != 0) return Current();
  TMsgQueueRegistry& registry = TMsgQueueRegistry::Get();
  std::lock_guard guard(registry.mutex);
  const auto it = registry.byThread.find(threadId);
  return it == registry.byThread.end() ? nullptr : it->second;
}

bool TMsgQueue::Start(DWORD threadId) {
  if (eventFd_ < 0) return false;
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return false;
  if (!AddToEpoll(epfd, eventFd_, kWakeTag)) {
    close(epfd);
    return false;
  }
  DrainFd(eventFd_);  // a late write aimed at the previous owner
  signalled_.store(false);
  timerInEpoll_ = false;
  std::lock_guard guard(lock_);
  threadId_ = threadId;
  epfd_ = epfd;
  return true;
}

void TMsgQueue::End() {
  MsgWindowsThreadEnded(*this);
  TMsgQueueRegistry& registry = TMsgQueueRegistry::Get();
  {
    std::lock_guard guard(registry.mutex);
    registry.byThread.erase(threadId_);
  }
  {
    std::lock_guard guard(lock_);
    threadId_ = 0;
    ring_.Clear();
    close(epfd_);
    epfd_ = -1;
    fds_.clear();
  }
  watchCount_.store(0);
  timers_.Clear();
  if (armedNs_ != 0) {
    const itimerspec off{};
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &off, nullptr);
    armedNs_ = 0;
  }
  windows_.clear();
  std::lock_guard guard(registry.mutex);
  registry.spare.push_back(this);
}

// ---- posting ------------------------------------------------------------------------

DWORD TMsgQueue::PostWindow(const MSG& m, const std::atomic<std::uint64_t>& state,
                            std::uint64_t expect) {
  {
    std::lock_guard guard(lock_);
    if (state.load(std::memory_order_relaxed) != expect) return ERROR_INVALID_WINDOW_HANDLE;
    try {
      ring_.Push(m);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  // The low half of the state word is the owner thread.
  if (static_cast<DWORD>(expect) != tMsgThreadId) Signal();
  return 0;
}

DWORD TMsgQueue::PostThread(DWORD threadId, const MSG& m) {
  {
    std::lock_guard guard(lock_);
    if (threadId_ != threadId || threadId == 0) return ERROR_INVALID_THREAD_ID;
    try {
      ring_.Push(m);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (threadId != tMsgThreadId) Signal();
  return 0;
}

// Only the first post after the owner drained the eventfd writes it. The owner clears
// signalled_ after reading the eventfd and before it looks at the ring again, so a post
// never goes unnoticed by a thread about to block.
void TMsgQueue::Signal() {
  if (signalled_.load(std::memory_order_relaxed)) return;
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(eventFd_, &one, sizeof one);
}

int TMsgQueue::RemoveWindow(const TMsgFilter& f, const std::atomic<std::uint64_t>& state,
                            std::uint64_t expect) {
  std::lock_guard guard(lock_);
  if (state.load(std::memory_order_relaxed) != expect) return 0;
  return ring_.Remove(f);
}

void TMsgQueue::Invalidate(std::atomic<std::uint64_t>& state, std::uint64_t dead, HWND wnd) {
  std::lock_guard guard(lock_);
  state.store(dead, std::memory_order_release);
  ring_.Remove(TMsgFilter{wnd, 0, 0});
}

// ---- taking records -----------------------------------------------------------------

namespace {
std::atomic<TNoteHook> noteHook{nullptr};
}  // namespace

void MsgSetNoteHook(TNoteHook hook) { noteHook.store(hook, std::memory_order_release); }

bool TMsgQueue::Taken(const MSG* out, bool remove) {
  if (remove && out->note != 0) {
    if (const TNoteHook hook = noteHook.load(std::memory_order_acquire)) hook(*out);
  }
  return true;
}

bool TMsgQueue::Peek(MSG* out, const TMsgFilter& f, bool remove, bool waitNext) {
  // With descriptors registered, poll them once the records seen at the last poll are
  // gone; otherwise the eventfd is only drained when nothing matched (it merely wakes a
  // blocked thread: posted records are in the ring already).
  const bool watching = watchCount_.load(std::memory_order_relaxed) > 0;
  bool polled = false;
  bool empty = false;
  bool taken = false;
  {
    std::lock_guard guard(lock_);
    if (!watching || !ring_.MarkPassed()) {
      taken = ring_.Take(out, f, remove);
    } else {
      polled = true;
    }
    empty = ring_.Live() == 0;
  }
  if (taken) return Taken(out, remove);
  if (polled && !empty && TakeStarvedTimer(out, f, remove)) return true;
  if ((polled || watching || signalled_.load(std::memory_order_relaxed)) && !(waitNext && empty)) {
    Poll(0);
    {
      std::lock_guard guard(lock_);
      taken = ring_.Take(out, f, remove);
    }
    if (taken) return Taken(out, remove);
  }
  if (timers_.Empty() || !TakeTimer(out, f, remove)) return false;
  timerWaited_ = false;
  return true;
}

bool TMsgQueue::TakeStarvedTimer(MSG* out, const TMsgFilter& f, bool remove) {
  if (timers_.Empty() || timers_.DueCount(MsgNowNs()) == 0) {
    timerWaited_ = false;
    return false;
  }
  if (!timerWaited_) {
    timerWaited_ = true;  // one more pass first: the records keep their priority
    return false;
  }
  if (!TakeTimer(out, f, remove)) return false;
  timerWaited_ = false;
  return true;
}

int TMsgQueue::Pending() {
  int n = 0;
  {
    std::lock_guard guard(lock_);
    n = ring_.Live();
  }
  if (!timers_.Empty()) n += timers_.DueCount(MsgNowNs());
  return n;
}

void TMsgQueue::Poll(int timeoutMs) {
  epoll_event events[kEventsPerPoll];
  const int n = epoll_wait(epfd_, events, kEventsPerPoll, timeoutMs);
  if (n > 1) PrefetchWatches(events, n);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      DrainFd(eventFd_);
      signalled_.exchange(false, std::memory_order_acq_rel);
      continue;
    }
    if (tag == kTimerTag) {
      OnTimerFd();
      continue;
    }
    const auto fd = static_cast<std::uint32_t>(tag);
    const auto gen = static_cast<std::uint32_t>(tag >> 32);
    TIoWatch* watch = nullptr;
    {
      // An earlier callback of this batch may have unwatched or re-registered it.
      std::lock_guard guard(lock_);
      if (fd < fds_.size() && fds_[fd].gen == gen) watch = fds_[fd].watch;
    }
    if (watch != nullptr) watch->OnIoReady(events[i].events);
  }
  std::lock_guard guard(lock_);
  ring_.SetMark();
}

// After the kernel's work for a batch, the entries and watch objects of its descriptors
// are rarely still cached. Asking for them all at once, before the callbacks (whose lock
// rounds would each wait for the miss before them), overlaps the misses. A prefetch has no
// effect on the results: a watch changed meanwhile is looked up again under the lock.
void TMsgQueue::PrefetchWatches(const epoll_event* events, int n) {
  std::lock_guard guard(lock_);
  const std::size_t size = fds_.size();
  for (int i = 0; i < n; ++i) {
    const auto fd = static_cast<std::uint32_t>(events[i].data.u64);
    if (fd < size) __builtin_prefetch(&fds_[fd]);
  }
  for (int i = 0; i < n; ++i) {
    const auto fd = static_cast<std::uint32_t>(events[i].data.u64);
    if (fd < size) __builtin_prefetch(fds_[fd].watch);
  }
}

// ---- registered descriptors ---------------------------------------------------------

bool TMsgQueue::Watch(DWORD threadId, int fd, std::uint32_t events, TIoWatch* watch,
                      bool onlyChange) {
  if (fd < 0 || watch == nullptr) {
    errno = fd < 0 ? EBADF : EINVAL;
    return false;
  }
  std::lock_guard guard(lock_);
  if (threadId_ != threadId || threadId == 0) {
    errno = ESRCH;
    return false;
  }
  const auto index = static_cast<std::size_t>(fd);
  try {
    if (fds_.size() <= index) fds_.resize(index + 1);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  TFdEntry& entry = fds_[index];
  const bool had = entry.watch != nullptr;
  if (onlyChange && entry.watch != watch) {
    errno = ENOENT;
    return false;
  }
  epoll_event ev{};
  ev.events = events;
  std::uint32_t gen = had ? entry.gen : ++watchGen_;
  ev.data.u64 = (static_cast<std::uint64_t>(gen) << 32) | static_cast<std::uint32_t>(fd);
  int rc = epoll_ctl(epfd_, had ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  if (rc < 0 && had && errno == ENOENT) {
    // Closed and reopened behind our back: a new file under the old number.
    gen = ++watchGen_;
    ev.data.u64 = (static_cast<std::uint64_t>(gen) << 32) | static_cast<std::uint32_t>(fd);
    rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  } else if (rc < 0 && !had && errno == EEXIST) {
    rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc < 0) return false;
  entry.watch = watch;
  entry.gen = gen;
  if (!had) watchCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool TMsgQueue::Unwatch(DWORD threadId, int fd, bool closing) {
  std::lock_guard guard(lock_);
  if (threadId_ != threadId || threadId == 0) {
    errno = ESRCH;
    return false;
  }
  const auto index = static_cast<std::size_t>(fd);
  if (fd < 0 || index >= fds_.size() || fds_[index].watch == nullptr) {
    errno = ENOENT;
    return false;
  }
  // Fails harmlessly when the descriptor was closed already (that removed it). Events
  // the closed descriptor left in a batch find no entry of its generation.
  if (!closing) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  fds_[index] = TFdEntry{};
  watchCount_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// ---- timers -------------------------------------------------------------------------
// The timerfd makes the epoll descriptor readable when a timer falls due (a GUI loop
// watches that descriptor) and wakes GetMessage. It is armed for the earliest due time
// and re-armed lazily: a killed or restarted timer leaves at most one early wake-up.

bool TMsgQueue::SetTimer(HWND wnd, UINT_PTR* id, UINT elapseMs, TIMERPROC proc) {
  if (timerFd_ < 0) {
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) return false;
  }
  if (!timerInEpoll_) {
    if (!AddToEpoll(epfd_, timerFd_, kTimerTag)) return false;
    timerInEpoll_ = true;
  }
  if (wnd == 0 && (*id == 0 || !timers_.Exists(0, *id))) *id = timers_.FreeThreadId();
  try {
    ArmTimer(timers_.Set(wnd, *id, elapseMs, proc, MsgNowNs()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void TMsgQueue::ArmTimer(std::uint64_t due) {
  if (due == 0 || (armedNs_ != 0 && armedNs_ <= due)) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(due / 1000000000u);
  when.it_value.tv_nsec = static_cast<long>(due % 1000000000u);
  if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) armedNs_ = due;
}

// The timerfd fired (or is about to): clear it and arm for the next timer not yet due.
// Due timers that wait to be taken do not keep it readable, so a filtered GetMessage
// that leaves them does not spin.
void TMsgQueue::DrainTimer(std::uint64_t now) {
  DrainFd(timerFd_);
  armedNs_ = 0;
  ArmTimer(timers_.NextAfter(now));
}

void TMsgQueue::OnTimerFd() { DrainTimer(MsgNowNs()); }

// With no timer left nothing would ever drain an armed or fired timerfd, and a GUI loop
// watching the epoll descriptor would spin on it.
void TMsgQueue::DisarmIfIdle() {
  if (!timers_.Empty() || timerFd_ < 0 || armedNs_ == 0) return;
  itimerspec off{};
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &off, nullptr);
  DrainFd(timerFd_);
  armedNs_ = 0;
}

bool TMsgQueue::TakeTimer(MSG* out, const TMsgFilter& f, bool remove) {
  const std::uint64_t now = MsgNowNs();
  if (armedNs_ != 0 && now >= armedNs_) DrainTimer(now);
  if (!timers_.TakeDue(out, f, remove, now)) return false;
  if (remove) ArmTimer(timers_.NextAfter(now));
  return true;
}

}  // namespace nuv
