// chat_server: a line-mode chat server; every line a client sends goes to every other
// client, marked with the sender's number: "[2] hello". Runs until Ctrl+C or SIGTERM.
//
//   chat_server [PORT [ADDR]]          port 7001 on every local address unless given;
//                                      port 0 takes a free one (printed at the start)
//   chat_server 7001 &  then, in two terminals:  nc localhost 7001
//
// What it shows:
// - line mode on the server's client sockets: OnDataAvailable once per whole line,
//   however the bytes were split on the way;
// - the server's client list (ClientCount, Client(i)) to reach the other clients;
// - the last bytes of a client that closes in the middle of a line come as a line
//   without its line end, and the close notice may run the handler with nothing to read.
#include <cstdio>
#include <string>

#include <nuv/WSocketS/WSocketS.h>

#include "quit_on_signal.h"

int main(int argc, char** argv) {
  TQuitOnSignal quit;
  nuv::TWSocketServer server(nullptr);
  server.SetBanner("");
  server.SetPort(argc > 1 ? argv[1] : "7001");
  server.SetAddr(argc > 2 ? argv[2] : "0.0.0.0");

  server.OnClientConnect = [&server](nuv::TObject*, nuv::TWSocketClient* client, nuv::WORD error) {
    if (error != 0) return;
    std::printf("client %d joined\n", client->ClientId());
    std::fflush(stdout);
    client->SetLineMode(true);
    client->SetLineEnd("\n");
    client->OnDataAvailable = [&server, client](nuv::TObject*, nuv::WORD) {
      std::string line = client->ReceiveStr();
      if (line.empty()) return;
      if (line.back() != '\n') line += '\n';  // the last bytes of a client that closed
      const std::string said = "[" + std::to_string(client->ClientId()) + "] " + line;
      for (int i = 0; i < server.ClientCount(); ++i) {
        nuv::TWSocketClient* other = server.Client(i);
        if (other != client && other->State() == nuv::wsConnected) other->SendStr(said);
      }
    };
  };
  server.OnClientDisconnect = [](nuv::TObject*, nuv::TWSocketClient* client, nuv::WORD) {
    std::printf("client %d left\n", client->ClientId());
    std::fflush(stdout);
  };

  try {
    server.Listen();
  } catch (const nuv::Exception& e) {
    std::fprintf(stderr, "chat_server: %s\n", e.Message().c_str());
    return 1;
  }
  std::printf("listening on %s:%s\n", server.GetXAddr().c_str(), server.GetXPort().c_str());
  std::fflush(stdout);
  server.MessageLoop();
  return 0;
}
