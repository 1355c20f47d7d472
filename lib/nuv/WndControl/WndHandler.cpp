#include <nuv/WndControl/WndHandler.h>

#include <algorithm>
#include <bit>
#include <string>
#include <typeinfo>

#include <nuv/WndControl/WndControl.h>

namespace nuv {

TNuvWndHandlerPool* WndHandlerPool = nullptr;
TRTLCriticalSection ClassLock;
int WindowCount = 0;
bool UnitFinalized = false;
UINT TimerMsg = 0;

namespace {

// Leaves a critical section on every way out of a scope.
class TLockGuard {
 public:
  explicit TLockGuard(TRTLCriticalSection& cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~TLockGuard() { LeaveCriticalSection(cs_); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TRTLCriticalSection& cs_;
};

// A message is most often the first touch of its component since the system calls of
// the last turn pushed it out of the caches, and the handler's path reads fields all over
// it, each load waiting for the one before (its vtable pointer first). Asking for the
// lines of a socket-sized object at once overlaps those misses; a smaller object costs a
// few lines fetched for nothing.
inline constexpr int kPrefetchLines = 11;

void PrefetchControl(const TNuvWndControl* control) {
  const auto* p = reinterpret_cast<const char*>(control);
  for (int i = 0; i < kPrefetchLines; ++i) __builtin_prefetch(p + 64 * i);
}

}  // namespace

// ---- TNuvWndHandler -----------------------------------------------------------------

void TNuvWndHandler::AllocateHWnd() {
  if (Handle != 0) return;
  TLockGuard guard(ClassLock);
  const HINSTANCE instance = GetModuleHandle();
  WNDCLASS existing;
  if (!GetClassInfo(instance, NuvWndClassName, &existing)) {
    WNDCLASS wc;
    wc.style = 0;
    wc.lpfnWndProc = HiddenWndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = sizeof(void*) == 4 ? 4 : static_cast<int>(sizeof(void*));
    wc.hInstance = instance;
    wc.lpszClassName = NuvWndClassName;
    if (RegisterClass(&wc) == 0)
      throw ENuvException("Unable to register TNuvWndControl hidden window class. Error #" +
                          std::to_string(GetLastError()) + ".");
  }
  const HWND wnd = CreateWindowEx(WS_EX_TOOLWINDOW, NuvWndClassName, "", WS_POPUP, 0, 0, 0, 0, 0,
                                  0, instance, nullptr);
  if (wnd == 0)
    throw ENuvException("Unable to create TNuvWndControl hidden window.  Error #" +
                        std::to_string(GetLastError()) + ".");
  Handle = wnd;
  SetWindowLongPtr(Handle, 0, reinterpret_cast<LONG_PTR>(static_cast<TObject*>(this)));
  ++WindowCount;
}

void TNuvWndHandler::DeallocateHWnd() {
  if (Handle == 0) return;
  MsgMap.fill(nullptr);
  SetWindowLongPtr(Handle, 0, 0);
  DestroyWindow(Handle);
  Handle = 0;
  TLockGuard guard(ClassLock);
  if (--WindowCount <= 0) UnregisterClass(NuvWndClassName, GetModuleHandle());
}

UINT TNuvWndHandler::AllocateMsgHandler(TNuvWndControl* control) {
  if (FirstMsg < WM_USER) throw ENuvException("MsgLow not defined");
  if (UsedSlots >= static_cast<int>(MaxMsgPerWindow)) throw ENuvException("No more free message");
  RemoveFreedMessages();  // a number given back in this batch may be the one taken
  for (std::size_t w = 0; w < taken_.size(); ++w) {
    if (taken_[w] == ~std::uint64_t{0}) continue;
    const UINT i = static_cast<UINT>(w * 64 + static_cast<std::size_t>(std::countr_one(taken_[w])));
    if (i >= MaxMsgPerWindow) break;
    taken_[w] |= std::uint64_t{1} << (i % 64);
    MsgMap[i] = control;
    ++UsedSlots;
    SlotsChanged();
    return FirstMsg + i;
  }
  throw ENuvException("No more free message");
}

void TNuvWndHandler::SlotsChanged() {
  if (batch_ > 0)
    batchChanged_ = true;
  else if (ThreadList != nullptr)
    ThreadList->FreeSlotsChanged(this);
}

void TNuvWndHandler::FreeMsgHandler(UINT& msg) {
  if (msg == 0) return;
  if (FirstMsg < WM_USER) throw ENuvException("MsgLow not defined");
  if (msg < FirstMsg || msg >= FirstMsg + MaxMsgPerWindow)
    throw ENuvException("Msg value out of bound");
  TNuvWndControl*& entry = MsgMap[msg - FirstMsg];
  if (entry == nullptr) throw ENuvException("Msg not registered");
  entry = nullptr;
  const UINT i = msg - FirstMsg;
  taken_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  --UsedSlots;
  SlotsChanged();
  // Purge by (window, number) directly: a PeekMessage loop would also take a WM_QUIT,
  // which passes every number filter. In a batch, once for all its numbers.
  if (Handle != 0) {
    if (freedCount_ == static_cast<int>(freed_.size())) RemoveFreedMessages();
    freed_[static_cast<std::size_t>(freedCount_++)] = msg;
    if (batch_ == 0) RemoveFreedMessages();
  }
  msg = 0;
  if (UsedSlots == 0) {
    RemoveFreedMessages();
    DeallocateHWnd();
  }
}

void TNuvWndHandler::RemoveFreedMessages() {
  if (freedCount_ == 0) return;
  UINT* first = freed_.data();
  UINT* last = first + freedCount_;
  freedCount_ = 0;
  if (Handle == 0) return;
  std::sort(first, last);
  // A run of consecutive numbers, all freed here, holds no other control's messages.
  for (UINT* run = first; run != last;) {
    UINT* end = run + 1;
    while (end != last && *end == *(end - 1) + 1) ++end;
    RemoveQueuedMessages(Handle, *run, *(end - 1));
    run = end;
  }
}

void TNuvWndHandler::WndProc(TMessage& m) {
  try {
    if (m.Msg >= FirstMsg && m.Msg < FirstMsg + MaxMsgPerWindow) {
      if (TNuvWndControl* control = MsgMap[m.Msg - FirstMsg]) {
        PrefetchControl(control);
        control->WndProc(m);
        return;
      }
    }
    if (OnMessage) {
      bool handled = false;
      OnMessage(this, m, handled);
      if (handled) return;
    }
    // Reserved for timer components named by wParam; there are none, so both are
    // consumed here and never reach the default procedure.
    if (m.Msg == WM_TIMER || (TimerMsg != 0 && m.Msg == TimerMsg)) {
      m.Result = 0;
      return;
    }
    m.Result = DefWindowProc(Handle, m.Msg, m.WParam, m.LParam);
  } catch (Exception& e) {
    if (OnWindowBgException) {
      bool canClose = true;
      OnWindowBgException(this, e, canClose);
    }
  }
}

// ---- TNuvWndHandlerList -------------------------------------------------------------

TNuvWndHandler* TNuvWndHandlerList::Handler(int i) const {
  for (TNuvWndHandler* h : slots_)
    if (h != nullptr && i-- == 0) return h;
  return nullptr;
}

void TNuvWndHandlerList::Add(TNuvWndHandler* h) {
  if (slots_.size() >= most_.size() / 2) Rebuild(slots_.size() + 1);
  h->listSlot_ = slots_.size();
  slots_.push_back(h);
  ++count_;
  Update(h->listSlot_);
}

bool TNuvWndHandlerList::Remove(TNuvWndHandler* h) {
  const std::size_t slot = h->listSlot_;
  if (slot >= slots_.size() || slots_[slot] != h) return false;
  slots_[slot] = nullptr;
  --count_;
  Update(slot);
  while (!slots_.empty() && slots_.back() == nullptr) slots_.pop_back();
  // More holes than objects: closing them is paid for by the removals that made them.
  if (slots_.size() > 2 * static_cast<std::size_t>(count_) + 16) Rebuild(slots_.size());
  return true;
}

TNuvWndHandler* TNuvWndHandlerList::FirstWithFree(int n) const {
  if (most_.empty() || most_[1] < n) return nullptr;
  const std::size_t leaves = most_.size() / 2;
  std::size_t node = 1;
  while (node < leaves) node = most_[2 * node] >= n ? 2 * node : 2 * node + 1;
  return slots_[node - leaves];
}

void TNuvWndHandlerList::FreeSlotsChanged(const TNuvWndHandler* h) {
  if (h->listSlot_ < slots_.size() && slots_[h->listSlot_] == h) Update(h->listSlot_);
}

void TNuvWndHandlerList::Update(std::size_t slot) {
  std::size_t node = most_.size() / 2 + slot;
  most_[node] = slot < slots_.size() && slots_[slot] != nullptr ? slots_[slot]->FreeSlots() : -1;
  // Up to the first node whose value stays: the ones above it depend on nothing else.
  for (node /= 2; node >= 1; node /= 2) {
    const int v = std::max(most_[2 * node], most_[2 * node + 1]);
    if (most_[node] == v) break;
    most_[node] = v;
  }
}

void TNuvWndHandlerList::Rebuild(std::size_t room) {
  std::erase(slots_, nullptr);
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i]->listSlot_ = i;
  std::size_t leaves = 16;
  while (leaves < std::max(room, slots_.size())) leaves *= 2;
  most_.assign(2 * leaves, -1);
  for (std::size_t i = 0; i < slots_.size(); ++i) most_[leaves + i] = slots_[i]->FreeSlots();
  for (std::size_t node = leaves - 1; node >= 1; --node)
    most_[node] = std::max(most_[2 * node], most_[2 * node + 1]);
}

// ---- TNuvWndHandlerPool -------------------------------------------------------------

TNuvWndHandlerPool::~TNuvWndHandlerPool() { DeleteCriticalSection(PoolLock); }

TNuvWndHandler* TNuvWndHandlerPool::GetWndHandler(UINT msgCount, DWORD threadId) {
  NuvAssert(msgCount <= MaxMsgPerWindow, "NUV message IDs out of bounds!", WndControlUnitName);
  TNuvWndHandlerList* list = nullptr;
  for (int i = ThreadLists.Count() - 1; i >= 0; --i) {
    auto* l = static_cast<TNuvWndHandlerList*>(ThreadLists.Items(i));
    if (l->OwnerThread == threadId) {
      list = l;
      break;
    }
  }
  if (list == nullptr) {
    list = new TNuvWndHandlerList;
    list->OwnerThread = threadId;
    ThreadLists.Add(list);
  }
  if (TNuvWndHandler* h = list->FirstWithFree(static_cast<int>(msgCount))) return h;
  auto* h = new TNuvWndHandler;
  h->ThreadList = list;
  h->FirstMsg = FirstMsgNumber;
  list->Add(h);
  return h;
}

void TNuvWndHandlerPool::FreeWndHandler(TNuvWndHandler*& handler) {
  TNuvWndHandlerList* list = handler->ThreadList;
  if (list == nullptr || !list->Remove(handler)) return;
  if (list->Count() == 0) {
    ThreadLists.Remove(list);
    delete list;
  }
  delete handler;
  handler = nullptr;
}

// ---- the window procedure -----------------------------------------------------------

LRESULT HiddenWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* obj = reinterpret_cast<TObject*>(GetWindowLongPtr(wnd, 0));
  // The window long is nearly always a handler itself: an exact type match spares the
  // cast's walk of the class graph on every message.
  TNuvWndHandler* handler = nullptr;
  if (obj != nullptr)
    handler = typeid(*obj) == typeid(TNuvWndHandler) ? static_cast<TNuvWndHandler*>(obj)
                                                      : dynamic_cast<TNuvWndHandler*>(obj);
  if (handler == nullptr) return DefWindowProc(wnd, msg, wParam, lParam);
  TMessage m{msg, wParam, lParam, 0};
  handler->WndProc(m);
  return m.Result;
}

// ---- unit start-up and shut-down ----------------------------------------------------

void TeardownPool() {
  TNuvWndHandlerPool* pool = WndHandlerPool;
  if (pool == nullptr) return;
  pool->Lock();
  if (pool->ThreadLists.Count() > 0) {
    pool->Unlock();
    return;
  }
  WndHandlerPool = nullptr;
  pool->Unlock();
  delete pool;
  DeleteCriticalSection(ClassLock);
}

namespace {

void RegisterTimerMsg() {
  TimerMsg = RegisterWindowMessage("QUORVANE_NUV_THREAD_TIMER");
  if (TimerMsg == 0) throw ENuvTimerException(SysErrorMessage(static_cast<int>(GetLastError())));
}

bool g_unitStarted = false;

// Runs the unit's start-up with the program's static initialisation and its shut-down
// at exit.
struct TWndControlUnit {
  TWndControlUnit() { InitializeWndControlUnit(); }
  ~TWndControlUnit() { FinalizeWndControlUnit(); }
} g_unit;

}  // namespace

void InitializeWndControlUnit() {
  if (g_unitStarted) return;
  g_unitStarted = true;
  WndHandlerPool = new TNuvWndHandlerPool;
  InitializeCriticalSection(ClassLock);
  RegisterTimerMsg();
}

void FinalizeWndControlUnit() {
  if (UnitFinalized) return;
  TeardownPool();
  UnitFinalized = true;
}

}  // namespace nuv
