#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/platform/rtl/Classes.h>

namespace nuv {
namespace {

// Records every notification it receives as "op:name".
class TWatcher : public TComponent {
 public:
  TWatcher(TComponent* owner, std::string name, std::vector<std::string>* log)
      : TComponent(owner), log_(log) {
    SetName(std::move(name));
  }
  ~TWatcher() override { log_->push_back("free:" + Name()); }

 protected:
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    log_->push_back(Name() + (op == TOperation::opInsert ? " ins " : " rem ") + c->Name());
  }

 private:
  std::vector<std::string>* log_;
};

TEST(Component, OwnerFreesOwnedLastFirstAndHearsOfThem) {
  std::vector<std::string> log;
  auto* owner = new TWatcher(nullptr, "owner", &log);
  new TWatcher(owner, "a", &log);
  auto* b = new TWatcher(owner, "b", &log);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(b->Owner(), owner);
  // Removing one tells the owner and its other components; freeing the owner frees the
  // rest without notifications.
  auto* c = new TWatcher(owner, "c", &log);
  log.clear();
  delete c;
  EXPECT_EQ(log, (std::vector<std::string>{"free:c", "b rem c", "a rem c", "owner rem c"}));
  log.clear();
  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"free:owner", "free:b", "free:a"}));
}

TEST(Component, FreeNotificationBothWaysAndRemovable) {
  std::vector<std::string> log;
  auto* a = new TWatcher(nullptr, "a", &log);
  auto* b = new TWatcher(nullptr, "b", &log);
  auto* c = new TWatcher(nullptr, "c", &log);
  a->FreeNotification(b);
  a->FreeNotification(c);
  a->RemoveFreeNotification(c);
  delete b;
  EXPECT_EQ(log, (std::vector<std::string>{"free:b", "a rem b"}));
  log.clear();
  delete a;  // b is gone and c was removed: nobody hears
  EXPECT_EQ(log, (std::vector<std::string>{"free:a"}));
  delete c;
}

TEST(Component, DestroyingStateAndReparenting) {
  std::vector<std::string> log;
  TWatcher first(nullptr, "first", &log);
  TWatcher second(nullptr, "second", &log);
  auto* child = new TWatcher(&first, "child", &log);
  second.InsertComponent(child);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(child->Owner(), &second);
  EXPECT_FALSE(child->HasState(csDestroying));
  child->Destroying();
  EXPECT_TRUE(child->HasState(csDestroying));
}

TEST(List, AddRemoveIndexOf) {
  TList l;
  int x = 0, y = 0;
  l.Add(&x);
  l.Add(&y);
  l.Add(&x);
  EXPECT_EQ(l.IndexOf(&y), 1);
  EXPECT_EQ(l.Remove(&x), 0);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.Items(1), &x);
  EXPECT_EQ(l.Remove(&l), -1);
}

}  // namespace
}  // namespace nuv
