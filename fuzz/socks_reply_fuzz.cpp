// A TWSocket connecting through a SOCKS proxy on loopback whose replies are arbitrary
// bytes. The proxy is a plain descriptor on this thread that answers in records: before
// each piece of a record it lets the loop run until the client has nothing left to do
// and takes what the client sent; after the last record it hangs up.
//
// Input: two settings bytes, then the proxy's records, each a length byte and that many
// bytes (the last one may come short).
//   byte 0: bits 0-1 SOCKS 5, SOCKS 5 with user code and password, SOCKS 4, SOCKS 4A;
//           bit 2 line mode (CR LF); bits 3-5 how much the handler reads a time (until
//           nothing is left, see PartialReads)
//   byte 1: the seed that cuts each record into pieces (see Chunks)
//
// Checked: once the proxy has said everything, the socket is connected through it,
// still negotiating, or closed with an error; after the hang-up it is closed. Its session
// connects at most once and closes once, last; data reaches the application only after
// a successful connect, and all of it is the end of what the proxy sent, with everything
// the proxy sent after the connect. The password goes out only to a SOCKS 5 proxy that
// chose the user/password method when it was offered.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSocket.h"
#include <nuv/WSocket/TWSocket.h>

using namespace nuv;

namespace {

const char* const kLevels[4] = {"5", "5", "4", "4A"};
constexpr int kReadSizes[8] = {0, 1, 2, 3, 7, 64, 128, 4096};
const std::string kPassword = "pass-word";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TLoopbackListener proxy;
  fuzz::TFuzzInput in(data, size);
  const std::uint8_t s0 = in.Byte();
  const std::uint8_t seed = in.Byte();
  std::string_view records = in.Rest();
  const int kind = s0 & 3;
  const bool auth = kind == 1;
  const bool lineMode = s0 & 4;
  const int readSize = kReadSizes[(s0 >> 3) & 7];

  auto sock = std::make_unique<TWSocket>(nullptr);
  sock->SetSocksServer("127.0.0.1");
  sock->SetSocksPort(proxy.Port());
  sock->SetSocksLevel(kLevels[kind]);
  sock->SetSocksAuthentication(auth ? socksAuthenticateUsercode : socksNoAuthentication);
  sock->SetSocksUsercode("user");
  sock->SetSocksPassword(kPassword);
  // SOCKS 4 needs an address; the others send the name for the proxy to resolve.
  sock->SetAddr(kind == 2 ? "127.0.0.1" : "target.example");
  sock->SetPort("80");
  sock->SetLineMode(lineMode);

  int connectedEvents = 0;
  int connectedError = -1;
  int closedEvents = 0;
  int closedError = -1;
  int socksErrors = 0;
  std::string received;
  sock->OnSessionConnected = [&](TObject*, WORD e) {
    NUV_FUZZ_CHECK(closedEvents == 0);
    ++connectedEvents;
    connectedError = e;
  };
  sock->OnSessionClosed = [&](TObject*, WORD e) {
    ++closedEvents;
    closedError = e;
  };
  sock->OnSocksError = [&](TObject*, int, const std::string&) { ++socksErrors; };
  sock->OnDataAvailable = [&](TObject*, WORD) {
    NUV_FUZZ_CHECK(connectedEvents == 1 && connectedError == 0 && closedEvents == 0);
    NUV_FUZZ_CHECK(sock->SocksState() == 0);
    if (sock->LineMode()) {
      received += sock->ReceiveStr();
      return;
    }
    std::string piece;
    do {
      piece = fuzz::ReadPiece(*sock, readSize);
      received += piece;
    } while (!piece.empty() && !fuzz::PartialReads());
  };

  sock->Connect();
  const int peer = proxy.Accept();
  NUV_FUZZ_CHECK(peer >= 0);
  std::string requests;  // what the client sent the proxy
  std::string sent;      // what the proxy sent the client
  std::size_t sentBeforeConnect = std::string::npos;
  bool clientGone = false;
  while (!records.empty() && !clientGone) {
    const std::size_t length = static_cast<std::uint8_t>(records.front());
    const std::string_view record = records.substr(1, length);
    records.remove_prefix(1 + record.size());
    for (const std::string_view piece : fuzz::Chunks(record, seed)) {
      NUV_FUZZ_CHECK(fuzz::PumpUntilIdle());
      clientGone = fuzz::TakeWaiting(peer, requests) || !fuzz::SendAll(peer, piece);
      if (clientGone) break;
      if (sentBeforeConnect == std::string::npos && connectedEvents > 0) sentBeforeConnect = sent.size();
      sent += piece;
    }
  }
  NUV_FUZZ_CHECK(fuzz::PumpUntilIdle());
  fuzz::TakeWaiting(peer, requests);
  if (sentBeforeConnect == std::string::npos) sentBeforeConnect = sent.size();

  // What the proxy said is all there is: a final state, or a negotiation still waiting.
  if (closedEvents > 0) {
    NUV_FUZZ_CHECK(sock->State() == wsClosed && closedError != 0 && socksErrors > 0);
  } else if (connectedEvents > 0) {
    NUV_FUZZ_CHECK(connectedError == 0 && sock->SocksState() == 0 && sock->State() == wsConnected);
  } else {
    NUV_FUZZ_CHECK(sock->SocksState() != 0 && sock->State() != wsClosed);
  }

  ::close(peer);
  NUV_FUZZ_CHECK(fuzz::PumpUntil([&] { return closedEvents > 0 && sock->State() == wsClosed; }));
  NUV_FUZZ_CHECK(closedEvents == 1 && connectedEvents <= 1);
  sock.reset();

  NUV_FUZZ_CHECK(received.size() <= sent.size() && sent.compare(sent.size() - received.size(), received.size(), received) == 0);
  if (connectedEvents == 1 && connectedError == 0) NUV_FUZZ_CHECK(received.size() >= sent.size() - sentBeforeConnect);
  if (requests.find(kPassword) != std::string::npos)
    NUV_FUZZ_CHECK(auth && sent.size() >= 2 && sent[0] == 5 && sent[1] == 2);
  return 0;
}
