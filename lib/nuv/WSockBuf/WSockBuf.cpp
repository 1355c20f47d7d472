/*
 * Queues outgoing bytes in blocks that move between two lists. Write fills the tail of InUseList
 * and takes further blocks from FreeList, which AddSlab refills when it runs empty. Peek and
 * PeekBlocks show the oldest bytes in place, without copying, and Remove or RemoveBlocks then
 * drops what was sent and returns emptied blocks to FreeList. Pointers from a peek are therefore
 * good only until those bytes are removed or cleared. Blocks are freed when their list is
 * destroyed, not when they empty.
 */
#include <nuv/WSockBuf/WSockBuf.h>

#include <nuv/platform/rtl/SysUtils.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace nuv {

namespace {

// A slab's bytes at most (a block larger than this has a slab of its own).
constexpr int kSlabBytes = 64 * 1024;

}  // namespace

TNuvBuffer::TNuvBuffer(int size) : Capacity(size <= 0 ? DefaultBufSize : size) {
  Data = new std::uint8_t[static_cast<std::size_t>(Capacity)];
}

TNuvBuffer::TNuvBuffer(std::uint8_t* data, int size, bool owns)
    : Data(data), Capacity(size), ownsData_(owns) {}

TNuvBuffer::~TNuvBuffer() {
  if (ownsData_) delete[] Data;
}

// Copies what fits and returns that count, 0 when full. Space before ReadPos is not reclaimed:
// with Capacity 1460, ReadPos 1000 and WritePos 1400, the room is 60.
int TNuvBuffer::Write(const void* src, int offset, int len) {
  const int room = Capacity - WritePos;
  if (room <= 0 || len <= 0) return 0;
  const int n = std::min(room, len);
  std::memcpy(Data + WritePos, static_cast<const std::uint8_t*>(src) + offset,
              static_cast<std::size_t>(n));
  WritePos += n;
  return n;
}

int TNuvBuffer::Peek(const std::uint8_t*& p) const {
  p = Data + ReadPos;
  return DataCount();
}

// len must not be negative, or ReadPos would move back; the handler's callers see to that.
int TNuvBuffer::Remove(int len) {
  if (DataCount() <= 0) return 0;
  const int n = std::min(len, DataCount());
  ReadPos += n;
  if (ReadPos == WritePos) ReadPos = WritePos = 0;
  return n;
}

TNuvBufferLinkedList::~TNuvBufferLinkedList() {
  while (TNuvBuffer* b = RemoveFromHead()) delete b;
}

void TNuvBufferLinkedList::AddToHead(TNuvBuffer* block) {
  block->PrevBlock = nullptr;
  block->NextBlock = Head;
  if (Head)
    Head->PrevBlock = block;
  else
    Tail = block;
  Head = block;
}

void TNuvBufferLinkedList::AddToTail(TNuvBuffer* block) {
  block->NextBlock = nullptr;
  block->PrevBlock = Tail;
  if (Tail)
    Tail->NextBlock = block;
  else
    Head = block;
  Tail = block;
}

// The caller owns the returned block, whose links are cleared so that it can join another list.
TNuvBuffer* TNuvBufferLinkedList::RemoveFromHead() {
  TNuvBuffer* b = Head;
  if (!b) return nullptr;
  Head = b->NextBlock;
  if (Head)
    Head->PrevBlock = nullptr;
  else
    Tail = nullptr;
  b->NextBlock = b->PrevBlock = nullptr;
  return b;
}

void TNuvBufferHandler::AddSlab() {
  const int size = bufSize_ <= 0 ? DefaultBufSize : bufSize_;
  // Successive slabs hold 1, 1, 2, 4, 8 blocks and so on. At 1460 bytes the cap is 65536 / 1460 =
  // 44; a size above 65536 would give 0, which the inner max raises to 1.
  const int count = std::clamp(blockCount_, 1, std::max(1, kSlabBytes / size));
  std::unique_ptr<std::uint8_t[]> bytes(
      new std::uint8_t[static_cast<std::size_t>(count) * static_cast<std::size_t>(size)]);
  // The first block owns the slab's bytes; the lists free all of a slab's blocks together.
  FreeList.AddToTail(new TNuvBuffer(bytes.get(), size, true));
  std::uint8_t* data = bytes.release();
  ++blockCount_;
  for (int i = 1; i < count; ++i) {
    FreeList.AddToTail(new TNuvBuffer(data + static_cast<std::size_t>(i) * size, size, false));
    ++blockCount_;
  }
}

TNuvBuffer* TNuvBufferHandler::AcquireBlock() {
  if (!FreeList.Head) AddSlab();
  TNuvBuffer* b = FreeList.RemoveFromHead();
  InUseList.AddToTail(b);
  return b;
}

void TNuvBufferHandler::Release(TNuvBuffer* block) {
  block->ReadPos = block->WritePos = 0;
  // Blocks above 32768 bytes have a slab each, so there is no adjacency to keep, and the one used
  // last is reused first.
  if (block->Capacity > kSlabBytes / 2)
    FreeList.AddToHead(block);
  else
    FreeList.AddToTail(block);
}

void TNuvBufferHandler::Write(const void* src, int len) {
  TNuvBuffer* block = InUseList.Tail ? InUseList.Tail : AcquireBlock();
  int offset = 0;
  for (;;) {
    const int n = block->Write(src, offset, len);
    // A full tail gives n = 0 and the loop goes on to a new block; an exact fit returns without
    // acquiring one.
    if (n >= len) return;
    len -= n;
    offset += n;
    block = AcquireBlock();
  }
}

int TNuvBufferHandler::Peek(const std::uint8_t*& p) const {
  if (!InUseList.Head || InUseList.Head->DataCount() <= 0) return 0;
  return InUseList.Head->Peek(p);
}

int TNuvBufferHandler::PeekBlocks(WSABUF* pieces, int max) const {
  int n = 0;
  for (TNuvBuffer* b = InUseList.Head; b != nullptr && n < max; b = b->NextBlock) {
    if (b->DataCount() <= 0) break;
    pieces[n].buf = reinterpret_cast<char*>(b->Data + b->ReadPos);
    pieces[n].len = static_cast<std::uint32_t>(b->DataCount());
    ++n;
  }
  return n;
}

// Takes from the head block alone: a len beyond its bytes is cut, not carried to the next block.
void TNuvBufferHandler::Remove(int len) {
  if (len < 0) throw Exception("TNuvBufferHandler.Remove: Invalid Len " + std::to_string(len));
  if (!InUseList.Head) throw Exception("TNuvBufferHandler.Remove: nothing to remove");
  TNuvBuffer* head = InUseList.Head;
  head->Remove(len);
  if (head->DataCount() <= 0) Release(InUseList.RemoveFromHead());
}

int TNuvBufferHandler::RemoveBlocks(int len, int* taken, int max) {
  int n = 0;
  while (len > 0 && n < max && InUseList.Head) {
    TNuvBuffer* head = InUseList.Head;
    const int part = head->Remove(len);
    taken[n++] = part;
    len -= part;
    // Bytes left here mean len is used up. With blocks of 1460, 1460 and 500 bytes and len 2000,
    // taken gets 1460 and 540, and the second block keeps 920.
    if (head->DataCount() > 0) break;
    Release(InUseList.RemoveFromHead());
  }
  return n;
}

bool TNuvBufferHandler::IsEmpty() const { return !InUseList.Head || InUseList.Head->DataCount() <= 0; }

void TNuvBufferHandler::Clear() {
  while (TNuvBuffer* b = InUseList.RemoveFromHead()) Release(b);
}

}  // namespace nuv
