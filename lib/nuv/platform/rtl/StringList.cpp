#include <nuv/platform/rtl/StringList.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <nuv/platform/rtl/CodePages.h>

namespace nuv {

// --- TStrings ------------------------------------------------------------------------

int TStrings::AddObject(const std::string& s, TObject* obj) {
  const int index = Count();
  InsertObject(index, s, obj);
  return index;
}

bool TStrings::SameText(const std::string& a, const std::string& b) const {
  return AnsiSameText(a, b);
}

int TStrings::IndexOf(const std::string& s) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Strings(i), s)) return i;
  return -1;
}

int TStrings::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = Strings(i);
    const auto eq = s.find('=');
    if (eq != std::string::npos && SameText(s.substr(0, eq), name)) return i;
  }
  return -1;
}

std::string TStrings::Names(int index) const {
  const std::string& s = Strings(index);
  const auto eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStrings::ValueFromIndex(int index) const {
  const std::string& s = Strings(index);
  const auto eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

std::string TStrings::Values(const std::string& name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::BeginUpdate() {
  if (updateCount_++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  if (updateCount_ > 0 && --updateCount_ == 0) SetUpdateState(false);
}

void TStrings::Assign(const TStrings& source) {
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    for (int i = 0; i < source.Count(); ++i) AddObject(source.Strings(i), source.Objects(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// --- TStringList ---------------------------------------------------------------------

TStringList::~TStringList() {
  if (ownsObjects_)
    for (auto& item : items_) FreeObject(item.obj);
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

void TStringList::FreeObject(TObject* obj) {
  if (ownsObjects_) delete obj;
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].s;
}

void TStringList::SetStrings(int index, const std::string& s) {
  CheckIndex(index);
  Changing();
  std::string old = std::move(items_[static_cast<std::size_t>(index)].s);
  items_[static_cast<std::size_t>(index)].s = s;
  ItemReplaced(index, old);
  Changed();
}

TObject* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].obj;
}

void TStringList::SetObjects(int index, TObject* obj) {
  CheckIndex(index);
  Changing();
  items_[static_cast<std::size_t>(index)].obj = obj;
  Changed();
}

void TStringList::InsertObject(int index, const std::string& s, TObject* obj) {
  if (index < 0 || index > Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  Changing();
  items_.insert(items_.begin() + index, Item{s, obj});
  if (index == Count() - 1)
    ItemAppended(index);
  else
    ItemsMoved();
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  TObject* obj = items_[static_cast<std::size_t>(index)].obj;
  items_.erase(items_.begin() + index);
  ItemsMoved();
  FreeObject(obj);
  Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  Changing();
  std::vector<Item> old;
  old.swap(items_);
  ItemsMoved();
  for (auto& item : old) FreeObject(item.obj);
  Changed();
}

void TStringList::SetCaseSensitive(bool on) { caseSensitive_ = on; }

bool TStringList::SameText(const std::string& a, const std::string& b) const {
  return caseSensitive_ ? a == b : AnsiSameText(a, b);
}

void TStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

// --- THashedStringList ---------------------------------------------------------------

void THashedStringList::SetCaseSensitive(bool on) {
  if (on != CaseSensitive()) ItemsMoved();
  TStringList::SetCaseSensitive(on);
}

void THashedStringList::ItemsMoved() {
  values_.valid = false;
  names_.valid = false;
}

bool THashedStringList::KeyOf(const std::string& s, bool byName, std::string_view* key) {
  if (!byName) {
    *key = s;
    return true;
  }
  const auto eq = s.find('=');
  if (eq == std::string::npos) return false;
  *key = std::string_view(s).substr(0, eq);
  return true;
}

std::uint32_t THashedStringList::Hash(std::string_view key) const {
  return AnsiTextHash(key, !CaseSensitive());
}

void THashedStringList::AddSlot(Table& t, std::uint32_t hash, int index, std::string_view key,
                                std::size_t itemLen) const {
  if ((t.used + 1) * 2 > t.slots.size()) {
    // Grow to keep the table at most half full; slots carry their hash, so no item
    // needs hashing again.
    std::vector<Slot> old(std::max<std::size_t>(16, t.slots.size() * 2));
    old.swap(t.slots);
    t.used = 0;
    for (const Slot& s : old)
      if (s.index >= 0) AddSlot(t, s.hash, s.index, std::string_view(s.key, s.keyLen), s.itemLen);
  }
  const std::size_t mask = t.slots.size() - 1;
  std::size_t i = hash & mask;
  while (t.slots[i].index >= 0) i = (i + 1) & mask;
  t.slots[i] = Slot{hash, index, key.data(), static_cast<std::uint32_t>(key.size()),
                    static_cast<std::uint32_t>(itemLen)};
  ++t.used;
}

void THashedStringList::RemoveSlot(Table& t, std::uint32_t hash, int index) const {
  if (t.slots.empty()) return;
  const std::size_t mask = t.slots.size() - 1;
  std::size_t i = hash & mask;
  while (t.slots[i].index >= 0 && t.slots[i].index != index) i = (i + 1) & mask;
  if (t.slots[i].index < 0) return;
  // Backward-shift deletion: pull later slots of the run into the gap when their home
  // position does not lie between the gap and themselves.
  std::size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (t.slots[j].index < 0) break;
    const std::size_t home = t.slots[j].hash & mask;
    const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      t.slots[i] = t.slots[j];
      i = j;
    }
  }
  t.slots[i] = Slot{};
  --t.used;
}

void THashedStringList::Build(Table& t, bool byName) const {
  t.slots.assign(16, Slot{});
  t.used = 0;
  std::string_view key;
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = Strings(i);
    if (KeyOf(s, byName, &key)) AddSlot(t, Hash(key), i, key, s.size());
  }
  base_ = Count() > 0 ? &Strings(0) : nullptr;
  t.valid = true;
}

void THashedStringList::ItemAppended(int index) {
  // Growing into new storage moves the items and leaves the key pointers behind.
  if (&Strings(0) != base_) {
    ItemsMoved();
    return;
  }
  const std::string& s = Strings(index);
  std::string_view key;
  for (const bool byName : {false, true}) {
    Table& t = byName ? names_ : values_;
    if (t.valid && KeyOf(s, byName, &key)) AddSlot(t, Hash(key), index, key, s.size());
  }
}

void THashedStringList::ItemReplaced(int index, const std::string& old) {
  const std::string& s = Strings(index);
  std::string_view key;
  for (const bool byName : {false, true}) {
    Table& t = byName ? names_ : values_;
    if (!t.valid) continue;
    if (KeyOf(old, byName, &key)) RemoveSlot(t, Hash(key), index);
    if (KeyOf(s, byName, &key)) AddSlot(t, Hash(key), index, key, s.size());
  }
}

int THashedStringList::HashedIndex(const std::string& key, bool byName, bool last,
                                   std::string_view* item) const {
  // Case-blind hashes depend on the ANSI code page, which the process may change.
  if (!CaseSensitive() && builtCodePage_ != GetACP()) {
    values_.valid = false;
    names_.valid = false;
    builtCodePage_ = GetACP();
  }
  Table& t = byName ? names_ : values_;
  if (!t.valid) Build(t, byName);
  const std::uint32_t hash = Hash(key);
  const std::size_t mask = t.slots.size() - 1;
  const Slot* found = nullptr;
  for (std::size_t i = hash & mask; t.slots[i].index >= 0; i = (i + 1) & mask) {
    const Slot& s = t.slots[i];
    if (s.hash != hash ||
        (found && (last ? s.index < found->index : s.index > found->index)))
      continue;
    const std::string_view itemKey(s.key, s.keyLen);
    const bool same = CaseSensitive() ? itemKey == key : AnsiSameText(itemKey, key);
    if (same) found = &s;
  }
  if (!found) return -1;
  if (item) *item = std::string_view(found->key, found->itemLen);
  return found->index;
}

}  // namespace nuv
