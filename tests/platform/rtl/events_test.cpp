#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <nuv/platform/rtl/Events.h>

namespace nuv {
namespace {

using TTextEvent = TNuvEvent<void(const std::string& text, int& count)>;

static_assert(sizeof(TTextEvent) == sizeof(void*), "an unassigned event is one pointer");

void CountText(const std::string& text, int& count) { count += static_cast<int>(text.size()); }

TEST(Event, NullCallablesLeaveItUnassigned) {
  void (*none)(const std::string&, int&) = nullptr;
  const TTextEvent cases[] = {TTextEvent(), TTextEvent(nullptr), TTextEvent(none),
                              TTextEvent(std::function<void(const std::string&, int&)>())};
  for (const TTextEvent& e : cases) {
    EXPECT_FALSE(e);
    EXPECT_TRUE(e == nullptr);
    int n = 0;
    EXPECT_THROW(e("x", n), std::bad_function_call);
  }
}

TEST(Event, CallsWhatWasAssignedWithReferenceArguments) {
  TTextEvent e = &CountText;
  int n = 1;
  e("abc", n);
  EXPECT_EQ(n, 4);
  int calls = 0;
  e = [&calls](const std::string& text, int& count) {
    ++calls;
    count = static_cast<int>(text.size()) * 10;
  };
  e("ab", n);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(calls, 1);
  e = nullptr;
  EXPECT_FALSE(e);
}

TEST(Event, CopiesOwnTheirCallableAndMovesEmptyTheSource) {
  auto state = std::make_shared<int>(0);
  TTextEvent a = [state](const std::string&, int& count) { count = ++*state; };
  TTextEvent b = a;  // shares the captured pointer, not the event's block
  int n = 0;
  b("", n);
  a("", n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(state.use_count(), 3);
  a = nullptr;
  EXPECT_TRUE(b);
  EXPECT_EQ(state.use_count(), 2);
  TTextEvent c = std::move(b);
  EXPECT_FALSE(b);  // NOLINT: a moved-from event is unassigned
  c("", n);
  EXPECT_EQ(n, 3);
  const TTextEvent& same = c;
  c = same;  // assigning an event to itself keeps it
  c("", n);
  EXPECT_EQ(n, 4);
  std::function<void(const std::string&, int&)> f = c;  // an event passes as a callable
  f("", n);
  EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace nuv
