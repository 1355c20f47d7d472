/// @file
/// The root object, a list of pointers and the small component model.
#pragma once

#include <cstdint>
#include <string>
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

enum class TOperation { opInsert, opRemove };

enum TComponentStateItem : std::uint32_t {
  csLoading = 1u << 0,
  csDestroying = 1u << 1,
  csDesigning = 1u << 2,
};
using TComponentState = std::uint32_t;

/// Owner, owned components, name, state flags and notifications.
///
/// A component created with an owner is freed by that owner. The owner and its owned
/// components receive Notification(c, opInsert) when c is inserted and opRemove when it
/// is removed; components that asked for FreeNotification of each other receive opRemove
/// when the other is destroyed.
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

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int i) const { return components_.at(static_cast<std::size_t>(i)); }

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

  TComponent* owner_ = nullptr;
  std::string name_;
  TComponentState state_ = 0;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
};

}  // namespace nuv
