// Ombrix as a process in console mode under a flood of queries on loopback: a client that
// never reads its replies is closed before Ombrix's memory grows, and a client that
// floods without pause leaves the other clients answered promptly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrix_process.h"
#include "process_memory.h"

namespace nuv::test {
namespace {

const std::string kQuery("\xBB\x82", 2);

// Takes the program's output (a full pipe would stop it) until stop() holds.
void TakeOutputUntil(TProcess& p, const std::function<bool()>& stop, int timeoutMs) {
  p.WaitOut([&](const std::string&) { return stop(); }, timeoutMs);
}

// Takes the program's output until line has been printed, looking only at what is new
// each time (a flood prints tens of thousands of lines a second), or until stop() holds;
// false when the line did not come.
bool WaitForLine(TProcess& p, const std::string& line, int timeoutMs,
                 const std::function<bool()>& stop = {}) {
  const std::string wanted = "\n" + line + "\n";
  std::size_t from = 0;
  bool found = false;
  p.WaitOut(
      [&](const std::string& text) {
        found = text.find(wanted, from) != std::string::npos;
        from = text.size() > wanted.size() ? text.size() - wanted.size() : 0;
        return found || (stop && stop());
      },
      timeoutMs);
  return found;
}

// A client that sends queries without pause, from a thread of its own, until stopped or
// until its connection ends; if it reads, another thread takes its replies as they come.
class TFlooder {
 public:
  TFlooder(int port, bool reads) {
    fd_ = ConnectLoopback(port, [reads](int fd) {
      if (!reads) {
        // The replies fill the kernel's queues sooner: a small window, and small
        // segments, after which the system sizes Ombrix's send queue.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const int segment = 536;
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
      }
      const timeval tick{0, 100 * 1000};  // so that the threads see the stop flag
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    });
    if (fd_ < 0) return;
    connected_ = true;
    sender_ = std::thread([this] {
      std::string block;
      for (int i = 0; i < 2048; ++i) block += kQuery;
      std::size_t at = 0;  // queries stay whole across short sends
      while (!stop_) {
        const ssize_t n = ::send(fd_, block.data() + at, block.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          at = (at + static_cast<std::size_t>(n)) % block.size();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ended_ = true;
          return;
        }
      }
    });
    if (reads) {
      reader_ = std::thread([this] {
        std::vector<char> buf(1 << 16);
        while (!stop_) {
          const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
          if (n > 0) {
            received_ += static_cast<std::size_t>(n);
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended_ = true;
            return;
          }
        }
      });
    }
  }
  ~TFlooder() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TFlooder(const TFlooder&) = delete;
  TFlooder& operator=(const TFlooder&) = delete;

  bool Connected() const { return connected_; }
  bool Ended() const { return ended_; }
  std::size_t Received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> received_{0};
  std::thread sender_;
  std::thread reader_;
};

class OmbrixFlood : public TOmbrixProcessTest {
 protected:
  void SetUp() override {
    // A sanitizer build keeps freed memory aside for a while; that is not growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
    StartOmbrix("ombrix_flood_", {"ASAN_OPTIONS=" + options});
  }
};

TEST_F(OmbrixFlood, AClientThatNeverReadsIsClosedAndMemoryStaysFlat) {
  const long before = RssKiB(ombrix->Pid());
  ASSERT_GT(before, 0);
  const long allowedGrowth = 16 * 1024;
  long peak = before;
  auto sampled = TClock::now();
  auto grown = [&] {
    if (TClock::now() - sampled >= std::chrono::milliseconds(20)) {
      sampled = TClock::now();
      peak = std::max(peak, RssKiB(ombrix->Pid()));
    }
    return peak - before > allowedGrowth;  // ends the wait at once where memory runs away
  };
  {
    TFlooder flood(port, false);
    ASSERT_TRUE(flood.Connected());
    ASSERT_TRUE(WaitForLine(*ombrix,
                            "Client 127.0.0.1 reads no replies (65536 bytes unsent). Closing.",
                            10000, grown))
        << "memory grew by " << peak - before << " KiB from " << before;
    EXPECT_LE(peak - before, allowedGrowth) << "KiB, from " << before;
    EXPECT_TRUE(WaitForLine(*ombrix, "There is now 0 clients connected.", 5000));
    const auto end = TClock::now() + std::chrono::seconds(5);
    while (!flood.Ended() && TClock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(flood.Ended()) << "the flooder's connection is still open";
  }
  RecordProperty("RssGrowthKiB", static_cast<int>(peak - before));

  // Ombrix goes on serving.
  TBlockingPeer next(port);
  ASSERT_TRUE(next.Send(kQuery));
  EXPECT_EQ(next.Read(10).size(), 10u);
}

TEST_F(OmbrixFlood, AQuietClientIsAnsweredPromptlyBesideAClientFloodingWithoutPause) {
  TFlooder flood(port, true);
  ASSERT_TRUE(flood.Connected());
  // Ombrix is busy with the flood before the quiet client comes.
  TakeOutputUntil(*ombrix, [&] { return flood.Received() >= (64u << 10); }, 10000);
  ASSERT_GE(flood.Received(), 64u << 10);
  TBlockingPeer quiet(port);
  ASSERT_TRUE(WaitForLine(*ombrix, "There is now 2 clients connected.", 10000));

  // The quiet client asks a few times, in a thread of its own, while this one takes
  // Ombrix's output (a full pipe would stop Ombrix).
  const int queries = 5;
  std::vector<std::string> replies;
  std::vector<long> latencyMs;
  std::atomic<bool> done{false};
  std::size_t floodBefore = flood.Received();
  std::size_t floodAfter = 0;
  std::thread asker([&] {
    for (int i = 0; i < queries; ++i) {
      const auto start = TClock::now();
      if (!quiet.Send(kQuery)) break;
      replies.push_back(quiet.Read(10, 5000));
      latencyMs.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count()));
      if (replies.back().size() < 10) break;  // starved: no need to ask again
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    floodAfter = flood.Received();
    done = true;
  });
  TakeOutputUntil(*ombrix, [&] { return done.load(); }, 60000);
  asker.join();

  long slowest = 0;
  for (int i = 0; i < static_cast<int>(replies.size()); ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)].size(), 10u) << "query " << i;
    EXPECT_LT(latencyMs[static_cast<std::size_t>(i)], 2000) << "query " << i;
    slowest = std::max(slowest, latencyMs[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(queries));
  RecordProperty("SlowestAnswerMs", static_cast<int>(slowest));
  // The flood went on all the while: it was served, and it was not closed.
  EXPECT_FALSE(flood.Ended());
  EXPECT_GT(floodAfter, floodBefore);
}

}  // namespace
}  // namespace nuv::test
