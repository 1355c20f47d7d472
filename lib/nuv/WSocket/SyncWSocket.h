/// @file
/// The synchronous helpers: code written in a blocking style starts an asynchronous
/// operation and waits, with the thread's messages flowing (so the socket's own events
/// still run), until a flag set by one of those event handlers becomes true.
///
/// Thread rules: the wait runs on the calling thread and pumps the queue MessagePump
/// chooses; the flag must be set by code running on that thread.
#pragma once

#include <functional>

#include <nuv/WSocket/LineWSocket.h>

namespace nuv {

/// The result of a wait that gave up.
inline constexpr int SyncTimeoutError = 12001;

/// @copydoc nuv/WSocket/SyncWSocket.h
class TCustomSyncWSocket : public TCustomLineWSocket {
 public:
  using TCustomLineWSocket::TCustomLineWSocket;
  const char* ClassName() const override { return "TCustomSyncWSocket"; }

  // ---- virtual operations added, in slot order -----------------------------------------
  /// Clears doneFlag, calls proc when it is assigned, then waits as WaitUntilDone.
  virtual int StartAndWait(const std::function<void()>& proc, bool& doneFlag);
  /// 0 once doneFlag is true (at once when it already is, without pumping); 12001 when
  /// SyncTimeout ms have passed, or the application or this component is terminating.
  virtual int WaitUntilDone(bool& doneFlag);

  // ---- properties -------------------------------------------------------------------------
  /// Milliseconds; 0 or less waits without a time limit.
  int SyncTimeout() const { return ColdSyncTimeout(); }
  void SetSyncTimeout(int value) { SetColdSyncTimeout(value); }
  /// The tick count at which the current wait gives up.
  DWORD SyncTimeStop() const { return ColdSyncTimeStop(); }
};

}  // namespace nuv
