/*
 * Finds an entry's text from a section number and a key, through a hash table with linear probing
 * whose slots point into one shared character buffer. Build sizes both and calls Set for each
 * item; Set appends the text and aims the key's slot at it, leaving a replaced text behind as dead
 * bytes until Compact. Build has to run before the first Set or Find, because Probe needs a slot
 * table that is not empty.
 */
#include <nuv/IniFiles/IniKeyIndex.h>

#include <sys/mman.h>

#include <limits>
#include <new>
#include <stdexcept>

#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/StringList.h>

namespace nuv {

template <class T>
T* TIniKeyIndex::HugePageAllocator<T>::allocate(std::size_t n) {
  constexpr std::size_t kHugePage = 2 << 20;
  const std::size_t bytes = n * sizeof(T);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    // aligned_alloc is given a multiple of the alignment, so 3 MiB is rounded up to 4 MiB.
    p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);  // only advice: small pages are no fault
  } else {
    p = std::malloc(bytes);
  }
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

std::uint32_t TIniKeyIndex::HashOf(int section, std::string_view key) {
  // The key's hash mixed with the section number, so that equal keys of different
  // sections land apart.
  std::uint32_t h = AnsiTextHash(key, true) ^ (static_cast<std::uint32_t>(section) * 0x9E3779B9u);
  // Probe starts from the low bits alone, so these steps carry the high bits down into them.
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h;
}

void TIniKeyIndex::Build(const std::vector<const TStrings*>& entries) {
  std::size_t keys = 0;
  std::size_t bytes = 0;
  for (const TStrings* e : entries) {
    keys += static_cast<std::size_t>(e->Count());
    for (int k = 0; k < e->Count(); ++k) bytes += e->Strings(k).size();
  }
  // A power of two lets a mask replace the modulo. With at least two slots per key (10 keys give
  // 32 slots), Set never has to grow the table during a build.
  std::size_t size = 16;
  while (size < keys * 2) size *= 2;
  slots_.assign(size, Slot{});
  texts_.clear();
  texts_.reserve(bytes);
  used_ = 0;
  deadBytes_ = 0;
  codePage_ = GetACP();
  valid_ = true;
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (int k = 0; k < entries[i]->Count(); ++k) Set(static_cast<int>(i), entries[i]->Strings(k));
}

std::size_t TIniKeyIndex::Probe(std::uint32_t hash, int section, std::string_view key) const {
  // The stored text starts with its name and "="; a key holding "=" names nothing,
  // which makes "starts with key and then =" the same as "its name is key".
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  // The walk ends because Set keeps at least half of the slots free.
  for (; slots_[i].section >= 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // The length test also keeps text[key.size()] below within the text.
    if (s.hash != hash || s.section != section || s.length <= key.size()) continue;
    const std::string_view text = Text(s);
    if (text[key.size()] == '=' && AnsiSameText(text.substr(0, key.size()), key)) break;
  }
  return i;
}

void TIniKeyIndex::Grow() {
  decltype(slots_) old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.section < 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].section >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void TIniKeyIndex::Compact() {
  decltype(texts_) live;
  live.reserve(texts_.size() - deadBytes_);
  for (Slot& s : slots_) {
    if (s.section < 0) continue;
    // The view must be taken before the offset changes, while it still refers to the old buffer.
    const std::string_view text = Text(s);
    s.offset = static_cast<std::uint32_t>(live.size());
    live.insert(live.end(), text.begin(), text.end());
  }
  texts_.swap(live);
  deadBytes_ = 0;
}

void TIniKeyIndex::Set(int section, std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = entry.substr(0, eq);
  // Growing moves the slots, so it has to happen before Probe picks one.
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  if (deadBytes_ > 4096 && deadBytes_ > texts_.size() / 2) Compact();
  if (texts_.size() + entry.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("ini file too large to index");
  const std::uint32_t hash = HashOf(section, key);
  Slot& s = slots_[Probe(hash, section, key)];
  if (s.section < 0)
    ++used_;
  else
    deadBytes_ += s.length;
  s = Slot{hash, section, static_cast<std::uint32_t>(texts_.size()),
           static_cast<std::uint32_t>(entry.size())};
  texts_.insert(texts_.end(), entry.begin(), entry.end());
}

bool TIniKeyIndex::Find(int section, std::string_view key, std::string_view* entry) const {
  if (key.find('=') != std::string_view::npos) return false;
  const Slot& s = slots_[Probe(HashOf(section, key), section, key)];
  if (s.section < 0) return false;
  *entry = Text(s);
  return true;
}

}  // namespace nuv
