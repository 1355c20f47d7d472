// Shared pieces of the Winsock stand-in tests: a started Winsock, a hidden window of the
// test thread whose notifications are read straight from the queue, and loopback sockets
// on ephemeral ports.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <vector>

#include <nuv/platform/messages/Messages.h>
#include <nuv/platform/winsock/Winsock.h>

namespace nuv::wstest {

namespace ws = nuv::winsock;

inline constexpr UINT kMsgSelect = WM_USER + 1;
inline constexpr UINT kMsgLookup = WM_USER + 2;

// A window of the calling thread. Records are taken with PeekMessage, never dispatched.
class TTestWindow {
 public:
  TTestWindow() {
    static const bool registered = [] {
      WNDCLASS wc{};
      wc.lpfnWndProc = &DefWindowProc;
      wc.hInstance = GetModuleHandle();
      wc.lpszClassName = "NuvWinsockTest";
      return RegisterClass(&wc) != 0;
    }();
    (void)registered;
    wnd_ = CreateWindowEx(0, "NuvWinsockTest", "", WS_POPUP, 0, 0, 0, 0, 0, 0, GetModuleHandle(),
                          nullptr);
  }
  ~TTestWindow() { DestroyWindow(wnd_); }
  TTestWindow(const TTestWindow&) = delete;
  TTestWindow& operator=(const TTestWindow&) = delete;

  HWND Handle() const { return wnd_; }

  // The next record numbered msg, waiting up to timeoutMs.
  bool Next(UINT msg, MSG& out, int timeoutMs = 3000) {
    const DWORD start = GetTickCount();
    for (;;) {
      if (PeekMessage(&out, wnd_, msg, msg, PM_REMOVE) != 0) return true;
      const int left = timeoutMs - static_cast<int>(GetTickCount() - start);
      if (left <= 0) return false;
      pollfd p{GetThreadEpollFd(), POLLIN, 0};
      ::poll(&p, 1, left < 10 ? left : 10);
    }
  }

  // The records numbered msg that arrive until none came for quietMs; the first may take
  // up to firstMs.
  std::vector<MSG> Drain(UINT msg, int quietMs = 60, int firstMs = 0) {
    std::vector<MSG> all;
    MSG m;
    while (Next(msg, m, all.empty() && firstMs > quietMs ? firstMs : quietMs)) all.push_back(m);
    return all;
  }

 private:
  HWND wnd_ = 0;
};

// One notification as (socket, event bits, error).
struct TNote {
  SOCKET s;
  int events;
  int error;
};

inline TNote NoteOf(const MSG& m) {
  return {static_cast<SOCKET>(m.wParam), WSAGetSelectEvent(m.lParam), WSAGetSelectError(m.lParam)};
}

inline SOCKADDR_IN Loopback(WORD port) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_port = (ws::htons)(port);
  a.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
  return a;
}

inline const SOCKADDR* Sa(const SOCKADDR_IN& a) { return reinterpret_cast<const SOCKADDR*>(&a); }

// A socket bound to 127.0.0.1 on an ephemeral port (listening for stream sockets); its
// address goes to addr.
inline SOCKET BoundSocket(int type, SOCKADDR_IN& addr) {
  const SOCKET s = ws::socket(AF_INET, type, 0);
  addr = Loopback(0);
  if (ws::bind(s, Sa(addr), sizeof addr) != 0) return INVALID_SOCKET;
  int len = sizeof addr;
  ws::getsockname(s, reinterpret_cast<SOCKADDR*>(&addr), &len);
  if (type == SOCK_STREAM) ws::listen(s, 5);
  return s;
}

// Starts Winsock for each test and cleans up after it.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(ws::WSAStartup(MakeWord(1, 1), &data), 0);
  }
  void TearDown() override {
    while (ws::StartupCount() > 0) ws::WSACleanup();
  }
};

}  // namespace nuv::wstest
