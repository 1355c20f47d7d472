// The two locks of the platform layer: the re-entrant critical section and the spin lock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nuv/platform/rtl/SpinLock.h>
#include <nuv/platform/rtl/SyncObjs.h>

namespace nuv {
namespace {

// Threads adding to a plain counter under the lock: any lost update shows a lock that let
// two threads in (the futex path runs whenever one of them finds the lock taken).
template <class TLock>
long CountUnder(TLock& lock, int threads, int rounds) {
  long counter = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard<TLock> g(lock);
        ++counter;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  return counter;
}

TEST(LocksTest, NoUpdateIsLostUnderContention) {
  TCriticalSection cs;
  EXPECT_EQ(CountUnder(cs, 4, 50000), 200000);
  TSpinLock spin;
  EXPECT_EQ(CountUnder(spin, 4, 50000), 200000);
}

TEST(LocksTest, CriticalSectionIsReentrantForItsOwnerOnly) {
  TRTLCriticalSection cs;
  InitializeCriticalSection(cs);
  EnterCriticalSection(cs);
  ASSERT_TRUE(TryEnterCriticalSection(cs));  // depth 2
  LeaveCriticalSection(cs);                  // still held once

  std::atomic<bool> otherGot{true};
  std::thread([&] { otherGot = TryEnterCriticalSection(cs); }).join();
  EXPECT_FALSE(otherGot);

  // A thread blocked on it gets it once the owner leaves its last level.
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    EnterCriticalSection(cs);
    entered = true;
    LeaveCriticalSection(cs);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  LeaveCriticalSection(cs);
  waiter.join();
  EXPECT_TRUE(entered);
  ASSERT_TRUE(TryEnterCriticalSection(cs));
  LeaveCriticalSection(cs);
  DeleteCriticalSection(cs);
}

}  // namespace
}  // namespace nuv
