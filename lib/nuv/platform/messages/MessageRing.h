/// @file
/// The records of one thread queue: a ring of fixed MSG records in posting order. It grows
/// by doubling only when full, so steady state allocates nothing. Records taken from the
/// middle (filtered removal, purges) become tombstones that the head skips. A count of the
/// live records by a hash of (window, number) lets a purge of numbers none of which is
/// queued skip the walk over the ring.
/// Not thread-safe: the queue guards it with its lock.
#pragma once

#include <cstdint>
#include <memory>

#include <nuv/platform/messages/Messages.h>

namespace nuv {

/// Window and number filter of PeekMessage/GetMessage/RemoveQueuedMessages.
struct TMsgFilter {
  HWND wnd = 0;
  UINT min = 0;
  UINT max = 0;

  bool All() const { return wnd == 0 && min == 0 && max == 0; }
  bool TakesNumber(UINT msg) const { return (min == 0 && max == 0) || (msg >= min && msg <= max); }
  bool Matches(const MSG& m) const {
    if (m.message == WM_QUIT) return true;
    return (wnd == 0 || m.hwnd == wnd) && TakesNumber(m.message);
  }
};

/// @copydoc nuv/platform/messages/MessageRing.h
class TMsgRing {
 public:
  TMsgRing();

  /// Records still to be delivered (tombstones not counted).
  int Live() const { return static_cast<int>(size_ - dead_); }
  /// Appends; throws std::bad_alloc when it cannot grow.
  void Push(const MSG& m) {
    if (size_ == mask_ + 1) MakeRoom();
    slots_[(head_ + size_) & mask_] = m;
    ++size_;
    ++counts_[Bucket(m)];
  }
  /// The first record that passes f; removes it when remove is set.
  bool Take(MSG* out, const TMsgFilter& f, bool remove);
  /// Drops the records of f.wnd (must be non-zero) whose number passes f; returns how many.
  int Remove(const TMsgFilter& f);
  void Clear();

  /// The poll mark: the records present at the last poll of the thread's descriptors.
  /// The next poll is due once they have all left the ring, so descriptor events and
  /// posted records take turns.
  /// @{
  void SetMark() { sinceMark_ = size_; }
  bool MarkPassed() const { return sinceMark_ == 0; }
  /// @}

 private:
  static constexpr HWND kDead = ~HWND(0);  // never a valid handle
  // Purges of at most this many numbers look at their counts first.
  static constexpr UINT kCountedRange = 8;
  static constexpr unsigned kCountBits = 11;

  static unsigned Bucket(HWND wnd, UINT msg) {
    const std::uint64_t x =
        (static_cast<std::uint64_t>(wnd) ^ (static_cast<std::uint64_t>(msg) << 40)) *
        0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>(x >> (64 - kCountBits));
  }
  static unsigned Bucket(const MSG& m) { return Bucket(m.hwnd, m.message); }
  // A live record becomes a tombstone, or leaves from the head.
  void Drop(MSG& m) {
    --counts_[Bucket(m)];
    m.hwnd = kDead;
  }
  void PopHead() {
    head_ = (head_ + 1) & mask_;
    --size_;
    if (sinceMark_ > 0) --sinceMark_;
  }
  // Whether a record of f.wnd with a number in f's range may be queued.
  bool MayHold(const TMsgFilter& f) const;
  void MakeRoom();

  std::unique_ptr<MSG[]> slots_;
  unsigned mask_ = 0;
  unsigned head_ = 0;
  unsigned size_ = 0;
  unsigned dead_ = 0;
  unsigned sinceMark_ = 0;
  std::unique_ptr<std::uint32_t[]> counts_;  // live records by Bucket
};

}  // namespace nuv
