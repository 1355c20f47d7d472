/// @file
/// One hash table over the keys of every section of an ini file, with its own copy of
/// the entries' texts packed together. A look-up by (section number, key) loads one slot
/// and the text it names; walking to the section's list and its own table first would
/// cost further loads that miss the cache once the file is large.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

class TStrings;

/// @copydoc nuv/IniFiles/IniKeyIndex.h
class TIniKeyIndex {
 public:
  bool Valid() const { return valid_; }
  /// Forgets every key; the owner builds again before the next look-up.
  void Invalidate() { valid_ = false; }
  /// Indexes every item "name=value" of the entry lists, section number i being
  /// entries[i]; of equal names in a section, the last is found. Case is ignored as the
  /// ANSI code page says; the index holds while that code page stays set.
  void Build(const std::vector<const TStrings*>& entries);
  /// (section, the entry's name) now finds this entry; an item without "=" is no key.
  void Set(int section, std::string_view entry);
  /// The text of the entry of that name in the section, until the index changes.
  bool Find(int section, std::string_view key, std::string_view* entry) const;
  unsigned CodePage() const { return codePage_; }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::int32_t section = -1;  // -1: free
    std::uint32_t offset = 0;   // of the entry's text in texts_
    std::uint32_t length = 0;
  };
  // Large tables sit on huge pages where the system offers them: look-ups land
  // anywhere in them, and with small pages most would also miss the TLB.
  template <class T>
  struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t) { std::free(p); }
    bool operator==(const HugePageAllocator&) const { return true; }
  };

  static std::uint32_t HashOf(int section, std::string_view key);
  // Where the key's slot is, or the free slot that ends its run.
  std::size_t Probe(std::uint32_t hash, int section, std::string_view key) const;
  std::string_view Text(const Slot& s) const { return {texts_.data() + s.offset, s.length}; }
  void Grow();
  // Drops the texts of replaced entries once they outweigh the live ones.
  void Compact();

  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  std::vector<char, HugePageAllocator<char>> texts_;
  std::size_t used_ = 0;
  std::size_t deadBytes_ = 0;
  unsigned codePage_ = 0;
  bool valid_ = false;
};

}  // namespace nuv
