// Asynchronous host and address-info lookups: up to two worker threads, completions posted
// to the window.
//
// A task's completion is written and posted under the pool lock after a check of its
// cancelled mark, and WSACancelAsyncRequest takes the same lock: once a cancel returns,
// the buffer is not written any more and no completion is delivered (one already queued
// is taken out of the queue). The workers are joined by the last WSACleanup and at exit.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nuv/platform/winsock/WsLookup.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

constexpr std::size_t kMaxWorkers = 2;
// Delivered tasks remembered so that a late cancel can say WSAEALREADY.
constexpr std::size_t kRememberPosted = 64;

struct TTask {
  HANDLE handle = 0;
  bool byAddr = false;
  int family = -1;  // of an address-info lookup; -1 for a host-entry lookup
  std::string name;
  std::uint32_t addr = 0;
  HWND wnd = 0;
  UINT msg = 0;
  char* buf = nullptr;
  int buflen = 0;
  bool running = false;
  bool posted = false;
  bool cancelled = false;
};

class TLookupPool {
 public:
  HANDLE Start(std::shared_ptr<TTask> t) {
    std::lock_guard<std::mutex> g(m_);
    if (exiting_) {
      WSASetLastError(WSAENETDOWN);
      return 0;
    }
    t->handle = nextHandle_++;
    tasks_[t->handle] = t;
    queue_.push_back(t);
    if (workers_.size() < kMaxWorkers && running_ + queue_.size() > workers_.size()) {
      if (workers_.empty() && !atExitSet_) {
        atExitSet_ = true;
        std::atexit([] { Pool().Stop(true); });
      }
      workers_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
    return t->handle;
  }

  int Cancel(HANDLE h) {
    std::lock_guard<std::mutex> g(m_);
    auto it = tasks_.find(h);
    if (it == tasks_.end()) return WsFail(WSAEINVAL);
    std::shared_ptr<TTask> t = it->second;
    tasks_.erase(it);
    t->cancelled = true;
    if (t->posted) {
      // Also takes any other record queued for the same window and number.
      if (RemoveQueuedMessages(t->wnd, t->msg, t->msg) == 0) return WsFail(WSAEALREADY);
      return 0;
    }
    if (!t->running) {
      for (auto q = queue_.begin(); q != queue_.end(); ++q) {
        if (*q == t) {
          queue_.erase(q);
          break;
        }
      }
    }
    return 0;
  }

  // Drops every task and joins the workers; after an exit stop nothing starts again.
  void Stop(bool exiting) {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& [h, t] : tasks_) t->cancelled = true;
      tasks_.clear();
      queue_.clear();
      posted_.clear();
      stopping_ = true;
      exiting_ = exiting_ || exiting;
      workers.swap(workers_);
    }
    cv_.notify_all();
    for (auto& w : workers) w.join();
    std::lock_guard<std::mutex> g(m_);
    stopping_ = false;
  }

  static TLookupPool& Pool() {
    static TLookupPool* p = new TLookupPool;  // never destroyed; Stop joins the threads
    return *p;
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<TTask> t = queue_.front();
      queue_.pop_front();
      t->running = true;
      ++running_;
      lock.unlock();
      TWsHostInfo info;
      std::vector<TWsAddrEntry> addrs;
      int err;
      if (t->family >= 0) {
        const ADDRINFOA hints{0, t->family, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
        std::string canonical;
        err = WsResolve(t->name.c_str(), nullptr, &hints, addrs, canonical);
      } else {
        err = t->byAddr ? WsLookupAddr(t->addr, info) : WsLookupName(t->name.c_str(), info);
      }
      lock.lock();
      --running_;
      if (t->cancelled) continue;
      int len = 0;
      if (err == 0) {
        len = t->family >= 0 ? WsWriteAddrInfo(addrs, t->buf, t->buflen)
                             : WsWriteHostEntry(info, t->buf, t->buflen);
        if (len > t->buflen) err = WSAENOBUFS;  // low word: the size needed
      }
      t->posted = true;
      PostMessage(t->wnd, t->msg, static_cast<WPARAM>(t->handle),
                  WSAMakeAsyncReply(static_cast<WORD>(len > 0xFFFF ? 0xFFFF : len),
                                    static_cast<WORD>(err)));
      Remember(t->handle);
    }
  }

  void Remember(HANDLE h) {
    posted_.push_back(h);
    if (posted_.size() > kRememberPosted) {
      tasks_.erase(posted_.front());
      posted_.pop_front();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<HANDLE, std::shared_ptr<TTask>> tasks_;  // not yet delivered or recent
  std::deque<std::shared_ptr<TTask>> queue_;
  std::deque<HANDLE> posted_;
  std::vector<std::thread> workers_;
  std::size_t running_ = 0;
  HANDLE nextHandle_ = 1;
  bool stopping_ = false;
  bool exiting_ = false;
  bool atExitSet_ = false;
};

// Whether the pool exists, so that a clean-up without lookups creates nothing.
std::atomic<bool> gPoolUsed{false};

HANDLE FailTask(int error) {
  WSASetLastError(error);
  return 0;
}

HANDLE StartTask(std::shared_ptr<TTask> t) {
  gPoolUsed.store(true, std::memory_order_release);
  return TLookupPool::Pool().Start(std::move(t));
}

}  // namespace

void WsStopLookups() {
  if (gPoolUsed.load(std::memory_order_acquire)) TLookupPool::Pool().Stop(false);
}

namespace {

// A lookup of a name: its host entry (family -1) or its address-info records.
HANDLE StartByName(HWND wnd, UINT msg, const char* name, int family, char* buf, int buflen) {
  if (!WsStarted()) return FailTask(WSANOTINITIALISED);
  if (name == nullptr || buf == nullptr || buflen < 0) return FailTask(WSAEFAULT);
  if (family != -1 && family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)
    return FailTask(WSAEAFNOSUPPORT);
  auto t = std::make_shared<TTask>();
  t->name = name;
  t->family = family;
  t->wnd = wnd;
  t->msg = msg;
  t->buf = buf;
  t->buflen = buflen;
  return StartTask(std::move(t));
}

}  // namespace

HANDLE WSAAsyncGetHostByName(HWND wnd, UINT msg, const char* name, char* buf, int buflen) {
  return StartByName(wnd, msg, name, -1, buf, buflen);
}

HANDLE WSAAsyncGetAddrInfo(HWND wnd, UINT msg, const char* name, int family, char* buf,
                           int buflen) {
  return StartByName(wnd, msg, name, family, buf, buflen);
}

HANDLE WSAAsyncGetHostByAddr(HWND wnd, UINT msg, const char* addr, int len, int type, char* buf,
                             int buflen) {
  if (!WsStarted()) return FailTask(WSANOTINITIALISED);
  if (addr == nullptr || buf == nullptr || buflen < 0) return FailTask(WSAEFAULT);
  if (type != AF_INET) return FailTask(WSAEAFNOSUPPORT);
  if (len < 4) return FailTask(WSAEFAULT);
  auto t = std::make_shared<TTask>();
  t->byAddr = true;
  std::memcpy(&t->addr, addr, 4);
  t->wnd = wnd;
  t->msg = msg;
  t->buf = buf;
  t->buflen = buflen;
  return StartTask(std::move(t));
}

int WSACancelAsyncRequest(HANDLE task) {
  if (!WsStarted()) return WsFail(WSANOTINITIALISED);
  return TLookupPool::Pool().Cancel(task);
}

}  // namespace nuv::winsock
