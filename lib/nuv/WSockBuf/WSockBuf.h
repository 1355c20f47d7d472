/// @file
/// The socket's send buffer: fixed-size pooled blocks in a list, oldest bytes first.
#pragma once

#include <cstdint>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/SyncObjs.h>
#include <nuv/platform/winsock/Winsock.h>

namespace nuv {

inline constexpr int DefaultBufSize = 1460;

/// One block. The unsent bytes are Data[ReadPos, WritePos); an emptied block is rewound.
class TNuvBuffer : public TObject {
 public:
  explicit TNuvBuffer(int size);
  ~TNuvBuffer() override;
  TNuvBuffer(const TNuvBuffer&) = delete;
  TNuvBuffer& operator=(const TNuvBuffer&) = delete;
  const char* ClassName() const override { return "TNuvBuffer"; }

  int Write(const void* src, int offset, int len);
  int Peek(const std::uint8_t*& p) const;
  int Remove(int len);
  int DataCount() const { return WritePos - ReadPos; }

  std::uint8_t* Data = nullptr;
  int Capacity = 0;
  int WritePos = 0;
  int ReadPos = 0;
  TNuvBuffer* NextBlock = nullptr;
  TNuvBuffer* PrevBlock = nullptr;
};

/// A doubly linked list of blocks; destroying it destroys its blocks.
class TNuvBufferLinkedList : public TObject {
 public:
  TNuvBufferLinkedList() = default;
  ~TNuvBufferLinkedList() override;
  TNuvBufferLinkedList(const TNuvBufferLinkedList&) = delete;
  TNuvBufferLinkedList& operator=(const TNuvBufferLinkedList&) = delete;
  const char* ClassName() const override { return "TNuvBufferLinkedList"; }

  void AddToHead(TNuvBuffer* block);
  void AddToTail(TNuvBuffer* block);
  TNuvBuffer* RemoveFromHead();

  TNuvBuffer* Head = nullptr;
  TNuvBuffer* Tail = nullptr;
};

/// Part of a socket (a member, not a separate object). Its operations take no lock: the
/// socket holds SendLock around them.
class TNuvBufferHandler : public TObject {
 public:
  TNuvBufferHandler() = default;
  TNuvBufferHandler(const TNuvBufferHandler&) = delete;
  TNuvBufferHandler& operator=(const TNuvBufferHandler&) = delete;
  const char* ClassName() const override { return "TNuvBufferHandler"; }

  void Write(const void* src, int len);
  int Peek(const std::uint8_t*& p) const;
  /// The unsent bytes of up to max blocks, oldest first, as pieces of one gathered send;
  /// the number of pieces.
  int PeekBlocks(WSABUF* pieces, int max) const;
  void Remove(int len);
  bool IsEmpty() const;
  void Clear();

  int BufSize() const { return bufSize_; }
  void SetBufSize(int v) { bufSize_ = v; }

  /// Re-entrant: a send handler may send again on the same thread while it is held.
  TCriticalSection SendLock;
  TNuvBufferLinkedList InUseList;
  TNuvBufferLinkedList FreeList;

 private:
  TNuvBuffer* AcquireBlock();

  int bufSize_ = DefaultBufSize;
};

}  // namespace nuv
