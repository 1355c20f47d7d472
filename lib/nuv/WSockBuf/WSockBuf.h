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
  /// A block with bytes of its own.
  explicit TNuvBuffer(int size);
  /// A block on size bytes at data, which it frees (delete[]) only when owns is set.
  TNuvBuffer(std::uint8_t* data, int size, bool owns);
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

 private:
  bool ownsData_ = true;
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
///
/// Blocks are made in slabs whose bytes lie one block after the other, each slab as many
/// blocks as were made before it (up to 64 KiB of bytes), and emptied blocks go to the
/// end of FreeList, new ones are taken from its head: blocks are reused in the order they
/// were made, so that a run of ready blocks is mostly a few runs of adjacent bytes.
class TNuvBufferHandler : public TObject {
 public:
  TNuvBufferHandler() = default;
  TNuvBufferHandler(const TNuvBufferHandler&) = delete;
  TNuvBufferHandler& operator=(const TNuvBufferHandler&) = delete;
  const char* ClassName() const override { return "TNuvBufferHandler"; }

  void Write(const void* src, int len);
  int Peek(const std::uint8_t*& p) const;
  /// The unsent bytes of up to max blocks, oldest first, one piece per block; the number
  /// of pieces.
  int PeekBlocks(WSABUF* pieces, int max) const;
  void Remove(int len);
  /// Removes len bytes from the oldest blocks (at most max of them, len no more than they
  /// hold) and gives each block's part in taken; the number of blocks touched.
  int RemoveBlocks(int len, int* taken, int max);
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
  void AddSlab();
  void Release(TNuvBuffer* block);

  int bufSize_ = DefaultBufSize;
  int blockCount_ = 0;  // blocks made, in either list
};

}  // namespace nuv
