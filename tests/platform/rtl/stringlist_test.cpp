#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/StringList.h>

using namespace nuv;

namespace {

class StringListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetACP(1252)); }
};

// The look-ups a plain list answers by walking it, for comparison with the hash.
int LinearIndexOf(const TStringList& l, const std::string& s) {
  for (int i = 0; i < l.Count(); ++i)
    if (AnsiSameText(l.Strings(i), s)) return i;
  return -1;
}
int LinearIndexOfName(const TStringList& l, const std::string& name) {
  for (int i = 0; i < l.Count(); ++i)
    if (l.Strings(i).find('=') != std::string::npos && AnsiSameText(l.Names(i), name)) return i;
  return -1;
}

class Counted : public TObject {
 public:
  explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
  ~Counted() override { --*alive_; }

 private:
  int* alive_;
};

}  // namespace

TEST_F(StringListTest, NamesAndValues) {
  TStringList l;
  l.Add("Server=host1");
  l.Add("bare line");
  l.Add("a==b");
  EXPECT_EQ(l.Names(0), "Server");
  EXPECT_EQ(l.ValueFromIndex(0), "host1");
  EXPECT_EQ(l.Names(1), "");
  EXPECT_EQ(l.ValueFromIndex(1), "");
  EXPECT_EQ(l.Names(2), "a");
  EXPECT_EQ(l.ValueFromIndex(2), "=b");
  EXPECT_EQ(l.Values("SERVER"), "host1");
  EXPECT_EQ(l.IndexOfName("bare line"), -1);
  EXPECT_EQ(l.IndexOf("BARE LINE"), 1);
  EXPECT_THROW(l.Strings(3), std::out_of_range);
}

TEST_F(StringListTest, HashedLookUpsIgnoreAnsiCaseAndFindTheFirst) {
  THashedStringList l;
  l.Add("Caf\xE9=1");
  l.Add("CAF\xC9=2");
  l.Add("x");
  EXPECT_EQ(l.IndexOfName("caf\xC9"), 0);
  EXPECT_EQ(l.IndexOf("caf\xE9=2"), 1);
  EXPECT_EQ(l.IndexOf("X"), 2);
  EXPECT_EQ(l.IndexOfName("x"), -1);
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOfName("CAF\xC9"), 1);
  EXPECT_EQ(l.IndexOf("X"), -1);
}

// Every kind of change keeps the hash in step with the list.
TEST_F(StringListTest, HashFollowsEveryChange) {
  THashedStringList h;
  TStringList plain;
  auto both = [&](auto op) {
    op(static_cast<TStringList&>(h));
    op(plain);
  };
  const std::vector<std::string> probes = {"k1", "K2", "k3", "k1=a", "k2=b", "K3=C", "k4", "z"};
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(h.Count(), plain.Count());
    for (const auto& p : probes) {
      EXPECT_EQ(h.IndexOf(p), LinearIndexOf(plain, p)) << p;
      EXPECT_EQ(h.IndexOfName(p), LinearIndexOfName(plain, p)) << p;
    }
  };
  both([](TStringList& l) {
    for (const char* s : {"k1=a", "k2=b", "k1=c", "k3"}) l.Add(s);
  });
  check("appended");
  both([](TStringList& l) { l.SetStrings(0, "k4=d"); });
  check("replaced");
  both([](TStringList& l) { l.Insert(1, "k3=C"); });
  check("inserted");
  both([](TStringList& l) { l.Delete(0); });
  check("deleted");
  both([](TStringList& l) { l.Add("k1=a"); });
  check("appended after a rebuild");
  both([](TStringList& l) { l.SetStrings(l.Count() - 1, "z"); });
  check("replaced the last");
  both([](TStringList& l) { l.Clear(); });
  check("cleared");
  both([](TStringList& l) { l.Add("k2=b"); });
  check("appended after clearing");
}

// Appending moves short items (kept inside the item) to new storage: look-ups after
// the list has grown still compare against the items where they are now.
TEST_F(StringListTest, HashSurvivesTheListGrowing) {
  THashedStringList h;
  h.Add("a=1");
  EXPECT_EQ(h.IndexOfName("A"), 0);
  for (int i = 0; i < 1000; ++i) {
    h.Add("k" + std::to_string(i) + "=v");
    if (i % 97 == 0) {
      EXPECT_EQ(h.IndexOfName("a"), 0) << i;
    }
  }
  EXPECT_EQ(h.IndexOf("a=1"), 0);
  EXPECT_EQ(h.IndexOfName("K999"), 1000);
  h.SetStrings(0, "b=2");
  EXPECT_EQ(h.IndexOfName("a"), -1);
  EXPECT_EQ(h.IndexOfName("b"), 0);
}

TEST_F(StringListTest, UpdateBracketReportsOneChange) {
  TStringList l;
  int changes = 0;
  l.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &l);
    ++changes;
  };
  l.Add("a");
  EXPECT_EQ(changes, 1);
  l.BeginUpdate();
  l.BeginUpdate();
  l.Add("b");
  l.Delete(0);
  l.EndUpdate();
  EXPECT_EQ(changes, 1);
  l.EndUpdate();
  EXPECT_EQ(changes, 2);

  TStringList copy;
  copy.Add("old");
  copy.Assign(l);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Strings(0), "b");
}

TEST_F(StringListTest, OwnedObjectsAreFreedWithTheirItems) {
  int alive = 0;
  {
    TStringList l;
    l.SetOwnsObjects(true);
    l.AddObject("a", new Counted(&alive));
    l.AddObject("b", new Counted(&alive));
    l.AddObject("c", new Counted(&alive));
    l.Delete(1);
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);
  TStringList notOwning;
  Counted kept(&alive);
  notOwning.AddObject("k", &kept);
  notOwning.Clear();
  EXPECT_EQ(alive, 1);
}
