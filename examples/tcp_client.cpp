// tcp_client: connects to HOST PORT, sends one line, prints the first line that comes
// back and ends.
//
//   tcp_client HOST PORT [TEXT]        TEXT is "hello" unless given
//   echo_server 7000 &  tcp_client localhost 7000 "hi there"
//
// What it shows:
// - the socket's three main events: connected (with an error code when the connection
//   failed), data available, closed;
// - line mode: the socket gathers what arrives until LineEnd and raises OnDataAvailable
//   once per whole line, so a reply that comes in several TCP segments is still read
//   (and printed) in one piece;
// - the end of a session: a line that lacks its line end when the peer closes is
//   delivered as the last line, and lines still held when the socket closes are
//   delivered too; at the close OnDataAvailable may also run with nothing to read (in
//   raw mode it does, once, before OnSessionClosed), so the handler checks what it got;
// - how the message loop ends: PostQuitMessage from a handler makes GetMessage return 0;
//   a thread timer (SetTimer without a window) bounds the wait for the reply.
//
// Exit status: 0 when a reply line was printed, 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <string>

#include <nuv/WSocket/WSocket.h>
#include <nuv/platform/messages/Messages.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: tcp_client HOST PORT [TEXT]\n");
    return 2;
  }
  const std::string text = argc == 4 ? argv[3] : "hello";
  bool replied = false;

  nuv::TWSocket sock(nullptr);
  sock.SetAddr(argv[1]);  // a dotted address, or a name that Connect looks up (and waits)
  sock.SetPort(argv[2]);  // a number or a service name
  sock.SetLineMode(true);
  sock.SetLineEnd("\n");  // lines end at LF; a CR before it is taken off below

  sock.OnSessionConnected = [&](nuv::TObject*, nuv::WORD error) {
    if (error != 0) {
      // The socket closes itself after this; OnSessionClosed follows.
      std::fprintf(stderr, "tcp_client: cannot connect: %s\n", nuv::SocketErrorText(error).c_str());
      return;
    }
    sock.SendLine(text);  // text and LineEnd
  };
  sock.OnDataAvailable = [&](nuv::TObject*, nuv::WORD) {
    std::string line = sock.ReceiveStr();  // one whole line, its line end included
    // Empty: the close notice's extra call. After the reply: lines that were already
    // in when it was read, which the close still delivers.
    if (line.empty() || replied) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("%s\n", line.c_str());
    replied = true;
    sock.CloseDelayed();  // a handler closes its own socket from the message loop
  };
  sock.OnSessionClosed = [&](nuv::TObject*, nuv::WORD error) {
    if (error != 0) std::fprintf(stderr, "tcp_client: %s\n", nuv::SocketErrorText(error).c_str());
    nuv::PostQuitMessage(0);  // ends the loop below
  };

  try {
    sock.Connect();  // returns at once; the outcome comes as OnSessionConnected
  } catch (const nuv::Exception& e) {  // a bad port, or a name that does not resolve
    std::fprintf(stderr, "tcp_client: %s\n", e.Message().c_str());
    return 1;
  }
  nuv::SetTimer(0, 0, 5000, nullptr);  // a WM_TIMER for this thread every 5 s
  nuv::MSG msg;
  while (nuv::GetMessage(&msg, 0, 0, 0) > 0) {
    if (msg.hwnd == 0 && msg.message == nuv::WM_TIMER) {
      std::fprintf(stderr, "tcp_client: no reply within 5 s\n");
      break;  // the socket's destructor closes the connection
    }
    nuv::DispatchMessage(&msg);
  }
  std::fflush(stdout);
  return replied ? 0 : 1;
}
