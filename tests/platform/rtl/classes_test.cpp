#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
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
  // Inserting and removing one tells the owner alone, not its other components; freeing
  // the owner frees the rest without notifications.
  log.clear();
  auto* c = new TWatcher(owner, "c", &log);
  // (Told from the component's base constructor: before the watcher has set the name.)
  EXPECT_EQ(log, (std::vector<std::string>{"owner ins "}));
  log.clear();
  delete c;
  EXPECT_EQ(log, (std::vector<std::string>{"free:c", "owner rem c"}));
  log.clear();
  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"free:owner", "free:b", "free:a"}));
}

TEST(Component, ASiblingHearsOfARemovalItAskedFor) {
  std::vector<std::string> log;
  TWatcher owner(nullptr, "owner", &log);
  auto* a = new TWatcher(&owner, "a", &log);
  new TWatcher(&owner, "b", &log);
  auto* c = new TWatcher(&owner, "c", &log);
  a->FreeNotification(c);
  log.clear();
  delete c;
  EXPECT_EQ(log, (std::vector<std::string>{"free:c", "a rem c", "owner rem c"}));
  EXPECT_EQ(owner.ComponentCount(), 2);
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
  new TWatcher(&first, "sibling", &log);
  auto* child = new TWatcher(&first, "child", &log);
  log.clear();
  second.InsertComponent(child);
  EXPECT_EQ(log, (std::vector<std::string>{"first rem child", "second ins child"}));
  EXPECT_EQ(first.ComponentCount(), 1);
  EXPECT_EQ(child->Owner(), &second);
  EXPECT_FALSE(child->HasState(csDestroying));
  child->Destroying();
  EXPECT_TRUE(child->HasState(csDestroying));
}

// The names of the owned components, in order.
std::vector<std::string> Names(const TComponent& owner) {
  std::vector<std::string> names;
  for (int i = 0; i < owner.ComponentCount(); ++i) names.push_back(owner.Components(i)->Name());
  return names;
}

TEST(Component, ComponentsKeepTheirOrderThroughRemovals) {
  // A few components and more than a few (the list keeps an index beyond eight), each
  // removed from the front, the back, the middle and scattered, with reads in between.
  struct TCase {
    const char* name;
    int count;
    std::vector<int> removed;  // in this order, by number
  };
  const TCase cases[] = {
      {"few, middle first", 5, {2, 0, 4}},
      {"few, all from the front", 4, {0, 1, 2, 3}},
      {"many, middle then ends", 20, {10, 11, 0, 19, 5, 18, 1}},
      {"many, back to front", 12, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"many, every other", 16, {1, 3, 5, 7, 9, 11, 13, 15, 0, 14}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    TWatcher owner(nullptr, "owner", &log);
    std::vector<TWatcher*> made;
    std::vector<std::string> expected;
    for (int i = 0; i < c.count; ++i) {
      made.push_back(new TWatcher(&owner, std::to_string(i), &log));
      expected.push_back(std::to_string(i));
    }
    for (const int r : c.removed) {
      delete made[static_cast<std::size_t>(r)];
      std::erase(expected, std::to_string(r));
      ASSERT_EQ(Names(owner), expected);
    }
    new TWatcher(&owner, "new", &log);
    expected.push_back("new");
    EXPECT_EQ(Names(owner), expected);
    EXPECT_THROW(owner.Components(owner.ComponentCount()), std::out_of_range);
  }
}

// An object that can keep its own slot in one list.
struct TSlotted {
  std::uint32_t slot = 0;
};
struct TSlottedPlace {
  static std::uint32_t& Of(TSlotted* p) { return p->slot; }
};

// The ordered pointer list against a plain vector doing the same steps, with the slots in
// a hash index and kept in the objects.
template <class TList>
void MatchPlainList() {
  TSlotted objects[64];
  for (const std::size_t most : {std::size_t{6}, std::size_t{48}}) {
    SCOPED_TRACE(most);
    std::mt19937 rng(static_cast<unsigned>(most));
    TList list;
    std::vector<TSlotted*> model;
    for (int step = 0; step < 4000; ++step) {
      TSlotted* p = &objects[rng() % most];
      const bool present = std::find(model.begin(), model.end(), p) != model.end();
      switch (rng() % 4) {
        case 0:
          ASSERT_EQ(list.Add(p), !present);
          if (!present) model.push_back(p);
          break;
        case 1:
          ASSERT_EQ(list.Remove(p), present);
          std::erase(model, p);
          break;
        case 2:
          if (!model.empty()) {
            const std::size_t i = rng() % model.size();
            ASSERT_EQ(list.At(static_cast<int>(i)), model[i]) << "step " << step;
          }
          break;
        default:
          ASSERT_EQ(list.Contains(p), present);
      }
      ASSERT_EQ(list.Count(), static_cast<int>(model.size()));
      ASSERT_EQ(list.Empty(), model.empty());
      if (!model.empty()) {
        ASSERT_EQ(list.Last(), model.back());
      }
    }
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(list.At(static_cast<int>(i)), model[i]);
    EXPECT_THROW(list.At(-1), std::out_of_range);
    EXPECT_FALSE(list.Add(nullptr));
  }
}

TEST(PtrOrder, MatchesAPlainListThroughRandomSteps) {
  {
    SCOPED_TRACE("hash index");
    MatchPlainList<TPtrOrder<TSlotted>>();
  }
  {
    SCOPED_TRACE("slots in the objects");
    MatchPlainList<TPtrOrder<TSlotted, TSlottedPlace>>();
  }
}

// The address index against a map, through growth and removals that shift runs back.
TEST(SlotIndex, MatchesAMapThroughRandomSteps) {
  static char objects[3000];
  std::mt19937 rng(7);
  TSlotIndex index(4);
  std::unordered_map<const void*, std::size_t> model;
  for (int step = 0; step < 60000; ++step) {
    // Half the steps near the front, so that runs form and the table fills and empties.
    const std::size_t n = step % 2 == 0 ? 3000 : 64;
    const void* p = &objects[rng() % n];
    if (rng() % 3 == 0) {
      index.Erase(p);
      model.erase(p);
    } else {
      const std::size_t at = rng() % 100000;
      index.Set(p, at);
      model[p] = at;
    }
    const void* q = &objects[rng() % 3000];
    const auto it = model.find(q);
    ASSERT_EQ(index.Find(q), it == model.end() ? TSlotIndex::kNone : it->second)
        << "step " << step;
  }
  for (const auto& [p, at] : model) EXPECT_EQ(index.Find(p), at);
  EXPECT_EQ(index.Find(nullptr), TSlotIndex::kNone);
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
