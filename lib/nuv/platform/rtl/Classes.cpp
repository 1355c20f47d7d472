#include <nuv/platform/rtl/Classes.h>

namespace nuv {

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // A peer's Notification may take others off our list: take the last one each time.
  while (links_ && !links_->freeNotifies.Empty()) {
    TComponent* peer = links_->freeNotifies.Last();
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
  if (c->owner_) c->owner_->RemoveComponent(c);
  Insert(c);
  Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  Notification(c, TOperation::opRemove);
  Remove(c);
}

void TComponent::DestroyComponents() {
  while (links_ && !links_->components.Empty()) {
    TComponent* c = links_->components.Last();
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
