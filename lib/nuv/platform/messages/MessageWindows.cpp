#include <nuv/platform/messages/MessageWindows.h>

#include <mutex>
#include <new>
#include <vector>

#include <nuv/platform/messages/MessageClasses.h>
#include <nuv/platform/messages/MessageQueue.h>

namespace nuv {

std::atomic<TMsgWindowSlot*> gMsgWindowChunks[kMsgWindowChunks];

namespace {

// Slot allocation: rare next to posting and dispatch, so one mutex.
struct TSlotAllocator {
  std::mutex mutex;
  std::vector<std::uint32_t> free;
  std::uint32_t used = 0;  // indexes below this have been handed out once

  static TSlotAllocator& Get() {
    static TSlotAllocator& allocator = *new TSlotAllocator;  // outlives every thread
    return allocator;
  }
};

TMsgWindowSlot* SlotAt(std::uint32_t index) {
  return &gMsgWindowChunks[index / kMsgWindowChunk].load(std::memory_order_acquire)[index % kMsgWindowChunk];
}

// A free slot index, or false when the table is full or memory is short.
bool AllocateSlot(std::uint32_t* index) {
  TSlotAllocator& a = TSlotAllocator::Get();
  std::lock_guard guard(a.mutex);
  if (!a.free.empty()) {
    *index = a.free.back();
    a.free.pop_back();
    return true;
  }
  if (a.used == kMsgWindowChunk * kMsgWindowChunks) return false;
  std::atomic<TMsgWindowSlot*>& chunk = gMsgWindowChunks[a.used / kMsgWindowChunk];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    auto* slots = new (std::nothrow) TMsgWindowSlot[kMsgWindowChunk];
    if (slots == nullptr) return false;
    chunk.store(slots, std::memory_order_release);
  }
  try {
    a.free.reserve(a.used + 1);  // so that freeing the slot later cannot fail
  } catch (const std::bad_alloc&) {
    return false;
  }
  *index = a.used++;
  return true;
}

void FreeSlot(std::uint32_t index) {
  TSlotAllocator& a = TSlotAllocator::Get();
  std::lock_guard guard(a.mutex);
  a.free.push_back(index);
}

// Invalidates the slot and hands it back; the next window there gets a new generation.
void RetireWindow(HWND wnd, TMsgWindowSlot& slot, TMsgQueue& q) {
  const auto index = static_cast<std::uint32_t>(wnd) - 1;
  const std::uint64_t gen = (slot.state.load(std::memory_order_relaxed) >> 32) + 1;
  q.KillWindowTimers(wnd);
  q.Invalidate(slot.state, (gen & 0xFFFFFFFFu) << 32, wnd);
  std::vector<std::uint32_t>& owned = q.Windows();
  const std::uint32_t last = owned.back();
  owned[slot.ownedPos] = last;
  SlotAt(last)->ownedPos = slot.ownedPos;
  owned.pop_back();
  slot.userData.store(0, std::memory_order_relaxed);
  MsgClassRemoveWindow(slot.cls);
  slot.cls = nullptr;
  FreeSlot(index);
}

}  // namespace

HWND MsgCreateWindow(TMsgClass* cls, TMsgQueue& q) {
  std::uint32_t index = 0;
  try {
    q.Windows().reserve(q.Windows().size() + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!AllocateSlot(&index)) return 0;
  TMsgWindowSlot& slot = *SlotAt(index);
  const std::uint64_t gen = slot.state.load(std::memory_order_relaxed) >> 32;
  slot.queue.store(&q, std::memory_order_relaxed);
  slot.userData.store(0, std::memory_order_relaxed);
  slot.proc = cls->wc.lpfnWndProc;
  slot.cls = cls;
  slot.destroying = false;
  slot.ownedPos = static_cast<std::uint32_t>(q.Windows().size());
  q.Windows().push_back(index);
  slot.state.store((gen << 32) | GetCurrentThreadId(), std::memory_order_release);
  return static_cast<HWND>((gen << 32) | (index + 1));
}

void MsgDestroyWindow(HWND wnd, TMsgWindowSlot& slot, TMsgQueue& q) {
  if (slot.destroying) return;  // DestroyWindow from inside its own WM_DESTROY
  slot.destroying = true;
  // The slot is retired even when the window procedure throws.
  struct TRetire {
    HWND wnd;
    TMsgWindowSlot& slot;
    TMsgQueue& q;
    ~TRetire() { RetireWindow(wnd, slot, q); }
  } retire{wnd, slot, q};
  slot.proc(wnd, WM_DESTROY, 0, 0);
}

void MsgWindowsThreadEnded(TMsgQueue& q) {
  while (!q.Windows().empty()) {
    const std::uint32_t index = q.Windows().back();
    TMsgWindowSlot& slot = *SlotAt(index);
    const std::uint64_t gen = slot.state.load(std::memory_order_relaxed) >> 32;
    RetireWindow(static_cast<HWND>((gen << 32) | (index + 1)), slot, q);
  }
}

}  // namespace nuv
