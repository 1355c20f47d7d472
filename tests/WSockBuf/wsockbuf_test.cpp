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
  // (The third block's slab has a spare one.)
  EXPECT_EQ(Blocks(h.FreeList), 1);
  h.Remove(4);
  EXPECT_EQ(Blocks(h.FreeList), 2);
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
  EXPECT_EQ(Blocks(h.FreeList), 3);
}

TEST(SendBuffer, FreeListOrderAndBlockSizes) {
  // Blocks of a slab are reused in the order they were made; a block larger than half a
  // slab is alone in its slab and the one emptied last is reused first.
  for (const int size : {1460, 40000}) {
    SCOPED_TRACE(size);
    TNuvBufferHandler h;
    h.SetBufSize(size);
    h.Write(std::string(size * 2, 'x').data(), size * 2);
    TNuvBuffer* first = h.InUseList.Head;
    TNuvBuffer* second = h.InUseList.Tail;
    h.Clear();
    EXPECT_TRUE(h.IsEmpty());
    TNuvBuffer* again = size == 1460 ? first : second;
    EXPECT_EQ(h.FreeList.Head, again);
    h.SetBufSize(100);
    h.Write("y", 1);
    EXPECT_EQ(h.InUseList.Head, again);
    EXPECT_EQ(again->Capacity, size);
    h.Write(std::string(size - 1 + size + 50, 'z').data(), size - 1 + size + 50);
    EXPECT_EQ(h.InUseList.Head->NextBlock, again == first ? second : first);
    EXPECT_EQ(h.InUseList.Tail->Capacity, 100);
  }
}

TEST(SendBuffer, ReadyBlocksStayInFewRunsOfAdjacentBytes) {
  // 64 blocks are made in slabs of 1, 1, 2, 4, 8, 16 and 32; however often they go round,
  // a full buffer's blocks lie in at most one run per slab and one where the cycle wraps.
  TNuvBufferHandler h;
  h.SetBufSize(4);
  const std::string bytes(4 * 64, 'q');
  WSABUF pieces[64];
  for (int round = 0; round < 5; ++round) {
    h.Write(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(h.PeekBlocks(pieces, 64), 64);
    int runs = 1;
    for (int i = 1; i < 64; ++i) runs += pieces[i - 1].buf + pieces[i - 1].len != pieces[i].buf;
    EXPECT_LE(runs, 8) << "round " << round;
    // Partly at first, so that the cycle does not start at a slab's start.
    int taken[64];
    EXPECT_EQ(h.RemoveBlocks(10, taken, 64), 3);
    EXPECT_EQ(taken[2], 2);
    EXPECT_EQ(h.RemoveBlocks(4 * 64 - 10, taken, 64), 62);
    EXPECT_EQ(taken[0], 2);
    EXPECT_TRUE(h.IsEmpty());
    h.Write(bytes.data(), 4 * round + 2);
    h.RemoveBlocks(4 * round + 2, taken, 64);
  }
}

TEST(SendBuffer, RemoveBlocksStopsAtMaxAndInsideABlock) {
  TNuvBufferHandler h;
  h.SetBufSize(4);
  h.Write("abcdefghij", 10);
  int taken[3] = {};
  EXPECT_EQ(h.RemoveBlocks(6, taken, 3), 2);
  EXPECT_EQ(taken[0], 4);
  EXPECT_EQ(taken[1], 2);
  EXPECT_EQ(HeadBytes(h), "gh");
  EXPECT_EQ(h.RemoveBlocks(4, taken, 1), 1);  // the max ends it before the last block
  EXPECT_EQ(taken[0], 2);
  EXPECT_EQ(HeadBytes(h), "ij");
  EXPECT_EQ(Blocks(h.InUseList), 1);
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
