// TClientThreads and its workers: a thread each with a message loop and a component that
// owns the clients made there.
#include <nuv/WSocketS/ClientThreads.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <unordered_map>

#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocketS/WSocketServer.h>

namespace nuv {

namespace {

// Work another thread waits for: it lives on the waiting thread's stack.
struct TCall {
  std::function<void()> fn;
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void Run() {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> hold(m);
    done = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return done; });
  }
};

}  // namespace

// The component of one worker thread: it owns the clients made there and handles what the
// server's thread, the other workers and its own clients post to it.
class TClientWorker : public TNuvWndControl {
 public:
  TClientWorker(TClientThreads& pool, TCustomWSocketServer& server)
      : TNuvWndControl(nullptr), pool_(pool), server_(server) {
    SetMultiThreaded(true);
  }
  ~TClientWorker() override {
    FreeAll();
    FinalCleanup(true);
  }
  const char* ClassName() const override { return "TClientWorker"; }

  int MsgHandlersCount() override { return TNuvWndControl::MsgHandlersCount() + 6; }
  void AllocateMsgHandlers() override {
    TNuvWndControl::AllocateMsgHandlers();
    for (UINT* n : Numbers()) *n = wndHandler_->AllocateMsgHandler(this);
  }
  void FreeMsgHandlers() override {
    if (wndHandler_ != nullptr) {
      for (UINT* n : Numbers()) wndHandler_->FreeMsgHandler(*n);
    }
    TNuvWndControl::FreeMsgHandlers();
  }

  void WndProc(TMessage& msg) override {
    try {
      if (msg.Msg == msgAdopt) {
        Adopt(std::unique_ptr<TClientHandOff>(reinterpret_cast<TClientHandOff*>(msg.LParam)));
      } else if (msg.Msg == msgClosed) {
        Drop(reinterpret_cast<TComponent*>(msg.LParam), static_cast<int>(msg.WParam >> 16),
             static_cast<WORD>(msg.WParam & 0xFFFF));
      } else if (msg.Msg == msgDrop) {
        Drop(reinterpret_cast<TComponent*>(msg.LParam), static_cast<int>(msg.WParam),
             WSAECONNABORTED);
      } else if (msg.Msg == msgDropAll) {
        DropAll();
      } else if (msg.Msg == msgCall) {
        reinterpret_cast<TCall*>(msg.LParam)->Run();
      } else if (msg.Msg == msgStop) {
        stopping_ = true;
        FreeAll();
        PostQuitMessage(0);
      } else {
        TNuvWndControl::WndProc(msg);
      }
    } catch (Exception& e) {
      HandleBackGroundException(e);
    }
  }

  // An exception of the server's events (or of ClientClass) raised here goes to the
  // server's OnBgException on this thread; CanClose is not acted on, since the listening
  // socket belongs to the server's thread.
  void HandleBackGroundException(Exception& e) override {
    bool canClose = true;
    try {
      if (server_.OnBgException) server_.OnBgException(&server_, e, canClose);
    } catch (...) {
    }
  }

  // The accept, second half: the steps the server takes on its own thread when it has no
  // workers, from making the client to the greeting.
  void Adopt(std::unique_ptr<TClientHandOff> h) {
    if (stopping_) {
      pool_.Forget(h->seq);
      WSocket_Guarded_closesocket(h->handle);
      return;
    }
    TWSocketClient* client = nullptr;
    try {
      client = h->clientClass(this);
      Track(client, h->seq);
      pool_.Note(h->seq, client);
      client->SetClientId(h->clientId);
      // Its waits pump this thread's queue, not the application's.
      client->SetMultiThreaded(true);
      server_.TriggerClientCreate(client);
    } catch (...) {
      try {
        WSocket_Guarded_closesocket(h->handle);
        if (client != nullptr) FreeUnconnected(client);
        pool_.Forget(h->seq);  // when no client came of it
      } catch (...) {
      }
      throw;
    }
    client->SetName(h->name);
    client->SetBanner(h->banner);
    client->SetServer(&server_);
    client->SetClosedNotice(Handle(), msgClosed);
    if (h->ssl) client->SetServerSsl(h->sslContext);
    try {
      client->Dup(h->handle);
    } catch (...) {
      FreeUnconnected(client);
      throw;
    }
    if (Holds(client) && client->State() != wsConnected && !client->SessionClosedFlag()) {
      FreeUnconnected(client);
      return;
    }
    server_.TriggerClientConnect(client, 0);
    if (!Holds(client) || client->State() != wsConnected) return;
    if (h->maxClients > 0 && h->maxClients < pool_.Rank(h->seq)) {
      client->SetBanner(h->bannerTooBusy);
      client->SendBanner();
      client->Close();
    } else {
      client->SendBanner();
    }
  }

  // OnClientDisconnect, then the client is freed; nothing when this worker no longer has
  // that client under that id.
  void Drop(TComponent* component, int clientId, WORD error) {
    if (!Holds(component)) return;
    auto* client = static_cast<TWSocketClient*>(component);
    if (client->ClientId() != clientId) return;
    try {
      server_.TriggerClientDisconnect(client, error);
    } catch (...) {
      Free(client);
      throw;
    }
    Free(client);
  }

  void DropAll() {
    while (!clients_.Empty()) {
      auto* first = static_cast<TWSocketClient*>(clients_.At(0));
      Drop(first, first->ClientId(), WSAECONNABORTED);
    }
  }

  // Without events: the server is going.
  void FreeAll() {
    while (!clients_.Empty()) Delete(static_cast<TWSocketClient*>(clients_.Last()));
  }

  UINT msgAdopt = 0, msgClosed = 0, msgDrop = 0, msgDropAll = 0, msgCall = 0, msgStop = 0;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TNuvWndControl::Notification(component, operation);
    if (operation == TOperation::opRemove) Untrack(component);
  }

 private:
  std::vector<UINT*> Numbers() {
    return {&msgAdopt, &msgClosed, &msgDrop, &msgDropAll, &msgCall, &msgStop};
  }
  // A component is compared, never followed, until it is found among ours.
  bool Holds(const TComponent* component) {
    return clients_.Contains(component);
  }
  void Track(TWSocketClient* client, std::uint64_t seq) {
    seqs_[client] = seq;
    clients_.Add(client);
  }
  void Untrack(const TComponent* component) {
    auto it = seqs_.find(component);
    if (it == seqs_.end()) return;
    const std::uint64_t seq = it->second;
    seqs_.erase(it);
    clients_.Remove(component);
    pool_.Forget(seq);
  }
  // Off the lists first: a ClientClass that gave its client another owner leaves us no
  // notice of its removal.
  void Delete(TWSocketClient* client) {
    Untrack(client);
    delete client;
  }
  void Free(TWSocketClient* client) {
    // A handler may have freed it already (Disconnect from OnClientDisconnect).
    if (Holds(client)) Delete(client);
  }
  void FreeUnconnected(TWSocketClient* client) {
    if (!Holds(client)) return;
    // A handle the client took without making it a connection is ours to close.
    if (client->State() == wsClosed && client->HSocket() != INVALID_SOCKET)
      WSocket_Guarded_closesocket(client->HSocket());
    Delete(client);
  }

  TClientThreads& pool_;
  TCustomWSocketServer& server_;
  TPtrOrder<TComponent> clients_;  // in the order they came
  std::unordered_map<const TComponent*, std::uint64_t> seqs_;  // their places in the index
  bool stopping_ = false;
};

struct TClientThreads::TWorker {
  std::thread thread;
  std::promise<void> ready;
  // Set on the worker's thread before ready, constant after it.
  TClientWorker* worker = nullptr;
  DWORD threadId = 0;
  HWND wnd = 0;
};

TClientThreads::TClientThreads(TCustomWSocketServer& server, int count) : server_(server) {
  for (int i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<TWorker>());
    TWorker* w = workers_.back().get();
    std::future<void> ready = w->ready.get_future();
    try {
      w->thread = std::thread([this, w] { Run(w); });
      ready.get();
    } catch (...) {
      Stop();
      throw;
    }
  }
}

TClientThreads::~TClientThreads() { Stop(); }

void TClientThreads::Run(TWorker* w) {
  TClientWorker worker(*this, server_);
  try {
    w->wnd = worker.Handle();
  } catch (...) {
    w->ready.set_exception(std::current_exception());
    return;
  }
  w->worker = &worker;
  w->threadId = GetCurrentThreadId();
  w->ready.set_value();
  worker.MessageLoop();
  // Whatever came after the stop: connections to close, notices about clients gone.
  MSG msg;
  while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    if (msg.message != WM_QUIT) DispatchMessage(&msg);
  }
}

void TClientThreads::Stop() {
  for (auto& w : workers_) {
    if (w->wnd != 0 && !PostMessage(w->wnd, w->worker->msgStop, 0, 0))
      PostThreadMessage(w->threadId, WM_QUIT, 0, 0);
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

void TClientThreads::HandOff(std::unique_ptr<TClientHandOff> handOff) {
  const SOCKET h = handOff->handle;
  if (!workers_.empty()) {
    TWorker* w = workers_[next_++ % workers_.size()].get();
    const std::uint64_t seq = ++seq_;
    handOff->seq = seq;
    {
      // Counted from now on, so that MaxClients sees it before its worker has made it.
      std::lock_guard<std::mutex> hold(lock_);
      index_.insert({seq, TEntry{nullptr, handOff->clientId, w->worker}});
    }
    if (PostMessage(w->wnd, w->worker->msgAdopt, 0, reinterpret_cast<LPARAM>(handOff.get()))) {
      handOff.release();  // the worker's now
      return;
    }
    Forget(seq);
  }
  WSocket_Guarded_closesocket(h);
}

// ---- the index ----------------------------------------------------------------------------

void TClientThreads::Note(std::uint64_t seq, TWSocketClient* client) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = index_.find(seq);
  if (it == index_.end()) return;
  it->second.client = client;
  if (client != nullptr) byClient_[client] = seq;
}

void TClientThreads::Forget(std::uint64_t seq) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = index_.find(seq);
  if (it == index_.end()) return;
  // A client freed and another made at its address before this: the newer one stays.
  auto c = byClient_.find(it->second.client);
  if (c != byClient_.end() && c->second == seq) byClient_.erase(c);
  index_.erase(it);
}

int TClientThreads::Rank(std::uint64_t seq) {
  std::lock_guard<std::mutex> hold(lock_);
  if (index_.find(seq) == index_.end()) return 0;
  return static_cast<int>(index_.order_of_key(seq)) + 1;
}

int TClientThreads::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(index_.size());
}

TWSocketClient* TClientThreads::Client(int index) {
  std::lock_guard<std::mutex> hold(lock_);
  if (index < 0 || index >= static_cast<int>(index_.size())) return nullptr;
  return static_cast<TWSocketClient*>(
      const_cast<TObject*>(index_.find_by_order(static_cast<std::size_t>(index))->second.client));
}

bool TClientThreads::Holds(const TObject* obj) {
  if (obj == nullptr) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return byClient_.count(obj) != 0;
}

// ---- dropping clients ---------------------------------------------------------------------

TClientThreads::TWorker* TClientThreads::CallingWorker() {
  const DWORD self = GetCurrentThreadId();
  for (auto& w : workers_) {
    if (w->threadId == self) return w.get();
  }
  return nullptr;
}

TClientThreads::TWorker* TClientThreads::Find(const TClientWorker* worker) {
  for (auto& w : workers_) {
    if (w->worker == worker) return w.get();
  }
  return nullptr;
}

void TClientThreads::Disconnect(TWSocketClient* client) {
  const TObject* object = client;
  if (object == nullptr) return;
  TEntry entry{};
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto c = byClient_.find(object);
    if (c == byClient_.end()) return;
    auto it = index_.find(c->second);
    if (it == index_.end()) return;
    entry = it->second;
  }
  TWorker* target = Find(entry.worker);
  if (target == nullptr) return;
  // Compared, never followed, until the worker has found it among its own.
  TComponent* component = client;
  TWorker* self = CallingWorker();
  TClientWorker* worker = target->worker;
  const int id = entry.clientId;
  if (self == target) {
    worker->Drop(component, id, WSAECONNABORTED);
    return;
  }
  if (self != nullptr) {
    // Two workers waiting for each other would never wake: post, do not wait.
    PostMessage(target->wnd, worker->msgDrop, static_cast<WPARAM>(id),
                reinterpret_cast<LPARAM>(component));
    return;
  }
  TCall call;
  call.fn = [worker, component, id] { worker->Drop(component, id, WSAECONNABORTED); };
  if (!PostMessage(target->wnd, worker->msgCall, 0, reinterpret_cast<LPARAM>(&call))) return;
  call.Wait();
  if (call.error) std::rethrow_exception(call.error);
}

void TClientThreads::DisconnectAll() {
  if (TWorker* self = CallingWorker()) {
    for (auto& w : workers_) {
      if (w.get() != self) PostMessage(w->wnd, w->worker->msgDropAll, 0, 0);
    }
    self->worker->DropAll();
    return;
  }
  // Every worker at once; each queue takes the connections handed to it before this first.
  std::vector<TCall> calls(workers_.size());
  std::vector<bool> posted(workers_.size(), false);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    TClientWorker* worker = workers_[i]->worker;
    calls[i].fn = [worker] { worker->DropAll(); };
    posted[i] = PostMessage(workers_[i]->wnd, worker->msgCall, 0,
                            reinterpret_cast<LPARAM>(&calls[i])) != 0;
  }
  std::exception_ptr error;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!posted[i]) continue;
    calls[i].Wait();
    if (calls[i].error && !error) error = calls[i].error;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace nuv
