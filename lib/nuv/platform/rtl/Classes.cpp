#include <nuv/platform/rtl/Classes.h>

namespace nuv {

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // A peer's Notification may take others off our list: take the last one each time.
  while (!freeNotifies_.Empty()) {
    TComponent* peer = freeNotifies_.Last();
    freeNotifies_.Remove(peer);
    peer->freeNotifies_.Remove(this);
    peer->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::Insert(TComponent* c) {
  components_.Add(c);
  c->owner_ = this;
}

void TComponent::Remove(TComponent* c) {
  c->owner_ = nullptr;
  components_.Remove(c);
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
  while (!components_.Empty()) {
    TComponent* c = components_.Last();
    Remove(c);
    delete c;
  }
}

void TComponent::FreeNotification(TComponent* c) {
  if (!c || c == this) return;
  freeNotifies_.Add(c);
  c->freeNotifies_.Add(this);
}

void TComponent::RemoveFreeNotification(TComponent* c) {
  if (!c) return;
  freeNotifies_.Remove(c);
  c->freeNotifies_.Remove(this);
}

void TComponent::Notification(TComponent* c, TOperation op) {
  if (op == TOperation::opRemove && c) RemoveFreeNotification(c);
}

}  // namespace nuv
