/// @file
/// The root object, a list of pointers and the small component model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace nuv {

class TObject {
 public:
  virtual ~TObject() = default;
  /// The class name as the programs show it in "class name: message" texts.
  virtual const char* ClassName() const { return "TObject"; }
};

/// A list of untyped pointers, in insertion order.
class TList : public TObject {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  void* Items(int i) const { return items_.at(static_cast<std::size_t>(i)); }
  void SetItems(int i, void* p) { items_.at(static_cast<std::size_t>(i)) = p; }
  int Add(void* p) {
    items_.push_back(p);
    return Count() - 1;
  }
  void Insert(int i, void* p) { items_.insert(items_.begin() + i, p); }
  void Delete(int i) { items_.erase(items_.begin() + i); }
  int IndexOf(const void* p) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == p) return static_cast<int>(i);
    return -1;
  }
  /// Removes the first occurrence; returns its former index or -1.
  int Remove(const void* p) {
    const int i = IndexOf(p);
    if (i >= 0) Delete(i);
    return i;
  }
  void Clear() { items_.clear(); }

 private:
  std::vector<void*> items_;
};

// Addresses to slot numbers, in one open-addressed table (12 bytes a place, at most three
// quarters full): what TPtrOrder uses to find an entry by its address. An address is
// compared, never followed.
class TSlotIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  explicit TSlotIndex(std::size_t expected);
  std::size_t Find(const void* p) const;
  // Adds p or moves it to slot at.
  void Set(const void* p, std::size_t at);
  void Erase(const void* p);

 private:
  std::size_t Home(const void* p) const;
  // The place holding p, or the free one where it would go.
  std::size_t Place(const void* p) const;
  void Grow();

  std::unique_ptr<const void*[]> keys_;  // nil: free
  std::unique_ptr<std::uint32_t[]> slots_;
  std::uint32_t bits_ = 0;  // log2 of the places
  std::uint32_t count_ = 0;
};

// Distinct pointers in the order they were added, with addition, removal and look-up in
// constant time (amortised). A removal leaves a hole; holes at either end go at once, the
// others when an index past the first of them is asked for (one pass closes them all), so
// At costs O(1) except for the first call after a removal from the middle.
//
// Where an entry's slot is kept: with Place void, in a hash index made once there are more
// than kIndexFrom; a pointer is then compared, never followed, so one whose object has
// gone may be looked up. With a Place, in the object itself (Place::Of(p), a
// std::uint32_t& that no other list uses): no index, but every pointer passed in must point
// at a live object.
template <class T, class Place = void>
class TPtrOrder {
 public:
  int Count() const { return static_cast<int>(slots_.size() - head_ - holes_); }
  bool Empty() const { return slots_.size() == head_; }
  // The entry at index; std::out_of_range outside 0 .. Count() - 1.
  T* At(int i) const {
    if (i < 0 || i >= Count()) throw std::out_of_range("TPtrOrder::At");
    const std::size_t at = head_ + static_cast<std::size_t>(i);
    if (holes_ > 0 && at >= firstHole_) Compact();
    return slots_[head_ + static_cast<std::size_t>(i)];
  }
  // The entry added last of those left; the list must not be empty.
  T* Last() const { return slots_.back(); }
  bool Contains(const T* p) const { return Find(p) != kNone; }
  // Appends p; false (and no change) when it is there already.
  bool Add(T* p) {
    if (p == nullptr || Contains(p)) return false;
    Note(p, slots_.size());
    slots_.push_back(p);
    if constexpr (kHashed) {
      if (!index_ && Count() > kIndexFrom) BuildIndex();
    }
    return true;
  }
  // Takes p out; false when it is not there.
  bool Remove(const T* p) {
    const std::size_t at = Find(p);
    if (at == kNone) return false;
    slots_[at] = nullptr;
    if constexpr (kHashed) {
      if (index_) index_->Erase(p);
    }
    if (holes_ == 0 || at < firstHole_) firstHole_ = at;
    ++holes_;
    while (slots_.size() > head_ && slots_.back() == nullptr) {
      slots_.pop_back();
      --holes_;
    }
    while (head_ < slots_.size() && slots_[head_] == nullptr) {
      ++head_;
      --holes_;
    }
    if (holes_ > 0 && firstHole_ < head_) firstHole_ = head_;  // a lower bound stays one
    if (Empty()) {
      Clear();
    } else if (head_ + holes_ > static_cast<std::size_t>(Count() + kIndexFrom)) {
      Compact();  // more space lost than in use: paid for by the removals that made it
    }
    return true;
  }
  void Clear() {
    slots_.clear();
    if constexpr (kHashed) index_.reset();
    head_ = holes_ = firstHole_ = 0;
  }

 private:
  static constexpr bool kHashed = std::is_void_v<Place>;
  static constexpr std::size_t kNone = TSlotIndex::kNone;
  // Up to this many a search is cheaper than the index.
  static constexpr int kIndexFrom = 8;
  using TIndex = TSlotIndex;
  struct TNoIndex {};

  std::size_t Find(const T* p) const {
    if (p == nullptr) return kNone;
    if constexpr (!kHashed) {
      const std::size_t at = Place::Of(const_cast<T*>(p));
      return at >= head_ && at < slots_.size() && slots_[at] == p ? at : kNone;
    } else {
      if (index_) return index_->Find(p);
      for (std::size_t i = head_; i < slots_.size(); ++i)
        if (slots_[i] == p) return i;
      return kNone;
    }
  }
  // Records that p is now at slot at.
  void Note(T* p, std::size_t at) const {
    if constexpr (!kHashed) {
      Place::Of(p) = static_cast<std::uint32_t>(at);
    } else if (index_) {
      index_->Set(p, at);
    }
  }
  void BuildIndex() {
    index_ = std::make_unique<TIndex>(slots_.size() * 2);
    for (std::size_t i = head_; i < slots_.size(); ++i)
      if (slots_[i] != nullptr) index_->Set(slots_[i], i);
  }
  // Closes every hole and the space in front, keeping the order. Entries before the first
  // hole stay where they are unless the front closes too.
  void Compact() const {
    std::size_t from = head_;
    std::size_t to = 0;
    if (head_ == 0) from = to = holes_ > 0 ? firstHole_ : slots_.size();
    for (; from < slots_.size(); ++from) {
      T* p = slots_[from];
      if (p == nullptr) continue;
      if (from != to) Note(p, to);
      slots_[to++] = p;
    }
    slots_.resize(to);
    head_ = holes_ = firstHole_ = 0;
  }

  mutable std::vector<T*> slots_;  // nil: a hole
  // The slot of each, made once there are more than kIndexFrom (most lists stay short: the
  // index costs a pointer until it is needed).
  [[no_unique_address]] std::conditional_t<kHashed, std::unique_ptr<TIndex>, TNoIndex> index_;
  mutable std::uint32_t head_ = 0;       // slots before it are gone
  mutable std::uint32_t holes_ = 0;      // nils from head_ on
  mutable std::uint32_t firstHole_ = 0;  // no hole before it (when holes_ > 0)
};

enum class TOperation { opInsert, opRemove };

enum TComponentStateItem : std::uint32_t {
  csLoading = 1u << 0,
  csDestroying = 1u << 1,
  csDesigning = 1u << 2,
};
using TComponentState = std::uint32_t;

/// Owner, owned components, name, state flags and notifications.
///
/// A component created with an owner is freed by that owner. The owner receives
/// Notification(c, opInsert) when c is inserted and opRemove when it is removed;
/// components that asked for FreeNotification of each other receive opRemove when the
/// other is destroyed. Nobody else hears of it (not the owner's other components), so that
/// inserting and removing cost the same however many components an owner has.
///
/// C++ note: the insertion notification runs from this constructor and the removal one
/// from this destructor, when the object is only a TComponent; receivers must use the
/// pointer for identity only. A descendant whose clean-up calls its own virtuals runs it
/// in its own destructor (calling Destroying() first so csDestroying is visible).
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const char* ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  TComponentState ComponentState() const { return state_; }
  bool HasState(TComponentStateItem s) const { return (state_ & s) != 0; }
  void SetDesigning(bool on) { on ? state_ |= csDesigning : state_ &= ~csDesigning; }

  int ComponentCount() const { return links_ ? links_->components.Count() : 0; }
  // In the order of insertion; std::out_of_range outside 0 .. ComponentCount() - 1.
  TComponent* Components(int i) const;

  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);
  /// Frees every owned component, last first.
  void DestroyComponents();

  /// Ask to be told (opRemove) when c is destroyed, and tell c the same of this one.
  void FreeNotification(TComponent* c);
  void RemoveFreeNotification(TComponent* c);

  /// Marks the component as being destroyed; idempotent.
  void Destroying() { state_ |= csDestroying; }

 protected:
  virtual void Notification(TComponent* c, TOperation op);

 private:
  void Insert(TComponent* c);
  void Remove(TComponent* c);

  // A component's slot in its owner's list is kept in the component.
  struct TOwnerPlace {
    static std::uint32_t& Of(TComponent* c) { return c->ownerSlot_; }
  };
  // Made when first needed: most components own nothing and have no peers.
  struct TLinks {
    TPtrOrder<TComponent, TOwnerPlace> components;
    TPtrOrder<TComponent> freeNotifies;
  };
  TLinks& Links();

  TComponent* owner_ = nullptr;
  std::string name_;
  TComponentState state_ = 0;
  std::uint32_t ownerSlot_ = 0;  // in owner_'s list
  std::unique_ptr<TLinks> links_;
};

}  // namespace nuv
