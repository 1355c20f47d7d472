/*
 * Keeps a hash table from addresses to slot numbers, and the ownership and mutual destruction
 * notices of components. The table probes linearly from a hashed home place, and insertion, growth
 * and erasure keep each key reachable from its home without crossing a free place. Components
 * unlink both sides of a relation, so a destroyed one stays in neither its owner's list nor its
 * peers'.
 */
#include <nuv/platform/rtl/Classes.h>

namespace nuv {

// ---- TSlotIndex ----------------------------------------------------------------------------

TSlotIndex::TSlotIndex(std::size_t expected) {
  // Starts at 16 places, which hold 12 keys; expected = 18 gives 32 places, which hold 24.
  bits_ = 4;
  while ((std::size_t{3} << bits_) / 4 < expected) ++bits_;
  keys_ = std::make_unique<const void*[]>(std::size_t{1} << bits_);
  slots_ = std::make_unique<std::uint32_t[]>(std::size_t{1} << bits_);
}

std::size_t TSlotIndex::Home(const void* p) const {
  // Multiplicative hashing: the high bits of the product mix every bit of the address.
  const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) *
                 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> (64 - bits_));
}

std::size_t TSlotIndex::Place(const void* p) const {
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  // The search ends because Set keeps at least a quarter of the places free.
  std::size_t i = Home(p);
  while (keys_[i] != nullptr && keys_[i] != p) i = (i + 1) & mask;
  return i;
}

std::size_t TSlotIndex::Find(const void* p) const {
  // Null marks a free place, so looking it up would match one and return a stale slot.
  if (p == nullptr) return kNone;
  const std::size_t i = Place(p);
  return keys_[i] == p ? slots_[i] : kNone;
}

void TSlotIndex::Set(const void* p, std::size_t at) {
  std::size_t i = Place(p);
  if (keys_[i] == nullptr) {
    // With 16 places the 13th key triggers growth: 13 * 4 = 52 exceeds 48.
    if ((count_ + 1) * std::size_t{4} > (std::size_t{3} << bits_)) {
      Grow();
      // Growth changes every home, so the place found before it no longer holds.
      i = Place(p);
    }
    keys_[i] = p;
    ++count_;
  }
  slots_[i] = static_cast<std::uint32_t>(at);
}

void TSlotIndex::Erase(const void* p) {
  if (p == nullptr) return;
  const std::size_t mask = (std::size_t{1} << bits_) - 1;
  std::size_t hole = Place(p);
  if (keys_[hole] != p) return;
  --count_;
  // Moves back each later entry of the run that may sit in the hole, so that no search
  // stops short at it.
  for (std::size_t i = (hole + 1) & mask; keys_[i] != nullptr; i = (i + 1) & mask) {
    // Masked distances survive the wrap: with 16 places, hole 15 and i 1, a key with home 15 moves
    // (2 < 2 fails), one with home 0 stays (1 < 2).
    const std::size_t home = Home(keys_[i]);
    // Where i's home lies cyclically in (hole, i], the entry stays.
    if (((i - home) & mask) < ((i - hole) & mask)) continue;
    keys_[hole] = keys_[i];
    slots_[hole] = slots_[i];
    hole = i;
  }
  keys_[hole] = nullptr;
}

void TSlotIndex::Grow() {
  const std::size_t places = std::size_t{1} << bits_;
  std::unique_ptr<const void*[]> keys = std::move(keys_);
  std::unique_ptr<std::uint32_t[]> slots = std::move(slots_);
  // Home depends on bits_, so it must change before the keys are placed again.
  ++bits_;
  keys_ = std::make_unique<const void*[]>(places * 2);
  slots_ = std::make_unique<std::uint32_t[]>(places * 2);
  for (std::size_t i = 0; i < places; ++i) {
    if (keys[i] == nullptr) continue;
    const std::size_t at = Place(keys[i]);
    keys_[at] = keys[i];
    slots_[at] = slots[i];
  }
}

// ---- TComponent ----------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // A peer's Notification may take others off our list: take the last one each time.
  while (links_ && !links_->freeNotifies.Empty()) {
    TComponent* peer = links_->freeNotifies.Last();
    // Both sides are unlinked before the call, so the loop ends whatever an override does.
    links_->freeNotifies.Remove(peer);
    if (peer->links_) peer->links_->freeNotifies.Remove(this);
    peer->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

TComponent::TLinks& TComponent::Links() {
  if (!links_) links_ = std::make_unique<TLinks>();
  return *links_;
}

TComponent* TComponent::Components(int i) const {
  if (!links_) throw std::out_of_range("TPtrOrder::At");
  return links_->components.At(i);
}

void TComponent::Insert(TComponent* c) {
  Links().components.Add(c);
  c->owner_ = this;
}

void TComponent::Remove(TComponent* c) {
  c->owner_ = nullptr;
  if (links_) links_->components.Remove(c);
}

void TComponent::InsertComponent(TComponent* c) {
  // A component has one ownerSlot_, so it must leave the old list before Insert overwrites it.
  if (c->owner_) c->owner_->RemoveComponent(c);
  Insert(c);
  Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  // Runs before the unlinking, so the receiver still sees c as owned.
  Notification(c, TOperation::opRemove);
  Remove(c);
}

void TComponent::DestroyComponents() {
  while (links_ && !links_->components.Empty()) {
    TComponent* c = links_->components.Last();
    // Clears c's owner first, so its destructor does not call back into RemoveComponent here.
    Remove(c);
    delete c;
  }
}

void TComponent::FreeNotification(TComponent* c) {
  if (!c || c == this) return;
  Links().freeNotifies.Add(c);
  c->Links().freeNotifies.Add(this);
}

void TComponent::RemoveFreeNotification(TComponent* c) {
  if (!c) return;
  if (links_) links_->freeNotifies.Remove(c);
  if (c->links_) c->links_->freeNotifies.Remove(this);
}

void TComponent::Notification(TComponent* c, TOperation op) {
  if (op == TOperation::opRemove && c) RemoveFreeNotification(c);
}

}  // namespace nuv
