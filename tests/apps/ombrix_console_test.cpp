// Ombrix as a process in console mode on an ephemeral port, with plain loopback peers:
// what it prints, what it answers, how it ends.
#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nuv/IniFiles/IniFiles.h>
#include "../Inet6.h"
#include "ombrix_process.h"

namespace nuv::test {
namespace {

// The length is given explicitly, here and for the record's head, so the strings are built from a
// byte count and not from a terminator.
const std::string kQuery("\xBB\x82", 2);
// Two markers, the count 3, the values 0x0101 and 0x01FE, and the high byte of the third value.
// Its low byte changes from reply to reply, so the head stops before it.
const std::string kHead("\xBB\x82\x03\x01\x01\x01\xFE\x01", 8);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OmbrixConsole : public TOmbrixProcessTest {
 protected:
  void SetUp() override { StartOmbrix("ombrix_console_"); }
};

TEST_F(OmbrixConsole, CountsTwoClientsAnswersQueriesAndLogsTheLeavingOne) {
  TBlockingPeer a(port);
  // Waiting for each count fixes the order of the two connections, so the lines can be told apart
  // later.
  ASSERT_TRUE(ombrix->WaitLine("There is now 1 clients connected."));
  TBlockingPeer b(port);
  ASSERT_TRUE(ombrix->WaitLine("There is now 2 clients connected."));
  // In code page 1252 0xBB is a closing guillemet and 0x82 a low quotation mark, which in UTF-8
  // become C2 BB and E2 80 9A in the log line.
  ASSERT_TRUE(a.Send(kQuery));
  // 2 markers + 1 count + 3 x 2 value bytes + 1 end byte = 10.
  const std::string reply = a.Read(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply.substr(0, 8), kHead);
  EXPECT_EQ(reply[9], '\xFF');
  // The bytes are shown as characters of code page 1252, written as UTF-8.
  EXPECT_TRUE(ombrix->WaitLine("Received from 127.0.0.1: '\xC2\xBB\xE2\x80\x9A'"));
  b.Close();
  // The 2 asks for the second occurrence: the same line was already printed when the first client
  // came.
  ASSERT_TRUE(ombrix->WaitLine("There is now 1 clients connected.", 5000, 2));
  EXPECT_TRUE(
      TProcess::HasLine(ombrix->Out(), "Client disconnecting: 127.0.0.1   Duration: 00:00:00"));
  const std::string connected = "Client connected. Remote: 127.0.0.1/";
  // The peer's local port is the remote port as Ombrix sees it.
  EXPECT_NE(ombrix->Out().find(connected + std::to_string(a.LocalPort()) + " Local: 127.0.0.1/" +
                               std::to_string(port) + "\n"),
            std::string::npos);
}

TEST_F(OmbrixConsole, ClosesAClientOf81BytesWithoutLineEndAndAnswersAnEditedQuery) {
  TBlockingPeer flood(port);
  ASSERT_TRUE(flood.Send(std::string(81, 'x')));
  EXPECT_TRUE(flood.WaitEof());
  EXPECT_TRUE(ombrix->WaitLine("Line limit exceeded from 127.0.0.1. Closing."));

  TBlockingPeer edited(port);
  // 0x08 is a backspace that deletes the first 0xBB, so what remains is the plain query BB 82.
  ASSERT_TRUE(edited.Send("\xBB\x08\xBB\x82"));
  EXPECT_EQ(edited.Read(10).substr(0, 8), kHead);
}

struct TPlacement {
  int top, left, width, height;
  // Lets EXPECT_EQ compare two placements in one go.
  bool operator==(const TPlacement&) const = default;
};
TPlacement ReadPlacement(const std::string& path) {
  // -1 stands for a missing key, so an entry that was not written can't pass for an expected
  // value.
  TNuvUtf8IniFile ini(path, false);
  return {ini.ReadInteger("WindowOmbrix", "Top", -1), ini.ReadInteger("WindowOmbrix", "Left", -1),
          ini.ReadInteger("WindowOmbrix", "Width", -1),
          ini.ReadInteger("WindowOmbrix", "Height", -1)};
}

TEST_F(OmbrixConsole, SigtermClosesTheWindowWritingTheIniFileThatTheNextStartReads) {
  // The fixture's process has to end first, since the ini file is written on closing.
  ombrix->Signal(SIGTERM);
  ASSERT_EQ(ombrix->WaitExit(10000), 0);
  // Without a screen the window counts as 640 x 420 centred on 1024 x 768.
  EXPECT_EQ(ReadPlacement(ini), (TPlacement{174, 192, 640, 420}));

  {
    TNuvUtf8IniFile file(ini, false);
    file.WriteInteger("WindowOmbrix", "Top", 5);
    file.WriteInteger("WindowOmbrix", "Left", 6);
    file.WriteInteger("WindowOmbrix", "Width", 300);
    file.WriteInteger("WindowOmbrix", "Height", 200);
    // Puts the new values on disk before the second process starts and reads them.
    file.UpdateFile();
  }
  auto again = StartOmbrixProcess(ini, port);
  ASSERT_TRUE(again);
  // SIGINT must end the program as SIGTERM does, with status 0 and the file written. Finding 5, 6,
  // 300, 200 again shows that the values were read at the start and not replaced by the centred
  // ones.
  again->Signal(SIGINT);
  ASSERT_EQ(again->WaitExit(10000), 0);
  EXPECT_EQ(ReadPlacement(ini), (TPlacement{5, 6, 300, 200}));
}

// Ombrix writes its ini file in the ANSI code page, as the clients do: a value of another
// program's in the file keeps its bytes and the file gets no byte-order mark.
TEST(OmbrixConsoleIni, KeepsTheFileAnsi) {
  const std::string ini = testing::TempDir() + "ombrix_ansi_" + std::to_string(getpid()) + ".ini";
  // 0xE9 followed by a line end is not valid UTF-8, so a program that converted the file would
  // change this byte.
  const std::string notes = "[Notes]\r\nName=caf\xE9\r\n\r\n";  // code page 1252
  { std::ofstream(ini, std::ios::binary) << notes; }
  int port = 0;
  auto ombrix = StartOmbrixProcess(ini, port);
  ASSERT_TRUE(ombrix) << "Ombrix did not start";
  ombrix->Signal(SIGTERM);
  ASSERT_EQ(ombrix->WaitExit(10000), 0);
  const std::string bytes = ReadFile(ini);
  // A match at position 0 proves three things: no byte-order mark, the foreign section unchanged,
  // and Ombrix's own section added after it.
  EXPECT_EQ(bytes.rfind(notes + "[WindowOmbrix]\r\nTop=", 0), 0u) << bytes;
  EXPECT_EQ(TNuvUtf8IniFile(ini, true).ReadString("Notes", "Name", ""), "caf\xE9");
  std::remove(ini.c_str());
}

TEST_F(OmbrixConsole, APortInUseIsReportedOnStandardErrorWithStatus1) {
  // A separate file, so that its absence afterwards can be blamed on the second process alone.
  const std::string ini2 = ini + "_2";
  TProcess second(OMBRIX_EXE, {"--console", "--ini", ini2, "--port", std::to_string(port),
                               "--quit-after", "0"});
  EXPECT_EQ(second.WaitExit(10000), 1);
  // 10048 is the Winsock number for an address in use, printed with the text on this platform too.
  EXPECT_EQ(second.Err(), "ESocketException: Address already in use (#10048 in Bind)\n");
  EXPECT_FALSE(TProcess::HasLine(second.Out(), "Waiting for clients..."));
  EXPECT_NE(second.Out().find(" I am \""), std::string::npos);
  // ReadFile gives an empty string for a file that does not exist.
  EXPECT_EQ(ReadFile(ini2), "") << "no ini file for a run that did not start";
}

TEST(OmbrixConsoleHelp, HelpNamesThePortAndBindOptions) {
  TProcess help(OMBRIX_EXE, {"--help"});
  EXPECT_EQ(help.WaitExit(10000), 0);
  EXPECT_NE(help.Out().find("--port PORT"), std::string::npos);
  EXPECT_NE(help.Out().find("5200"), std::string::npos);
  EXPECT_NE(help.Out().find("--bind ADDR"), std::string::npos);
  EXPECT_NE(help.Out().find("0.0.0.0"), std::string::npos);
}

struct TBindCase {
  const char* name;
  std::vector<std::string> args;
  int errorOn127_0_0_2;
};

TEST(OmbrixConsoleBind, ListensOnEveryAddressUnlessBindNamesOne) {
  const TBindCase cases[] = {
      {"no --bind", {}, 0},
      {"--bind 127.0.0.1", {"--bind", "127.0.0.1"}, ECONNREFUSED},
  };
  for (const TBindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = testing::TempDir() + "ombrix_bind_" + std::to_string(getpid()) + ".ini";
    int port = 0;
    auto ombrix = StartOmbrixProcess(ini, port, {}, c.args);
    ASSERT_TRUE(ombrix) << "Ombrix did not start";
    TBlockingPeer peer(port);
    ASSERT_TRUE(peer.Send(kQuery));
    EXPECT_EQ(peer.Read(10).substr(0, 8), kHead);
    const int other = ConnectPromptly("127.0.0.2", port);
    EXPECT_EQ(other < 0 ? errno : 0, c.errorOn127_0_0_2);
    if (other >= 0) ::close(other);
    ombrix->Signal(SIGTERM);
    EXPECT_EQ(ombrix->WaitExit(10000), 0);
    std::remove(ini.c_str());
  }
}

// "--bind ::" takes both families; "--bind ::1" the IPv6 loopback alone.
TEST(OmbrixConsoleBind, AnIpv6AddressListensOnIpv6) {
  NUV_SKIP_WITHOUT_IPV6();
  const struct {
    const char* bind;
    // As in TBindCase, 0 means that an IPv4 client must get through.
    int errorOn127_0_0_1;
  } cases[] = {{"::", 0}, {"::1", ECONNREFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const std::string ini = testing::TempDir() + "ombrix_bind6_" + std::to_string(getpid()) + ".ini";
    int port = 0;
    auto ombrix = StartOmbrixProcess(ini, port, {}, {"--bind", c.bind});
    ASSERT_TRUE(ombrix) << "Ombrix did not start";
    const int fd = ConnectPromptly("::1", port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, kQuery.data(), 2, 0), 2);
    std::string reply;
    pollfd p{fd, POLLIN, 0};
    char buf[16];
    ssize_t n = 0;
    // TCP may deliver the reply in pieces, so it reads until the 8 compared bytes are there. It
    // gives up after 3 s without data, on an error or when the peer closes.
    while (reply.size() < 8 && ::poll(&p, 1, 3000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(reply.substr(0, 8), kHead);
    // The client's port is not known here, so a part of the line is looked for and not the whole.
    EXPECT_TRUE(ombrix->WaitOut([](const std::string& out) {
      return out.find("Client connected. Remote: ::1/") != std::string::npos;
    })) << ombrix->Out();
    const int v4 = ConnectPromptly("127.0.0.1", port);
    EXPECT_EQ(v4 < 0 ? errno : 0, c.errorOn127_0_0_1);
    if (v4 >= 0) ::close(v4);
    ::close(fd);
    ombrix->Signal(SIGTERM);
    EXPECT_EQ(ombrix->WaitExit(10000), 0);
    std::remove(ini.c_str());
  }
}

// When a listener's queue is full, Linux drops the request and the client repeats it after about a
// second. Such a connect counts as late here.
TEST_F(OmbrixConsole, ABurstOf300ConnectsIsTakenWithoutARetry) {
  std::vector<int> fds;
  int late = 0;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectPromptly("127.0.0.1", port);
    if (fd >= 0) fds.push_back(fd);
    // Counted and not asserted, so one late connect does not stop the burst.
    late += fd < 0 ? 1 : 0;
  }
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(ombrix->WaitLine("There is now 300 clients connected.", 20000));
  // Closed only after the count of 300 was seen, since a client leaving earlier would lower it.
  for (const int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace nuv::test
