/// @file
/// A set of the values of a small enumeration, stored as bits: bit n for the value of
/// ordinal n, in an unsigned integer of the given width.
#pragma once

#include <initializer_list>

namespace nuv {

/// @copydoc nuv/platform/rtl/Sets.h
template <typename E, typename Word>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> items) {
    for (const E e : items) bits_ = static_cast<Word>(bits_ | Bit(e));
  }
  static constexpr TSet FromBits(Word bits) {
    TSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr Word Bits() const { return bits_; }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TSet With(E e) const { return FromBits(static_cast<Word>(bits_ | Bit(e))); }
  constexpr TSet Without(E e) const { return FromBits(static_cast<Word>(bits_ & ~Bit(e))); }
  TSet& Include(E e) { return *this = With(e); }
  TSet& Exclude(E e) { return *this = Without(e); }
  friend constexpr bool operator==(TSet, TSet) = default;

 private:
  static constexpr Word Bit(E e) { return static_cast<Word>(Word{1} << static_cast<unsigned>(e)); }
  Word bits_ = 0;
};

}  // namespace nuv
