/// @file
/// The process-wide window table. Slots live in chunks that never move, so a handle is
/// resolved with two loads and no lock while other threads create windows.
///
/// A handle is (generation << 32 | index + 1): never 0, and a destroyed window's handle
/// stops matching its slot. The slot's state word is (generation << 32 | owner thread),
/// owner 0 when the slot is free; it is the only field other threads read. The rest is
/// written by the owner thread before the state word publishes the window and read by
/// the owner only.
#pragma once

#include <atomic>
#include <cstdint>

#include <nuv/platform/messages/Messages.h>

namespace nuv {

class TMsgQueue;
struct TMsgClass;

struct TMsgWindowSlot {
  std::atomic<std::uint64_t> state{0};
  std::atomic<TMsgQueue*> queue{nullptr};
  std::atomic<LONG_PTR> userData{0};
  WNDPROC proc = nullptr;
  TMsgClass* cls = nullptr;
  std::uint32_t ownedPos = 0;  ///< position in the owner queue's window list
  bool destroying = false;
};

inline constexpr std::uint32_t kMsgWindowChunk = 1024;
inline constexpr std::uint32_t kMsgWindowChunks = 1024;

extern std::atomic<TMsgWindowSlot*> gMsgWindowChunks[kMsgWindowChunks];

inline DWORD MsgOwnerOf(std::uint64_t state) { return static_cast<DWORD>(state); }

/// The slot of a live window and its state word, nullptr for an invalid handle.
inline TMsgWindowSlot* MsgFindWindow(HWND wnd, std::uint64_t* state) {
  const auto low = static_cast<std::uint32_t>(wnd);
  if (low == 0 || low > kMsgWindowChunk * kMsgWindowChunks) return nullptr;
  const std::uint32_t index = low - 1;
  TMsgWindowSlot* chunk = gMsgWindowChunks[index / kMsgWindowChunk].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  TMsgWindowSlot* slot = &chunk[index % kMsgWindowChunk];
  const std::uint64_t st = slot->state.load(std::memory_order_acquire);
  if ((st >> 32) != (static_cast<std::uint64_t>(wnd) >> 32) || MsgOwnerOf(st) == 0) return nullptr;
  *state = st;
  return slot;
}

/// A window of cls owned by the calling thread (whose queue is q); 0 when the table is full.
HWND MsgCreateWindow(TMsgClass* cls, TMsgQueue& q);
/// Owner thread: WM_DESTROY, then the slot is invalidated, its timers killed and its
/// queued records dropped.
void MsgDestroyWindow(HWND wnd, TMsgWindowSlot& slot, TMsgQueue& q);
/// The owner thread ends: its windows become invalid (no WM_DESTROY: the thread's code
/// is gone).
void MsgWindowsThreadEnded(TMsgQueue& q);

}  // namespace nuv
