#include <gtest/gtest.h>

#include <string>

#include <nuv/WSockBuf/WSockBuf.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {
namespace {

std::string HeadBytes(const TNuvBufferHandler& h) {
  const std::uint8_t* p = nullptr;
  const int n = h.Peek(p);
  return n > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
}

int Blocks(const TNuvBufferLinkedList& l) {
  int n = 0;
  for (TNuvBuffer* b = l.Head; b; b = b->NextBlock) ++n;
  return n;
}

TEST(SendBuffer, WritesFillTheNewestBlockThenNewOnes) {
  TNuvBufferHandler h;
  h.SetBufSize(4);
  EXPECT_TRUE(h.IsEmpty());
  h.Write("abcdefghij", 10);
  EXPECT_EQ(Blocks(h.InUseList), 3);
  EXPECT_EQ(HeadBytes(h), "abcd");
  // Half-send the head and the tail, then add bytes: they go after the tail's WritePos.
  h.Remove(4);
  EXPECT_EQ(Blocks(h.FreeList), 1);
  h.Remove(4);
  h.Remove(1);  // "j" left in a block that is head and tail
  EXPECT_EQ(HeadBytes(h), "j");
  h.Write("kl", 2);
  EXPECT_EQ(HeadBytes(h), "jkl");
  EXPECT_EQ(Blocks(h.InUseList), 1);
  // The block is full up to its capacity; the room before ReadPos is not reused.
  h.Write("mn", 2);
  EXPECT_EQ(Blocks(h.InUseList), 2);
  h.Remove(3);
  EXPECT_EQ(HeadBytes(h), "mn");
  EXPECT_EQ(Blocks(h.FreeList), 2);
}

TEST(SendBuffer, FreeListIsLastInFirstOutAndKeepsBlockSizes) {
  TNuvBufferHandler h;
  h.Write(std::string(1460 * 2, 'x').data(), 1460 * 2);
  TNuvBuffer* first = h.InUseList.Head;
  TNuvBuffer* second = h.InUseList.Tail;
  h.Clear();
  EXPECT_TRUE(h.IsEmpty());
  EXPECT_EQ(h.FreeList.Head, second);  // returned last
  h.SetBufSize(100);
  h.Write("y", 1);
  EXPECT_EQ(h.InUseList.Head, second);
  EXPECT_EQ(second->Capacity, 1460);
  h.Write(std::string(1459 + 1460 + 50, 'z').data(), 1459 + 1460 + 50);
  EXPECT_EQ(h.InUseList.Head->NextBlock, first);
  EXPECT_EQ(h.InUseList.Tail->Capacity, 100);
  EXPECT_EQ(h.FreeList.Head, nullptr);
}

TEST(SendBuffer, RemoveErrors) {
  TNuvBufferHandler h;
  try {
    h.Remove(1);
    FAIL();
  } catch (Exception& e) {
    EXPECT_EQ(e.Message(), "TNuvBufferHandler.Remove: nothing to remove");
  }
  h.Write("a", 1);
  try {
    h.Remove(-3);
    FAIL();
  } catch (Exception& e) {
    EXPECT_EQ(e.Message(), "TNuvBufferHandler.Remove: Invalid Len -3");
  }
  EXPECT_EQ(HeadBytes(h), "a");
  TNuvBuffer zero(0);
  EXPECT_EQ(zero.Capacity, 1460);
}

}  // namespace
}  // namespace nuv
