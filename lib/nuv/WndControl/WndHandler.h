/// @file
/// The hidden-window pool: windows shared by the components of one thread, each serving
/// MaxMsgPerWindow message numbers that map straight to the component that reserved them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/messages/Messages.h>
#include <nuv/platform/rtl/SyncObjs.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

class TNuvWndControl;
class TNuvWndHandlerList;

inline constexpr UINT MaxMsgPerWindow = 100;
inline constexpr UINT FirstMsgNumber = WM_USER + 1;  ///< 1025
inline constexpr const char* NuvWndClassName = "NuvWndControlWindowClass";
inline constexpr const char* WndControlUnitName = "WndControl";

/// The record every message handler gets; Result is what the window procedure returns.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

NUV_DECLARE_EXCEPTION(ENuvException, Exception);
NUV_DECLARE_EXCEPTION(ENuvTimerException, Exception);

class TNuvWndHandler;
using TNuvMsgMap = std::array<TNuvWndControl*, MaxMsgPerWindow>;
using TWndBgExceptionEvent = std::function<void(TNuvWndHandler* sender, Exception& e, bool& canClose)>;
using TWndMessageEvent = std::function<void(TNuvWndHandler* sender, TMessage& msg, bool& handled)>;

/// One hidden window and the map of its message numbers. Freeing the object does not
/// destroy its window. Owner thread only, apart from what the pool does under PoolLock.
class TNuvWndHandler : public TObject {
 public:
  TNuvWndHandler() { MsgMap.fill(nullptr); }
  const char* ClassName() const override { return "TNuvWndHandler"; }

  void AllocateHWnd();
  void DeallocateHWnd();
  UINT AllocateMsgHandler(TNuvWndControl* control);
  void FreeMsgHandler(UINT& msg);
  int FreeSlots() const { return static_cast<int>(MaxMsgPerWindow) - UsedSlots; }
  /// While one lives, the thread's list hears of the free numbers once, at its end, and
  /// the messages still queued for the numbers given back go in one sweep per run of
  /// numbers: a control takes or gives back all its numbers at a time.
  class TNumbersBatch {
   public:
    explicit TNumbersBatch(TNuvWndHandler* h) : h_(h) {
      if (h_ != nullptr) ++h_->batch_;
    }
    ~TNumbersBatch() {
      if (h_ == nullptr || --h_->batch_ != 0) return;
      h_->RemoveFreedMessages();
      if (h_->batchChanged_) {
        h_->batchChanged_ = false;
        h_->SlotsChanged();
      }
    }
    TNumbersBatch(const TNumbersBatch&) = delete;
    TNumbersBatch& operator=(const TNumbersBatch&) = delete;

   private:
    TNuvWndHandler* h_;
  };
  void WndProc(TMessage& msg);

  HWND Handle = 0;
  TNuvMsgMap MsgMap;
  UINT FirstMsg = 0;
  int UsedSlots = 0;
  TNuvWndHandlerList* ThreadList = nullptr;
  /// Extension points; nothing in the library assigns them.
  /// @{
  TWndBgExceptionEvent OnWindowBgException;
  TWndMessageEvent OnMessage;
  /// @}

 private:
  friend class TNuvWndHandlerList;
  void SlotsChanged();
  // Removes what is queued for the numbers freed since the last sweep.
  void RemoveFreedMessages();
  std::size_t listSlot_ = 0;  // its place in ThreadList
  // Numbers freed in the running batch whose queued messages are still to go.
  std::array<UINT, 16> freed_{};
  int freedCount_ = 0;
  int batch_ = 0;
  bool batchChanged_ = false;
  // Bit i set: MsgMap[i] is taken. Finds the lowest free number without a walk.
  std::array<std::uint64_t, (MaxMsgPerWindow + 63) / 64> taken_{};
};

/// The window objects of one thread, in creation order, and a tree over them that finds
/// the first with enough free numbers in O(log n) steps, however many windows are full.
class TNuvWndHandlerList : public TObject {
 public:
  const char* ClassName() const override { return "TNuvWndHandlerList"; }
  int Count() const { return count_; }
  // The one at index i in creation order (a walk: for inspection).
  TNuvWndHandler* Handler(int i) const;
  void Add(TNuvWndHandler* h);
  // Takes h out; false when it is not in this list.
  bool Remove(TNuvWndHandler* h);
  // The first in creation order with at least n free numbers; nil if none has.
  TNuvWndHandler* FirstWithFree(int n) const;
  // Called by h whenever its number of free numbers changes.
  void FreeSlotsChanged(const TNuvWndHandler* h);

  DWORD OwnerThread = 0;

 private:
  void Update(std::size_t slot);
  // Closes the holes left by removed objects and sizes the tree for at least `room` slots.
  void Rebuild(std::size_t room);

  std::vector<TNuvWndHandler*> slots_;  // in creation order; nil: removed
  // Leaves from most_.size() / 2 on, one per slot: its free numbers (-1 for none there);
  // every other node the most of its two children.
  std::vector<int> most_;
  int count_ = 0;
};

/// One per process. Callers of GetWndHandler and FreeWndHandler hold PoolLock.
class TNuvWndHandlerPool : public TObject {
 public:
  TNuvWndHandlerPool() { InitializeCriticalSection(PoolLock); }
  ~TNuvWndHandlerPool() override;
  const char* ClassName() const override { return "TNuvWndHandlerPool"; }

  TNuvWndHandler* GetWndHandler(UINT msgCount, DWORD threadId);
  void FreeWndHandler(TNuvWndHandler*& handler);
  void Lock() { EnterCriticalSection(PoolLock); }
  void Unlock() { LeaveCriticalSection(PoolLock); }

  TList ThreadLists;  ///< of TNuvWndHandlerList
  TRTLCriticalSection PoolLock;
};

/// The window procedure of the hidden-window class: the only entry from the platform.
LRESULT HiddenWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

/// Process-wide state of the pool.
/// @{
extern TNuvWndHandlerPool* WndHandlerPool;
extern TRTLCriticalSection ClassLock;
extern int WindowCount;
extern bool UnitFinalized;
extern UINT TimerMsg;
/// @}

/// Frees the pool when no thread owns windows any more.
void TeardownPool();
/// Start-up and shut-down of the unit; both run once per process on their own (static
/// start-up and exit). Exposed so a program or test can shut the unit down early.
/// @{
void InitializeWndControlUnit();
void FinalizeWndControlUnit();
/// @}

}  // namespace nuv
