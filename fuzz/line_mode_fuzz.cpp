// The line mode of a TWSocket fed arbitrary bytes by a plain peer over a real loopback
// connection, in chunks, each read by the socket before the next is written; then the
// peer closes its end and the loop runs until the socket is closed.
//
// Input: five settings bytes, then the bytes the peer sends.
//   byte 0: bits 0-2 LineEnd (CR LF, LF, CR, FF, a zero byte, CR LF . CR LF, LF 0 "z",
//           or 1 to 4 bytes taken from the front of the payload, bits 3-4 the count)
//   byte 1: bit 0 LineEdit; bit 1 LineEcho; bit 2 a LineLimit (else 0, no limit); bit 3
//           the limit handler keeps the bytes; bit 4 the handler switches LineMode now
//           and then; bits 5-7 how much the handler reads a time (ReceiveStr, 1 to 64K;
//           in raw mode until nothing is left, see PartialReads)
//   byte 2: the LineLimit, 1 to 511     byte 3: the chunks' seed (see Chunks)
//   byte 4: how many reads between two switches of LineMode (1 to 8)
//
// Checked: the socket ends closed, its session closed once, after the last data. Without
// editing, what the handler read and what the limit cleared (each clearing more than the
// limit, holding no line end) are the peer's bytes in order, none lost, none twice.
// Without mode switches, each line read ends at the first line end in it (the last may
// hold none); with editing no backspace or tab is delivered; with echo and no editing the
// peer gets back exactly what it sent.
#include <sys/socket.h>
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

const std::string kLineEnds[7] = {"\r\n", "\n", "\r", "\xFF", std::string(1, '\0'), "\r\n.\r\n",
                                  std::string("\n\0z", 3)};
constexpr int kReadSizes[8] = {0, 1, 2, 3, 7, 64, 4096, 65536};

// Where a line end starts in s, as the line layer compares: byte for byte up to a zero
// byte both hold at the same place; npos for none.
std::size_t FirstLineEnd(std::string_view s, const std::string& end) {
  for (std::size_t i = 0; i + end.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < end.size() && s[i + k] == end[k] && end[k] != '\0') ++k;
    if (k == end.size() || (s[i + k] == end[k] && end[k] == '\0')) return i;
  }
  return std::string_view::npos;
}

// One thing the socket handed over: bytes read, or bytes the line limit cleared.
struct TPiece {
  bool cleared;
  std::string bytes;  // read
  int length;         // cleared
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TLoopbackListener listener;
  fuzz::TFuzzInput in(data, size);
  const std::uint8_t s0 = in.Byte();
  const std::uint8_t s1 = in.Byte();
  const int limit = 1 + 2 * in.Byte();
  const std::uint8_t seed = in.Byte();
  const int switchEvery = 1 + (in.Byte() & 7);
  std::string_view payload = in.Rest();
  std::string lineEnd;
  if ((s0 & 7) < 7) {
    lineEnd = kLineEnds[s0 & 7];
  } else {
    lineEnd = std::string(payload.substr(0, 1 + ((s0 >> 3) & 3)));
    payload.remove_prefix(lineEnd.size());
    if (lineEnd.empty()) return 0;
  }
  const bool edit = s1 & 1;
  const bool echo = s1 & 2;
  const bool limited = s1 & 4;
  const bool keepOverLimit = s1 & 8;
  const bool switches = s1 & 16;
  const int readSize = kReadSizes[s1 >> 5];

  auto sock = std::make_unique<TWSocket>(nullptr);
  sock->SetAddr("127.0.0.1");
  sock->SetPort(listener.Port());
  sock->SetLineMode(true);
  sock->SetLineEnd(lineEnd);
  sock->SetLineEdit(edit);
  sock->SetLineEcho(echo);
  sock->SetLineLimit(limited ? limit : 0);

  std::vector<TPiece> pieces;
  std::vector<std::string> lines;  // assembled from the reads while in line mode
  std::string current;
  int reads = 0;
  int closedEvents = 0;
  auto take = [&](const std::string& piece) {
    if (!piece.empty()) pieces.push_back({false, piece, 0});
  };
  sock->OnDataAvailable = [&](TObject*, WORD) {
    NUV_FUZZ_CHECK(closedEvents == 0);
    if (sock->LineMode()) {
      // One piece of the offered line a call: the layer calls again until it is read.
      const std::string piece = fuzz::ReadPiece(*sock, readSize);
      take(piece);
      current += piece;
      if (sock->PendingLineLength() == 0 && !current.empty()) {
        lines.push_back(current);
        current.clear();
      }
    } else {
      take(fuzz::ReadPiece(*sock, readSize));
    }
    if (switches && ++reads % switchEvery == 0) sock->SetLineMode(!sock->LineMode());
    if (!sock->LineMode() && !fuzz::PartialReads()) {
      std::string piece;
      while (!(piece = fuzz::ReadPiece(*sock, readSize)).empty()) take(piece);
    }
  };
  sock->OnLineLimitExceeded = [&](TObject*, int length, bool& clear) {
    NUV_FUZZ_CHECK(clear && length > limit);
    if (keepOverLimit)
      clear = false;
    else
      pieces.push_back({true, {}, length});
  };
  sock->OnSessionClosed = [&](TObject*, WORD) { ++closedEvents; };

  sock->Connect();
  const int peer = listener.Accept();
  NUV_FUZZ_CHECK(peer >= 0);
  NUV_FUZZ_CHECK(fuzz::PumpUntil([&] { return sock->State() == wsConnected; }));
  std::string echoed;
  std::int64_t sent = 0;
  for (const std::string_view chunk : fuzz::Chunks(payload, seed)) {
    NUV_FUZZ_CHECK(fuzz::SendAll(peer, chunk));
    sent += static_cast<std::int64_t>(chunk.size());
    NUV_FUZZ_CHECK(fuzz::PumpUntil([&] { return sock->ReadCount() >= sent; }));
    fuzz::TakeWaiting(peer, echoed);
  }
  ::shutdown(peer, SHUT_WR);
  NUV_FUZZ_CHECK(fuzz::PumpUntil([&] { return closedEvents > 0 && sock->State() == wsClosed; }));
  fuzz::TakeWaiting(peer, echoed);
  ::close(peer);
  NUV_FUZZ_CHECK(closedEvents == 1 && sock->ReadCount() == sent);
  sock.reset();

  if (!edit) {
    std::size_t at = 0;
    for (const TPiece& p : pieces) {
      if (p.cleared) {
        const std::string_view gone = payload.substr(at, static_cast<std::size_t>(p.length));
        NUV_FUZZ_CHECK(gone.size() == static_cast<std::size_t>(p.length));
        NUV_FUZZ_CHECK(FirstLineEnd(gone, lineEnd) == std::string_view::npos);
        at += gone.size();
      } else {
        NUV_FUZZ_CHECK(payload.substr(at, p.bytes.size()) == p.bytes);
        at += p.bytes.size();
      }
    }
    NUV_FUZZ_CHECK(at == payload.size());
  }
  if (!switches) {
    NUV_FUZZ_CHECK(current.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t e = FirstLineEnd(lines[i], lineEnd);
      const bool endsThere = e != std::string::npos && e + lineEnd.size() == lines[i].size();
      NUV_FUZZ_CHECK(endsThere || (i + 1 == lines.size() && e == std::string::npos));
    }
    if (edit) {
      for (const TPiece& p : pieces) NUV_FUZZ_CHECK(p.bytes.find_first_of("\b\t") == std::string::npos);
    }
    if (echo && !edit) NUV_FUZZ_CHECK(echoed == payload);
  }
  return 0;
}
