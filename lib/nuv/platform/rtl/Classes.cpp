#include <nuv/platform/rtl/Classes.h>

#include <algorithm>

namespace nuv {

namespace {
void Erase(std::vector<TComponent*>& v, TComponent* c) {
  auto it = std::find(v.begin(), v.end(), c);
  if (it != v.end()) v.erase(it);
}
bool Contains(const std::vector<TComponent*>& v, TComponent* c) {
  return std::find(v.begin(), v.end(), c) != v.end();
}
}  // namespace

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // A peer's Notification may remove itself from our list: walk by index from the end.
  while (!freeNotifies_.empty()) {
    TComponent* peer = freeNotifies_.back();
    freeNotifies_.pop_back();
    Erase(peer->freeNotifies_, this);
    peer->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::Insert(TComponent* c) {
  components_.push_back(c);
  c->owner_ = this;
}

void TComponent::Remove(TComponent* c) {
  c->owner_ = nullptr;
  Erase(components_, c);
}

void TComponent::InsertComponent(TComponent* c) {
  if (c->owner_) c->owner_->RemoveComponent(c);
  Insert(c);
  Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  Notification(c, TOperation::opRemove);
  Remove(c);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* c = components_.back();
    Remove(c);
    delete c;
  }
}

void TComponent::FreeNotification(TComponent* c) {
  if (!c || c == this) return;
  if (!Contains(freeNotifies_, c)) freeNotifies_.push_back(c);
  if (!Contains(c->freeNotifies_, this)) c->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* c) {
  if (!c) return;
  Erase(freeNotifies_, c);
  Erase(c->freeNotifies_, this);
}

void TComponent::Notification(TComponent* c, TOperation op) {
  if (op == TOperation::opRemove && c) RemoveFreeNotification(c);
  // Owned components hear of every insertion and removal under their owner.
  for (std::size_t i = components_.size(); i-- > 0;) {
    if (i < components_.size()) components_[i]->Notification(c, op);
  }
}

}  // namespace nuv
