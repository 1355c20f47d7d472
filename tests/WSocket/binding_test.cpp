// The run-time binding: loading on first call, the use count, unloading, the failure
// texts, and tests' own functions in the entry-point table.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nuv/WSocket/WSocket.h>
#include <nuv/platform/winsock/WinsockModules.h>

namespace nuv {
namespace {

namespace ws = nuv::winsock;

// Every loader call, in order, and names the loader should fail.
std::vector<std::string> gLog;
std::string gFailLoad;
std::string gFailProc;

// Filled by LogLoad so that LogFree, which receives just a handle, can log a name. It is not
// cleared between tests; a handle that comes back is simply named again.
std::map<HMODULE, std::string> gNames;

// Logs before it checks for a failure, so refused attempts show up in gLog too; the retry test
// counts them there. The error is set by hand so that the expected message text can be built from
// ENOENT.
HMODULE LogLoad(const char* name) {
  gLog.push_back(std::string("load ") + name);
  if (gFailLoad == name) {
    SetLastError(ENOENT);
    return 0;
  }
  const HMODULE m = ws::LoadModule(name);
  gNames[m] = name;
  return m;
}

// Works like LogLoad for single entry points. It sets ENOSYS instead of ENOENT, so a message shows
// which of the two steps failed.
TWinsockProc LogGetProc(HMODULE m, const char* name) {
  gLog.push_back(std::string("proc ") + name);
  if (gFailProc == name) {
    SetLastError(ENOSYS);
    return nullptr;
  }
  return ws::GetModuleExport(m, name);
}

BOOL LogFree(HMODULE m) {
  gLog.push_back("free " + gNames[m]);
  return ws::FreeModule(m);
}

const TWinsockLoader kLogLoader{&LogLoad, &LogGetProc, &LogFree};

// The use count, the loaded libraries and the entry-point table outlive a single test, so each
// test has to start and end with nothing loaded.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    gFailLoad.clear();
    gFailProc.clear();
    SetWinsockLoader(&kLogLoader);
  }
  void TearDown() override {
    while (WinsockUseCount() > 0) WinsockReleaseUser();
    // Releasing users is not enough: a guarded call leaves the library loaded with a count of 0.
    // This must come before the loader is replaced, so that the unloading still goes through
    // LogFree.
    UnloadWinsock();
    SetWinsockLoader(nullptr);
    SetWinsockReqVerLow(1);
    SetWinsockReqVerHigh(1);
    while (ws::StartupCount() > 0) ws::WSACleanup();
  }

  // Takes a plain function pointer, so the lambdas passed in cannot capture; they declare what
  // they need themselves. The marker text makes a missing exception show up as an ordinary string
  // mismatch.
  static std::string Raised(void (*call)()) {
    try {
      call();
    } catch (const ESocketException& e) {
      return e.Message();
    }
    return "(nothing raised)";
  }
};

TEST_F(Binding, ASocketWithoutACallLoadsNothing) {
  WinsockAddUser();
  EXPECT_EQ(WinsockUseCount(), 1);
  WinsockReleaseUser();
  EXPECT_FALSE(WinsockLoaded());
  EXPECT_TRUE(gLog.empty());
}

TEST_F(Binding, FirstCallLoadsAndStartsAndTheLastUserUnloads) {
  // Version 2.0 differs from the 1.1 that TearDown sets, so the check of StartedVersion proves
  // that the requested numbers reach the startup call.
  SetWinsockReqVerLow(2);
  SetWinsockReqVerHigh(0);
  WinsockAddUser();
  const SOCKET s = WSocket_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(WinsockLoaded());
  EXPECT_EQ(ws::StartedVersion(), MakeWord(2, 0));  // major in the low byte
  EXPECT_EQ(WSocket_closesocket(s), 0);
  // Each entry point is looked up at its own first use: the log holds just the functions called so
  // far, with WSAStartup ahead of them.
  EXPECT_EQ(gLog, (std::vector<std::string>{"load wsock32.dll", "proc WSAStartup", "proc socket",
                                            "proc closesocket"}));
  EXPECT_NE(WinsockEntryPoints().socket.load(), nullptr);

  gLog.clear();
  WinsockReleaseUser();
  EXPECT_FALSE(WinsockLoaded());
  EXPECT_EQ(ws::StartupCount(), 0);
  EXPECT_EQ(WinsockEntryPoints().socket.load(), nullptr);
  // WSACleanup is looked up during unloading, and has to run before the library is freed.
  EXPECT_EQ(gLog, (std::vector<std::string>{"proc WSACleanup", "free wsock32.dll"}));

  // The next socket's first call starts from the beginning.
  WinsockAddUser();
  // The parentheses around the name keep a function-like macro from being expanded, so the
  // function itself is called. 0x0001 with its two bytes swapped is 0x0100. The user added above
  // is released by TearDown.
  EXPECT_EQ((WSocket_htons)(1), 0x0100);
  EXPECT_EQ(ws::StartupCount(), 1);
}

TEST_F(Binding, GuardedCallsKeepTheCountOnlyForTheCallAndLeaveTheLibraryLoaded) {
  std::string name;
  // No user was added here, so the call has to raise the count from 0 to 1 itself and lower it
  // again.
  EXPECT_EQ(WSocket_Guarded_gethostname(name), 0);
  char own[256] = {};
  ::gethostname(own, sizeof own);
  EXPECT_EQ(name, own);
  EXPECT_TRUE(WinsockLoaded());
  EXPECT_EQ(WinsockUseCount(), 0);
  EXPECT_EQ(WSocket_Guarded_inet_ntoa(IN_ADDR{WSocket_inet_addr("10.0.0.1")}), "10.0.0.1");
  EXPECT_EQ(WSocket_getprotobyname("tcp")->p_proto, 6);

  // A call that raises still gives its count back.
  static int countInCall;
  // A pointer stored in the table replaces the bound function even while the library is loaded.
  // The lambda must be captureless to convert to a function pointer, which is why countInCall is
  // static.
  WinsockEntryPoints().gethostname.store(+[](char*, int) -> int {
    countInCall = WinsockUseCount();
    throw ESocketException("raised in the call");
  });
  EXPECT_THROW(WSocket_Guarded_gethostname(name), ESocketException);
  EXPECT_EQ(countInCall, 1);
  EXPECT_EQ(WinsockUseCount(), 0);
}

TEST_F(Binding, Ws2IsLoadedAfterWsock32OnTheFirstIoctl) {
  DWORD returned = 0;
  // The invalid socket lets the call bind and reach the real function, which then fails with
  // WSAENOTSOCK; no connection is needed.
  EXPECT_EQ(WSocket_WSAIoctl(INVALID_SOCKET, SIO_KEEPALIVE_VALS, nullptr, 0, nullptr, 0, &returned,
                             nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAENOTSOCK);
  EXPECT_TRUE(Winsock2Loaded());
  EXPECT_EQ(ws::StartupCount(), 1);
  EXPECT_EQ(gLog,
            (std::vector<std::string>{"load wsock32.dll", "proc WSAStartup", "load ws2_32.dll",
                                      "proc WSAIoctl", "proc WSAGetLastError"}));
  gLog.clear();
  UnloadWinsock();
  // The libraries are freed in the reverse of their load order, after the cleanup call.
  EXPECT_EQ(gLog,
            (std::vector<std::string>{"proc WSACleanup", "free ws2_32.dll", "free wsock32.dll"}));
  EXPECT_FALSE(Winsock2Loaded());
}

TEST_F(Binding, LoadFailuresAreRaisedAndRetriedOnTheNextCall) {
  gFailLoad = "wsock32.dll";
  const std::string text = "Unable to load wsock32.dll - " + SystemErrorText(ENOENT);
  EXPECT_EQ(Raised([] { WSocket_socket(AF_INET, SOCK_STREAM, 0); }), text);
  EXPECT_EQ(Raised([] { WSocket_socket(AF_INET, SOCK_STREAM, 0); }), text);
  // Two load entries and no proc entry: each call tried again, and each stopped before any lookup.
  EXPECT_EQ(gLog, (std::vector<std::string>{"load wsock32.dll", "load wsock32.dll"}));
  EXPECT_FALSE(WinsockLoaded());

  // Now wsock32.dll loads and starts while the second library fails; that failure must not undo
  // the first one's startup.
  gFailLoad = "ws2_32.dll";
  EXPECT_EQ(
      Raised([] { WSocket_WSAIoctl(0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); }),
      "Unable to load ws2_32.dll - " + SystemErrorText(ENOENT));
  EXPECT_TRUE(WinsockLoaded());
  EXPECT_EQ(ws::StartupCount(), 1);
}

TEST_F(Binding, StartupErrorLeavesTheLibraryLoadedAndIsNotRetried) {
  static int startups;
  startups = 0;
  // Because the table entry is already filled, binding calls this function instead of looking up
  // WSAStartup.
  WinsockEntryPoints().WSAStartup.store(+[](WORD, WSADATA*) -> int {
    ++startups;
    return WSASYSNOTREADY;
  });
  EXPECT_EQ(Raised([] { WSocket_socket(AF_INET, SOCK_STREAM, 0); }),
            "Winsock startup error wsock32.dll - " + SystemErrorText(WSASYSNOTREADY));
  EXPECT_TRUE(WinsockLoaded());
  // Later calls bind and report the stand-in's own error.
  EXPECT_EQ(WSocket_socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(startups, 1);
}

TEST_F(Binding, MissingEntryPointFailsOnlyItsOwnCall) {
  gFailProc = "recv";
  char c;
  EXPECT_EQ(Raised([] {
              char b;
              WSocket_recv(INVALID_SOCKET, &b, 1, 0);
            }),
            "Procedure recv not found in wsock32.dll - " + SystemErrorText(ENOSYS));
  EXPECT_EQ(WSocket_send(INVALID_SOCKET, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSocket_WSAGetLastError(), WSAENOTSOCK);
  gFailProc = "WSAIoctl";
  EXPECT_EQ(
      Raised([] { WSocket_WSAIoctl(0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); }),
      "Procedure WSAIoctl not found in ws2_32.dll - " + SystemErrorText(ENOSYS));
  // A failed lookup leaves its table entry null, while send, bound after it, works.
  EXPECT_EQ(WinsockEntryPoints().recv.load(), nullptr);
  EXPECT_TRUE(Winsock2Loaded());
}

TEST_F(Binding, OwnFunctionsInTheTableSeeTheExactCallsWithoutALoad) {
  static std::string sent;
  // The result 2 also proves that flags arrived as 0, since any other value would return
  // SOCKET_ERROR.
  WinsockEntryPoints().send.store(+[](SOCKET, const char* buf, int len, int flags) -> int {
    sent.assign(buf, static_cast<std::size_t>(len));
    return flags == 0 ? len : SOCKET_ERROR;
  });
  // An unknown host, faked: no resolver is asked.
  WinsockEntryPoints().gethostbyname.store(+[](const char*) -> HOSTENT* {
    // Sets the error directly through ws, and the test reads it back the same way. Going through
    // WSocket_WSAGetLastError would bind that function and spoil the check that nothing was
    // loaded.
    ws::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  });
  EXPECT_EQ(WSocket_send(42, "\xBB\x82", 2, 0), 2);
  EXPECT_EQ(sent, "\xBB\x82");
  EXPECT_EQ(WSocket_gethostbyname("unknown.example"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_FALSE(WinsockLoaded());
  EXPECT_TRUE(gLog.empty());
}

TEST_F(Binding, ThreadsBindingAtOnceLoadAndStartOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) (WSocket_ntohs)(static_cast<WORD>(j));
    });
  }
  // All threads must be finished before the count is read and before TearDown unloads the library
  // under them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ws::StartupCount(), 1);
}

}  // namespace
}  // namespace nuv
