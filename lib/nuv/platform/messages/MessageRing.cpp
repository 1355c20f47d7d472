/*
 * Stores one thread's queued MSG records in a ring whose size is a power of two, so positions wrap
 * with mask_. Push appends at the tail and calls MakeRoom when the array is full, while Take and
 * Remove take records out. A record removed behind the head stays in size_ as a tombstone until
 * the head passes it or MakeRoom squeezes it out.
 */
#include <nuv/platform/messages/MessageRing.h>

#include <algorithm>

namespace nuv {

namespace {
constexpr unsigned kInitialSlots = 64;
}

TMsgRing::TMsgRing()
    : slots_(new MSG[kInitialSlots]),
      mask_(kInitialSlots - 1),
      counts_(new std::uint32_t[1u << kCountBits]()) {}

bool TMsgRing::Take(MSG* out, const TMsgFilter& f, bool remove) {
  while (size_ > 0 && slots_[head_].hwnd == kDead) {
    PopHead();
    --dead_;
  }
  if (size_ == 0) return false;
  if (f.All()) {
    MSG& m = slots_[head_];
    *out = m;
    if (remove) {
      --counts_[Bucket(m)];
      PopHead();
    }
    return true;
  }
  for (unsigned i = 0; i < size_; ++i) {
    MSG& m = slots_[(head_ + i) & mask_];
    if (m.hwnd == kDead || !f.Matches(m)) continue;
    *out = m;
    if (remove) {
      Drop(m);
      // The head record leaves at once and is not counted in dead_; one further back must be
      // counted, or Live() would include it.
      if (i == 0) {
        PopHead();
      } else {
        ++dead_;
      }
    }
    return true;
  }
  return false;
}

bool TMsgRing::MayHold(const TMsgFilter& f) const {
  if ((f.min == 0 && f.max == 0) || f.max < f.min || f.max - f.min >= kCountedRange) return true;
  for (UINT n = f.min;; ++n) {
    if (counts_[Bucket(f.wnd, n)] != 0) return true;
    // Testing before the increment ends the loop even for max 0xFFFFFFFF, where n would wrap to 0.
    if (n == f.max) return false;
  }
}

int TMsgRing::Remove(const TMsgFilter& f) {
  if (!MayHold(f)) return 0;
  int removed = 0;
  for (unsigned i = 0; i < size_; ++i) {
    MSG& m = slots_[(head_ + i) & mask_];
    if (m.hwnd != f.wnd || !f.TakesNumber(m.message)) continue;
    Drop(m);
    ++removed;
  }
  dead_ += static_cast<unsigned>(removed);
  return removed;
}

void TMsgRing::Clear() {
  head_ = size_ = dead_ = sinceMark_ = 0;
  std::fill_n(counts_.get(), 1u << kCountBits, 0u);
}

void TMsgRing::MakeRoom() {
  // Tombstones leave on the way; when they are at least half of the ring, squeezing
  // them out in place makes enough room without growing.
  const bool grow = dead_ < size_ / 2;
  std::unique_ptr<MSG[]> grown;
  MSG* dst = slots_.get();
  unsigned dstMask = mask_;
  unsigned dstHead = head_;
  if (grow) {
    // Allocated before any member changes, so a throw leaves the ring intact.
    grown.reset(new MSG[(mask_ + 1) * 2]);
    dst = grown.get();
    dstMask = (mask_ + 1) * 2 - 1;
    dstHead = 0;
  }
  unsigned kept = 0;
  unsigned keptBeforeMark = 0;
  for (unsigned i = 0; i < size_; ++i) {
    const MSG& m = slots_[(head_ + i) & mask_];
    if (m.hwnd == kDead) continue;
    // kept never exceeds i, so squeezing in place overwrites only slots already read.
    dst[(dstHead + kept) & dstMask] = m;
    ++kept;
    if (i < sinceMark_) ++keptBeforeMark;
  }
  if (grow) slots_ = std::move(grown);
  mask_ = dstMask;
  head_ = dstHead;
  size_ = kept;
  dead_ = 0;
  sinceMark_ = keptBeforeMark;
}

}  // namespace nuv
