/// @file
/// The base class of every component that receives asynchronous events through a hidden
/// window of its thread, and the unit's public names.
#pragma once

#include <functional>

#include <nuv/WndControl/WndHandler.h>
#include <nuv/WndControl/Wrappers.h>
#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/Events.h>

namespace nuv {

using TBgExceptionEvent = TNuvEvent<void(TObject* sender, Exception& e, bool& canClose)>;

/// A component bound to the thread that allocates its window. All its messages, hence
/// all its events, run on that thread.
///
/// Destruction: the destructor runs FinalCleanup(true), which releases the window and the
/// numbers once. A descendant that reserves numbers of its own calls FinalCleanup(true) in
/// its own destructor, so that its FreeMsgHandlers override still runs.
class TNuvWndControl : public TComponent {
 public:
  explicit TNuvWndControl(TComponent* owner);
  ~TNuvWndControl() override;
  const char* ClassName() const override { return "TNuvWndControl"; }

  /// Allocates the window first when there is none.
  HWND Handle();
  DWORD ThreadId() const { return threadId_; }
  bool Terminated() const { return terminated_; }
  void SetTerminated(bool v) { terminated_ = v; }
  bool MultiThreaded() const { return multiThreaded_; }
  void SetMultiThreaded(bool v) { multiThreaded_ = v; }
  TNuvWndHandler* WndHandler() const { return wndHandler_; }
  UINT MsgRelease() const { return msgRelease_; }
  bool ResourcesReleased() const { return resourcesReleased_; }

  TBgExceptionEvent OnBgException;

  virtual void FinalCleanup(bool destroying);
  virtual void WndProc(TMessage& msg);
  virtual void HandleBackGroundException(Exception& e);
  virtual void TriggerBgException(Exception& e, bool& canClose);
  virtual void HandleReleaseMessage(TMessage& msg);
  virtual void AllocateHWnd();
  virtual void DeallocateHWnd();
  virtual int MsgHandlersCount();
  virtual void AllocateMsgHandlers();
  virtual void FreeMsgHandlers();
  virtual void AbortComponent();
  /// Destroys the component later, on its own thread, after the caller's handler returned.
  virtual void Release();
  virtual void ThreadAttach();
  virtual void ThreadDetach();
  virtual void MessageLoop();
  virtual bool ProcessMessage();
  virtual void ProcessMessages();
  virtual void MessagePump();

 protected:
  HWND handle_ = 0;
  DWORD threadId_ = 0;
  bool resourcesReleased_ = false;
  bool terminated_ = false;
  bool multiThreaded_ = false;
  TNuvWndHandler* wndHandler_ = nullptr;
  UINT msgRelease_ = 0;
};

/// The application-wide message processing that MessagePump uses when not multi-threaded.
/// The programs' forms layer installs its own; the default drains the calling thread's
/// queue (the main thread's, where it belongs) and records a quit message it meets.
/// @{
using TProcessMessagesHook = std::function<void()>;
void SetApplicationProcessMessages(TProcessMessagesHook hook);
void ApplicationProcessMessages();
/// @}
/// Set by the default hook when it meets WM_QUIT, or by the forms layer.
/// @{
bool ApplicationTerminated();
void SetApplicationTerminated(bool v);
/// @}

}  // namespace nuv
