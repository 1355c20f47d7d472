// socks5_client: connects to HOST PORT through a SOCKS 5 proxy, sends one line and
// prints the first line of the reply.
//
//   socks5_client PROXY_HOST PROXY_PORT HOST PORT [TEXT]
//   microsocks -i 127.0.0.1 -p 1080 &  echo_server 7000 127.0.0.1 &
//   socks5_client 127.0.0.1 1080 127.0.0.1 7000 hello
//
// A proxy that asks for a user name and password: put them in the environment as
// SOCKS5_USER and SOCKS5_PASSWORD (not on the command line, where other users of the
// machine can read them).
//
// What it shows:
// - the SOCKS settings of the socket (SocksServer, SocksPort, SocksLevel and the
//   authentication); Addr and Port stay those of the target, which the proxy reaches;
// - the negotiation's events: OnSocksConnected (the proxy answered), OnSocksAuthState,
//   OnSocksError; OnSessionConnected comes only once the proxy has connected to the
//   target, with the SOCKS error code (20001 and up) when it could not;
// - the proxy settings are cleared at every close: set them before each Connect.
// Exit status: 0 when a reply line was printed, 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nuv/WSocket/WSocket.h>

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: socks5_client PROXY_HOST PROXY_PORT HOST PORT [TEXT]\n");
    return 2;
  }
  const std::string text = argc == 6 ? argv[5] : "hello";
  bool replied = false;

  nuv::TWSocket sock(nullptr);
  sock.SetAddr(argv[3]);  // the target, as the proxy is to reach it
  sock.SetPort(argv[4]);
  sock.SetSocksServer(argv[1]);
  sock.SetSocksPort(argv[2]);
  sock.SetSocksLevel("5");
  if (const char* user = std::getenv("SOCKS5_USER")) {
    const char* password = std::getenv("SOCKS5_PASSWORD");
    sock.SetSocksAuthentication(nuv::socksAuthenticateUsercode);
    sock.SetSocksUsercode(user);
    sock.SetSocksPassword(password != nullptr ? password : "");
  }
  sock.SetLineMode(true);
  sock.SetLineEnd("\n");

  sock.OnSocksConnected = [](nuv::TObject*, nuv::WORD error) {
    if (error == 0) std::printf("proxy: connected\n");
  };
  sock.OnSocksAuthState = [](nuv::TObject*, nuv::TSocksAuthState state) {
    if (state == nuv::socksAuthSuccess) std::printf("proxy: logged in\n");
  };
  sock.OnSocksError = [](nuv::TObject*, int error, const std::string& message) {
    std::fprintf(stderr, "socks5_client: proxy: %s (#%d)\n", message.c_str(), error);
  };
  sock.OnSessionConnected = [&](nuv::TObject*, nuv::WORD error) {
    if (error != 0) {  // SOCKS errors (20001 and up) were told by OnSocksError
      if (error < nuv::SocksErrProtocol)
        std::fprintf(stderr, "socks5_client: proxy: %s\n", nuv::SocketErrorText(error).c_str());
      return;
    }
    std::printf("connected to %s:%s\n", sock.Addr().c_str(), sock.Port().c_str());
    sock.SendLine(text);
  };
  sock.OnDataAvailable = [&](nuv::TObject*, nuv::WORD) {
    std::string line = sock.ReceiveStr();
    // Empty: the close notice's extra call. After the reply: lines that were already
    // in when it was read, which the close still delivers.
    if (line.empty() || replied) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("%s\n", line.c_str());
    replied = true;
    sock.CloseDelayed();
  };
  sock.OnSessionClosed = [](nuv::TObject*, nuv::WORD error) {
    if (error != 0 && error < nuv::SocksErrProtocol)
      std::fprintf(stderr, "socks5_client: %s\n", nuv::SocketErrorText(error).c_str());
    nuv::PostQuitMessage(0);
  };

  try {
    sock.Connect();  // to the proxy; the negotiation runs in the message loop
  } catch (const nuv::Exception& e) {
    std::fprintf(stderr, "socks5_client: %s\n", e.Message().c_str());
    return 1;
  }
  nuv::SetTimer(0, 0, 5000, [](nuv::HWND, nuv::UINT, nuv::UINT_PTR, nuv::DWORD) {
    std::fprintf(stderr, "socks5_client: no reply within 5 s\n");
    nuv::PostQuitMessage(0);
  });
  sock.MessageLoop();
  std::fflush(stdout);
  return replied ? 0 : 1;
}
