// echo_server: a TCP server that sends every client back what it sends, until Ctrl+C
// or SIGTERM.
//
//   echo_server [PORT [ADDR]]          port 7000 on every local address unless given;
//                                      port 0 takes a free one (printed at the start)
//   echo_server 7000 &  tcp_client localhost 7000 ping
//
// What it shows:
// - TWSocketServer: it accepts every connection into a client socket of its own
//   (TWSocketClient), raises OnClientConnect for it, and frees it after it closed;
// - the greeting a server sends each new client by default, switched off with an empty
//   Banner;
// - raw receiving: OnDataAvailable reads what is there (any amount, not lines) and
//   sends it back; the socket calls it again while more is waiting;
// - the server's own message loop (MessageLoop), ended by a signal (quit_on_signal.h).
#include <cstdio>

#include <nuv/WSocketS/WSocketS.h>

#include "quit_on_signal.h"

int main(int argc, char** argv) {
  TQuitOnSignal quit;
  nuv::TWSocketServer server(nullptr);
  server.SetBanner("");  // no greeting line
  server.SetPort(argc > 1 ? argv[1] : "7000");
  server.SetAddr(argc > 2 ? argv[2] : "0.0.0.0");

  server.OnClientConnect = [](nuv::TObject*, nuv::TWSocketClient* client, nuv::WORD error) {
    if (error != 0) return;
    std::printf("client %d connected from %s\n", client->ClientId(), client->GetPeerAddr().c_str());
    std::fflush(stdout);
    client->OnDataAvailable = [client](nuv::TObject*, nuv::WORD) {
      char buf[4096];
      const int n = client->Receive(buf, sizeof buf);
      if (n > 0) client->Send(buf, n);  // buffered when the peer reads slowly
    };
  };
  server.OnClientDisconnect = [](nuv::TObject*, nuv::TWSocketClient* client, nuv::WORD) {
    std::printf("client %d left\n", client->ClientId());
    std::fflush(stdout);
  };

  try {
    server.Listen();
  } catch (const nuv::Exception& e) {  // the port is taken, or the address is not ours
    std::fprintf(stderr, "echo_server: %s\n", e.Message().c_str());
    return 1;
  }
  std::printf("listening on %s:%s\n", server.GetXAddr().c_str(), server.GetXPort().c_str());
  std::fflush(stdout);
  server.MessageLoop();  // until WM_QUIT
  return 0;  // the server's destructor closes the clients still connected
}
