// Unit shut-down while threads still own windows. Each test runs in its own process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nuv/WndControl/WndControl.h>

namespace nuv {
namespace {

TEST(WndControlShutdown, PoolOutlivesShutdownUntilTheLastWindow) {
  std::mutex m;
  std::condition_variable cv;
  bool bound = false, finalized = false;
  std::thread worker([&] {
    TNuvWndControl c(nullptr);
    c.Handle();
    {
      std::unique_lock<std::mutex> lock(m);
      bound = true;
      cv.notify_all();
      cv.wait(lock, [&] { return finalized; });
    }
    // Leaving the scope releases the last window: the pool goes with it.
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return bound; });
  }
  FinalizeWndControlUnit();
  EXPECT_TRUE(UnitFinalized);
  EXPECT_NE(WndHandlerPool, nullptr);
  {
    std::lock_guard<std::mutex> lock(m);
    finalized = true;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(WndHandlerPool, nullptr);

  TNuvWndControl late(nullptr);
  try {
    late.Handle();
    FAIL() << "no assertion";
  } catch (EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Unit is already finalized, check your threads!!!");
  }
}

TEST(WndControlShutdown, EmptyPoolGoesAtOnce) {
  FinalizeWndControlUnit();
  EXPECT_EQ(WndHandlerPool, nullptr);
}

}  // namespace
}  // namespace nuv
