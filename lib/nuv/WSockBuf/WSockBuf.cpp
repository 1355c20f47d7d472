#include <nuv/WSockBuf/WSockBuf.h>

#include <nuv/platform/rtl/SysUtils.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace nuv {

TNuvBuffer::TNuvBuffer(int size) : Capacity(size <= 0 ? DefaultBufSize : size) {
  Data = new std::uint8_t[static_cast<std::size_t>(Capacity)];
}

TNuvBuffer::~TNuvBuffer() { delete[] Data; }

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

TNuvBuffer* TNuvBufferHandler::AcquireBlock() {
  TNuvBuffer* b = FreeList.RemoveFromHead();
  if (!b) b = new TNuvBuffer(bufSize_);
  InUseList.AddToTail(b);
  return b;
}

void TNuvBufferHandler::Write(const void* src, int len) {
  TNuvBuffer* block = InUseList.Tail ? InUseList.Tail : AcquireBlock();
  int offset = 0;
  for (;;) {
    const int n = block->Write(src, offset, len);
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

void TNuvBufferHandler::Remove(int len) {
  if (len < 0) throw Exception("TNuvBufferHandler.Remove: Invalid Len " + std::to_string(len));
  if (!InUseList.Head) throw Exception("TNuvBufferHandler.Remove: nothing to remove");
  TNuvBuffer* head = InUseList.Head;
  head->Remove(len);
  if (head->DataCount() <= 0) FreeList.AddToHead(InUseList.RemoveFromHead());
}

bool TNuvBufferHandler::IsEmpty() const { return !InUseList.Head || InUseList.Head->DataCount() <= 0; }

void TNuvBufferHandler::Clear() {
  while (TNuvBuffer* b = InUseList.RemoveFromHead()) {
    b->ReadPos = b->WritePos = 0;
    FreeList.AddToHead(b);
  }
}

}  // namespace nuv
