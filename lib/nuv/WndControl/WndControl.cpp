/*
 * Ties a component to a hidden window that it shares with other components of the same thread, and
 * pumps that thread's messages. The window is made on first need, by whichever thread asks; the
 * component borrows a handler from the pool and reserves message numbers in it, and those numbers
 * route messages to its WndProc. Exceptions raised there end in HandleBackGroundException.
 * Teardown gives the numbers back first, then the handler once nobody uses it.
 */
#include <nuv/WndControl/WndControl.h>

#include <atomic>
#include <mutex>

namespace nuv {

namespace {

std::mutex g_hookLock;
TProcessMessagesHook g_processMessages;
std::atomic<bool> g_appTerminated{false};

void DefaultProcessMessages() {
  MSG msg;
  while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      g_appTerminated = true;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

}  // namespace

void SetApplicationProcessMessages(TProcessMessagesHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_processMessages = std::move(hook);
}

// The hook is copied under the lock and run outside it: it may pump messages for long, or install
// another hook, which would deadlock on the held mutex.
void ApplicationProcessMessages() {
  TProcessMessagesHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    hook = g_processMessages;
  }
  if (hook)
    hook();
  else
    DefaultProcessMessages();
}

bool ApplicationTerminated() { return g_appTerminated; }
void SetApplicationTerminated(bool v) { g_appTerminated = v; }

// ---- TNuvWndControl -----------------------------------------------------------------

TNuvWndControl::TNuvWndControl(TComponent* owner) : TComponent(owner) {}

TNuvWndControl::~TNuvWndControl() { FinalCleanup(true); }

HWND TNuvWndControl::Handle() {
  if (handle_ == 0) AllocateHWnd();
  return handle_;
}

void TNuvWndControl::FinalCleanup(bool /*destroying*/) {
  if (resourcesReleased_) return;
  DeallocateHWnd();
  resourcesReleased_ = true;
}

void TNuvWndControl::WndProc(TMessage& msg) {
  try {
    // HandleReleaseMessage deletes this object, so nothing after that branch may touch a member.
    if (msg.Msg == msgRelease_)
      HandleReleaseMessage(msg);
    else
      msg.Result = DefWindowProc(handle_, msg.Msg, msg.WParam, msg.LParam);
  } catch (Exception& e) {
    HandleBackGroundException(e);
  }
}

void TNuvWndControl::HandleBackGroundException(Exception& e) {
  // Stays true with no handler assigned, so an unhandled exception aborts the component.
  bool canClose = true;
  if (OnBgException) {
    try {
      TriggerBgException(e, canClose);
    } catch (...) {
    }
  }
  if (canClose) {
    try {
      AbortComponent();
    } catch (...) {
    }
  }
}

void TNuvWndControl::TriggerBgException(Exception& e, bool& canClose) {
  if (OnBgException) OnBgException(this, e, canClose);
}

void TNuvWndControl::HandleReleaseMessage(TMessage& /*msg*/) { delete this; }

void TNuvWndControl::AllocateHWnd() {
  if (handle_ != 0) return;
  NuvAssert(!UnitFinalized, "Unit is already finalized, check your threads!!!", WndControlUnitName);
  threadId_ = GetCurrentThreadId();
  TNuvWndHandlerPool* pool = WndHandlerPool;
  // Lock order is the pool first, then ClassLock, which the handler takes while making its window.
  pool->Lock();
  try {
    if (wndHandler_ == nullptr)
      wndHandler_ = pool->GetWndHandler(static_cast<UINT>(MsgHandlersCount()), threadId_);
    wndHandler_->AllocateHWnd();
    handle_ = wndHandler_->Handle;
    TNuvWndHandler::TNumbersBatch batch(wndHandler_);
    AllocateMsgHandlers();
  } catch (...) {
    pool->Unlock();
    throw;
  }
  pool->Unlock();
}

void TNuvWndControl::DeallocateHWnd() {
  if (handle_ == 0) return;
  TNuvWndHandlerPool* pool = WndHandlerPool;
  pool->Lock();
  try {
    {
      // The inner scope ends the batch while its handler still exists; FreeWndHandler may delete
      // it.
      TNuvWndHandler::TNumbersBatch batch(wndHandler_);
      FreeMsgHandlers();
    }
    if (wndHandler_ != nullptr && wndHandler_->UsedSlots <= 0) pool->FreeWndHandler(wndHandler_);
  } catch (...) {
    handle_ = 0;
    wndHandler_ = nullptr;
    threadId_ = 0;
    pool->Unlock();
    throw;
  }
  handle_ = 0;
  wndHandler_ = nullptr;
  threadId_ = 0;
  pool->Unlock();
  // Components can outlive the unit's shut-down; the last to go deletes the pool, hence only after
  // Unlock.
  if (UnitFinalized) TeardownPool();
}

// Must cover every number AllocateMsgHandlers takes: an override adding three returns 4, or the
// chosen handler may run out of slots.
int TNuvWndControl::MsgHandlersCount() { return 1; }

void TNuvWndControl::AllocateMsgHandlers() { msgRelease_ = wndHandler_->AllocateMsgHandler(this); }

// Also discards queued messages for the number, so a pending Release cannot reach its next holder.
void TNuvWndControl::FreeMsgHandlers() {
  if (wndHandler_ != nullptr) wndHandler_->FreeMsgHandler(msgRelease_);
}

void TNuvWndControl::AbortComponent() {}

void TNuvWndControl::Release() { PostMessage(Handle(), msgRelease_, 0, 0); }

void TNuvWndControl::ThreadAttach() {
  if (handle_ != 0) throw ENuvException("Cannot attach when not detached");
  AllocateHWnd();
}

void TNuvWndControl::ThreadDetach() {
  // Without a window threadId_ is 0, so a second detach throws too.
  if (GetCurrentThreadId() != threadId_) throw ENuvException("Cannot detach from another thread");
  DeallocateHWnd();
}

void TNuvWndControl::MessageLoop() {
  MSG msg;
  // -1 (a thread whose queue cannot be made) ends the loop as the quit message does,
  // instead of asking again without end.
  while (GetMessage(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  terminated_ = true;
}

bool TNuvWndControl::ProcessMessage() {
  MSG msg;
  if (!PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    terminated_ = true;
    // True for the quit message as well, so ProcessMessages drains on past it; callers learn of it
    // from Terminated().
    return true;
  }
  TranslateMessage(&msg);
  DispatchMessage(&msg);
  return true;
}

void TNuvWndControl::ProcessMessages() {
  while (ProcessMessage()) {
  }
}

void TNuvWndControl::MessagePump() {
  if (multiThreaded_)
    ProcessMessages();
  else
    ApplicationProcessMessages();
}

}  // namespace nuv
