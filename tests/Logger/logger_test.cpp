/*
 * Drives one TNuvLogger per test through its destinations, an event handler, a file and standard
 * error, and checks what arrives at each. Which destinations a message reaches depends on the
 * options set before Log is called; the event is served before the file, and an exception from
 * either reaches the caller. The file is opened by the first Log that needs it and stays open
 * until it is closed or the name changes. Calls from several threads are serialised, while the
 * thread inside a handler may log again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nuv/Logger/Logger.h>
#include "Streams/TempDir.h"
#include <nuv/platform/rtl/Files.h>

using namespace nuv;
using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

namespace {

// One call of the event handler. The sender is kept as a bare pointer, for comparing identity
// only.
struct Received {
  TObject* sender;
  TLogOption option;
  std::string msg;
};

class LoggerTest : public ::testing::Test {
 protected:
  void Capture() {
    logger.OnNuvLogEvent = [this](TObject* sender, TLogOption option, const std::string& msg) {
      received.push_back({sender, option, msg});
    };
  }
  TempDir tmp;
  TNuvLogger logger{nullptr};
  std::vector<Received> received;
};

// Splits the file at CR LF, so "a\r\nb\r\n" gives a and b, and an empty file gives no lines. A
// tail without CR LF fails the test and is left out; EXPECT is used because ASSERT cannot stand in
// a function that returns a value.
std::vector<std::string> FileLines(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line without CR LF";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

TEST_F(LoggerTest, Defaults) {
  EXPECT_TRUE(logger.LogOptions().Empty());
  EXPECT_EQ(logger.TimeStampFormatString(), "hh:nn:ss:zzz");
  EXPECT_EQ(logger.TimeStampSeparator(), " ");
  EXPECT_EQ(logger.LogFileOption(), lfoAppend);
  EXPECT_EQ(logger.LogStream(), nullptr);
  // Each option owns one bit: bits 1 and 5 set together give 2 + 32 = 34.
  EXPECT_EQ(TLogOptions({loDestFile, loWsockInfo}).Bits(), (1u << 1) | (1u << 5));
  EXPECT_EQ(TLogOptions({loProtSpecDump}).Bits(), 1u << 12);
}

TEST_F(LoggerTest, EventDestinationWithAndWithoutStamp) {
  logger.SetLogOptions({loDestEvent});
  logger.Log(&logger, loWsockInfo, "no handler");  // nothing happens
  Capture();
  TComponent sender(nullptr);
  logger.Log(&sender, loWsockErr, "plain");
  logger.SetLogOptions({loDestEvent, loAddStamp});
  logger.SetTimeStampSeparator(" - ");
  logger.Log(&sender, loProtSpecDump, "stamped");  // a category not in LogOptions
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].sender, &sender);
  EXPECT_EQ(received[0].option, loWsockErr);
  EXPECT_EQ(received[0].msg, "plain");
  EXPECT_EQ(received[1].option, loProtSpecDump);
  EXPECT_TRUE(std::regex_match(received[1].msg, std::regex(R"(\d\d:\d\d:\d\d:\d\d\d - stamped)")))
      << received[1].msg;
}

TEST_F(LoggerTest, FileNameEmptyEveryTime) {
  Capture();
  logger.SetLogOptions({loDestEvent, loDestFile, loAddStamp});
  for (int i = 0; i < 2; ++i) {
    try {
      logger.Log(&logger, loWsockInfo, "m");
      FAIL() << "logged";
    } catch (const ELoggerException& e) {
      EXPECT_EQ(e.Message(), "File name empty");
      EXPECT_STREQ(e.ClassName(), "ELoggerException");
    }
  }
  EXPECT_EQ(received.size(), 2u);  // the event was served first
}

TEST_F(LoggerTest, AppendAndOverwrite) {
  const std::string name = tmp.Path("log.txt");
  WriteFile(name, "old\r\n");
  logger.SetLogFileName(name);
  logger.SetLogOptions({loDestFile});
  logger.Log(&logger, loWsockInfo, "one");
  logger.Log(&logger, loWsockInfo, "two");
  EXPECT_EQ(FileLines(name), (std::vector<std::string>{"old", "one", "two"}));

  // The overwrite option acts when the file is opened, so the open file has to be closed first.
  // After that "three" empties the file and "four" is added behind it.
  logger.CloseLogFile();
  logger.SetLogFileOption(lfoOverwrite);
  logger.Log(&logger, loWsockInfo, "three");
  logger.Log(&logger, loWsockInfo, "four");
  EXPECT_EQ(FileLines(name), (std::vector<std::string>{"three", "four"}));
  logger.CloseLogFile();  // reopening empties it again
  logger.Log(&logger, loWsockInfo, "five");
  EXPECT_EQ(FileLines(name), (std::vector<std::string>{"five"}));

  // Changing the options leaves the file open, so this line follows "five" instead of replacing
  // it.
  logger.SetLogOptions({loDestFile, loAddStamp});
  logger.Log(&logger, loWsockInfo, "six");
  const auto lines = FileLines(name);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d:\d\d\d six)"))) << lines[1];
}

TEST_F(LoggerTest, ChangingTheFileName) {
  const std::string first = tmp.Path("a.log");
  const std::string second = tmp.Path("b.log");
  logger.SetLogOptions({loDestFile});
  logger.SetLogFileName(first);
  logger.Log(&logger, loWsockInfo, "1");
  TFileStream* open = logger.LogStream();
  ASSERT_NE(open, nullptr);
  logger.SetLogFileName(first);  // the same name keeps the file open
  EXPECT_EQ(logger.LogStream(), open);
  logger.SetLogFileName(second);
  // The old file is closed at once, but the new one is opened only by the next Log.
  EXPECT_EQ(logger.LogStream(), nullptr);
  logger.Log(&logger, loWsockInfo, "2");
  EXPECT_EQ(ReadFile(first), "1\r\n");
  EXPECT_EQ(ReadFile(second), "2\r\n");
}

TEST_F(LoggerTest, FileErrorsBecomeLoggerExceptionsAndAreRetried) {
  const std::string name = tmp.Path("sub/log.txt");
  logger.SetLogOptions({loDestFile});
  logger.SetLogFileName(name);
  try {
    logger.Log(&logger, loWsockInfo, "x");
    FAIL() << "logged";
  } catch (const ELoggerException& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + name + "\". No such file or directory");
  }
  // No half-open stream remains, so the next Log tries the open again and succeeds once the
  // directory exists.
  EXPECT_EQ(logger.LogStream(), nullptr);
  ASSERT_TRUE(ForceDirectories(tmp.Path("sub")));
  logger.Log(&logger, loWsockInfo, "y");
  EXPECT_EQ(ReadFile(name), "y\r\n");
}

TEST_F(LoggerTest, HandlerExceptionSkipsTheOtherDestinations) {
  const std::string name = tmp.Path("log.txt");
  logger.SetLogFileName(name);
  logger.SetLogOptions({loDestEvent, loDestFile});
  logger.OnNuvLogEvent = [](TObject*, TLogOption, const std::string&) { throw Exception("boom"); };
  EXPECT_THROW(logger.Log(&logger, loWsockInfo, "x"), Exception);
  EXPECT_FALSE(FileExists(name));
  // The lock was left: another thread gets through.
  logger.SetLogOptions({loDestFile});
  // A second thread is needed here: the logging thread can enter the lock again while holding it,
  // so a call from this one would not show a lock left behind.
  std::thread other([&] { logger.Log(&logger, loWsockInfo, "from the other thread"); });
  other.join();
  EXPECT_EQ(ReadFile(name), "from the other thread\r\n");
}

TEST_F(LoggerTest, HandlerMayLogThroughTheSameLogger) {
  logger.SetLogOptions({loDestEvent});
  logger.OnNuvLogEvent = [&](TObject*, TLogOption, const std::string& msg) {
    received.push_back({nullptr, loWsockInfo, msg});
    // Only "outer" logs again, otherwise the handler would call itself without end. The inner call
    // runs while the outer one is still in progress.
    if (msg == "outer") logger.Log(&logger, loWsockInfo, "inner");
  };
  logger.Log(&logger, loWsockInfo, "outer");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].msg, "inner");
}

TEST_F(LoggerTest, LinesOfManyThreadsDoNotMix) {
  const std::string name = tmp.Path("log.txt");
  logger.SetLogFileName(name);
  logger.SetLogOptions({loDestFile, loDestEvent});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  logger.SetOnNuvLogEvent([&](TObject*, TLogOption, const std::string&) {
    // fetch_add returns the count before the addition, so anything but 0 means another thread is
    // in the handler at that moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        logger.Log(&logger, loWsockDump, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  const auto lines = FileLines(name);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(thread \d line \d+)"))) << l;
}

TEST_F(LoggerTest, DebugOutputGoesToStandardError) {
  const std::string name = tmp.Path("stderr.txt");
  fflush(stderr);
  // Descriptor 2 is pointed at the file for one Log call, and the duplicate is what allows the
  // real standard error to be put back.
  const int saved = dup(STDERR_FILENO);
  FILE* f = fopen(name.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDERR_FILENO);
  logger.SetLogOptions({loDestOutDebug});
  logger.Log(&logger, loWsockErr, "to the debugger");
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);
  // This destination ends the line with LF alone, unlike the CR LF of the log file.
  EXPECT_EQ(ReadFile(name), "to the debugger\n");
}

TEST_F(LoggerTest, MessagesDuringDestructionAreDropped) {
  Capture();
  logger.SetLogOptions({loDestEvent, loDestFile});  // no file name: would raise
  logger.Destroying();
  EXPECT_NO_THROW(logger.Log(&logger, loWsockInfo, "late"));
  EXPECT_TRUE(received.empty());
}
