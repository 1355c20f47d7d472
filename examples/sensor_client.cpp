// sensor_client: asks a network temperature sensor (or Ombrix, the simulator in
// apps/Ombrix) for one reading and prints each probe's temperature.
//
//   sensor_client HOST [PORT]          port 5200 unless given
//   Ombrix --console --port 5200 &  sensor_client localhost     ->  probe 1: 16.06
//
// The protocol: the query is the two bytes BB 82; the reply is BB 82, a count N, N
// readings of two bytes (signed, high byte first, sixteenths of a degree) and FF. A
// reading may itself hold the byte FF, so the reply is framed by its count, in raw mode.
// The few bytes are decoded here; the tree's programs share sensor/SensorRecord.h and
// SensorReply.h for it, which the installed package does not hold.
// Exit status: 0 for a good reply, 1 otherwise (also after 5 s without one).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nuv/WSocket/WSocket.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sensor_client HOST [PORT]\n");
    return 2;
  }
  nuv::TWSocket sock(nullptr);
  std::string reply;
  bool done = false, good = false;
  sock.SetAddr(argv[1]);
  sock.SetPort(argc > 2 ? argv[2] : "5200");
  sock.OnSessionConnected = [&](nuv::TObject*, nuv::WORD error) {
    if (error == 0) sock.SendStr(std::string("\xBB\x82", 2));
  };
  sock.OnDataAvailable = [&](nuv::TObject*, nuv::WORD) {
    const std::string got = sock.ReceiveStr();  // empty: the close notice's extra call
    if (got.empty() || done) return;
    reply += got;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(reply[i]); };
    if (reply.size() < 3 || reply.size() < 4u + 2u * byte(2)) return;  // not all there yet
    done = true;
    good = byte(0) == 0xBB && byte(1) == 0x82 && reply.size() == 4u + 2u * byte(2) &&
           byte(reply.size() - 1) == 0xFF;
    for (std::size_t i = 0; good && i < byte(2); ++i) {
      const int sixteenths = static_cast<std::int16_t>(byte(3 + 2 * i) << 8 | byte(4 + 2 * i));
      const int hundredths = std::abs(sixteenths) * 25 / 4;  // truncated, as Kelvo shows it
      std::printf("probe %zu: %s%d.%02d\n", i + 1, sixteenths < 0 ? "-" : "", hundredths / 100,
                  hundredths % 100);
    }
    sock.CloseDelayed();
  };
  sock.OnSessionClosed = [](nuv::TObject*, nuv::WORD) { nuv::PostQuitMessage(0); };
  try {
    sock.Connect();
  } catch (const nuv::Exception& e) {
    std::fprintf(stderr, "sensor_client: %s\n", e.Message().c_str());
    return 1;
  }
  // A thread timer whose procedure ends the loop: the longest wait for a reply.
  nuv::SetTimer(0, 0, 5000, [](nuv::HWND, nuv::UINT, nuv::UINT_PTR, nuv::DWORD) {
    nuv::PostQuitMessage(0);
  });
  sock.MessageLoop();  // dispatches until WM_QUIT
  if (!good) std::fprintf(stderr, "sensor_client: no good reply\n");
  return good ? 0 : 1;
}
