// udp_broadcast: sends one UDP datagram to a broadcast address, or listens for them.
//
//   udp_broadcast listen PORT [COUNT]    prints each datagram with its sender; ends after
//                                        COUNT of them (else at Ctrl+C or SIGTERM); port
//                                        0 takes a free one (printed at the start)
//   udp_broadcast send ADDR PORT TEXT    sends TEXT once to ADDR: 255.255.255.255 for
//                                        every host of the local network, a network's
//                                        broadcast address (192.168.1.255), or a host
//   udp_broadcast listen 7002 &  udp_broadcast send 127.255.255.255 7002 hello
//
// What it shows:
// - a datagram socket: Proto "udp"; Listen binds it (no connection, no accept), Connect
//   only sets the destination; ReceiveFrom tells who sent each datagram;
// - ReuseAddr, so that several listeners on one host share the port and each gets
//   every broadcast;
// - SO_BROADCAST: the socket turns it on by itself only for 255.255.255.255; a sender to
//   a network's broadcast address (on loopback 127.255.255.255) sets it through the
//   socket option wrapper;
// - OnDataSent after a send, from the message loop: the sender ends there.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nuv/WSocket/WSocket.h>

#include "quit_on_signal.h"

namespace {

int Listen(const char* port, int count) {
  TQuitOnSignal quit;
  nuv::TWSocket sock(nullptr);
  sock.SetProto("udp");
  sock.SetAddr("0.0.0.0");  // every local address: broadcasts are not sent to one of them
  sock.SetPort(port);
  sock.SetReuseAddr(true);
  int received = 0;
  sock.OnDataAvailable = [&](nuv::TObject*, nuv::WORD) {
    char buf[1500];
    nuv::SOCKADDR_IN from{};
    int fromLen = sizeof from;
    const int n = sock.ReceiveFrom(buf, sizeof buf, from, fromLen);
    if (n < 0) return;
    std::printf("%s:%d: %.*s\n", nuv::WSocket_inet_ntoa(from.sin_addr),
                nuv::WSocket_ntohs(from.sin_port), n, buf);
    std::fflush(stdout);
    if (++received == count) nuv::PostQuitMessage(0);
  };
  sock.Listen();
  std::printf("listening on udp port %s\n", sock.GetXPort().c_str());
  std::fflush(stdout);
  sock.MessageLoop();
  return 0;
}

int Send(const char* addr, const char* port, const std::string& text) {
  nuv::TWSocket sock(nullptr);
  sock.SetProto("udp");
  sock.SetAddr(addr);
  sock.SetPort(port);
  sock.OnDataSent = [](nuv::TObject*, nuv::WORD) { nuv::PostQuitMessage(0); };
  sock.Connect();  // a datagram socket is "connected" at once: the destination is set
  const int on = 1;
  nuv::WSocket_setsockopt(sock.HSocket(), SOL_SOCKET, SO_BROADCAST,
                          reinterpret_cast<const char*>(&on), sizeof on);
  if (sock.SendStr(text) < 0) {
    std::fprintf(stderr, "udp_broadcast: %s\n", nuv::SocketErrorText(sock.LastError()).c_str());
    return 1;
  }
  sock.MessageLoop();  // until OnDataSent
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "listen" && (argc == 3 || argc == 4))
      return Listen(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    if (mode == "send" && argc == 5) return Send(argv[2], argv[3], argv[4]);
  } catch (const nuv::Exception& e) {
    std::fprintf(stderr, "udp_broadcast: %s\n", e.Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: udp_broadcast listen PORT [COUNT]\n"
                       "       udp_broadcast send ADDR PORT TEXT\n");
  return 2;
}
