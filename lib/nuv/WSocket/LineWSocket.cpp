// TCustomLineWSocket: collecting received bytes into lines, echo and editing, the held
// bytes served to Receive, and the last partial line before the session's end.
//
// Handlers run inside the delivery loops and may read, switch the mode, close or reconnect
// the socket. After every handler the code checks lineSession_ (the buffer may be gone)
// and re-reads the fields it works on.
#include <nuv/WSocket/LineWSocket.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace nuv {

namespace {

// strncmp's equality: n bytes, or up to a zero byte both hold at the same place.
bool SameUpToZero(const char* a, const char* b, int n) {
  for (int k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
    if (a[k] == 0) return true;
  }
  return true;
}

// A buffer a read gave back, for the next read in line mode of any socket of the thread:
// request-reply traffic over many connections then costs no allocation per read, and
// the thread keeps one buffer instead of one per idle connection. One a larger than this
// is not kept.
struct TSpareLineBuffer {
  std::unique_ptr<char[]> bytes;
  int size = 0;
};
thread_local TSpareLineBuffer tSpareLineBuffer;
constexpr std::size_t SpareLineBufferMax = 4 * (MinLineRead + 1);

}  // namespace

TCustomLineWSocket::TCustomLineWSocket(TComponent* owner) : TCustomSslWSocket(owner) {}

TCustomLineWSocket::~TCustomLineWSocket() = default;

// ---- properties -------------------------------------------------------------------------

void TCustomLineWSocket::SetLineMode(bool value) {
  if (value == lineMode_) return;
  if (!value) CloseHeldGap();  // raw reads take the held bytes from the front, in order
  lineMode_ = value;
  if (value) searchHeldFromStart_ = true;
  if (lineBufferCount_ > 0 || pendingLineLength_ > 0) PostMessage(Handle(), msgLineData_, 0, 0);
}

void TCustomLineWSocket::SetLineEnd(const std::string& value) {
  lineEnd_ = value;
  searchHeldFromStart_ = true;
}

// ---- the held bytes ---------------------------------------------------------------------

void TCustomLineWSocket::EnsureLineBufferSize(int size) {
  if (lineBuffer_ == nullptr) {  // nothing held: any will do
    lineBuffer_ = std::move(tSpareLineBuffer.bytes);
    lineBufferSize_ = std::exchange(tSpareLineBuffer.size, 0);
  }
  if (size <= lineBufferSize_) return;
  // Grown with the held bytes kept and the new room zeroed.
  std::unique_ptr<char[]> grown(new char[static_cast<std::size_t>(size)]());
  if (lineBufferSize_ > 0)
    std::memcpy(grown.get(), lineBuffer_.get(), static_cast<std::size_t>(lineBufferSize_));
  lineBuffer_ = std::move(grown);
  lineBufferSize_ = size;
}

void TCustomLineWSocket::GiveBackLineBuffer() {
  if (tSpareLineBuffer.bytes == nullptr &&
      static_cast<std::size_t>(lineBufferSize_) <= SpareLineBufferMax) {
    tSpareLineBuffer.bytes = std::move(lineBuffer_);
    tSpareLineBuffer.size = lineBufferSize_;
  }
  lineBuffer_.reset();
  lineBufferSize_ = 0;
}

void TCustomLineWSocket::FreeLineBuffer() {
  lineBuffer_.reset();
  lineBufferSize_ = 0;
  lineBufferCount_ = 0;
  pendingLineLength_ = 0;
  heldTailOffset_ = 0;
  searchHeldFromStart_ = false;
  ++lineSession_;
}

void TCustomLineWSocket::CloseHeldGap() {
  if (heldTailOffset_ <= 0) return;
  char* b = lineBuffer_.get();
  const int tail = lineBufferCount_ - heldTailOffset_;
  if (tail > 0) std::memmove(b + pendingLineLength_, b + heldTailOffset_, static_cast<std::size_t>(tail));
  lineBufferCount_ = pendingLineLength_ + std::max(tail, 0);
  b[lineBufferCount_] = 0;
  pendingLineLength_ = 0;
  heldTailOffset_ = 0;
}

int TCustomLineWSocket::FindLineEnd(int searchFrom) const {
  const int n = static_cast<int>(lineEnd_.size());
  const char* b = lineBuffer_.get();
  const int last = lineBufferCount_ - n;
  if (searchFrom > last) return -1;
  if (n == 1) {
    const void* p =
        std::memchr(b + searchFrom, lineEnd_[0], static_cast<std::size_t>(last - searchFrom + 1));
    return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - b);
  }
  for (int i = searchFrom; i <= last; ++i) {
    const void* p = std::memchr(b + i, lineEnd_[0], static_cast<std::size_t>(last - i + 1));
    if (p == nullptr) return -1;
    i = static_cast<int>(static_cast<const char*>(p) - b);
    if (SameUpToZero(b + i, lineEnd_.data(), n)) return i;
  }
  return -1;
}

int TCustomLineWSocket::RecvRaw(void* buffer, int bufferSize, int flags) {
  if (!ServesHeldBytes()) return TCustomSslWSocket::RecvRaw(buffer, bufferSize, flags);
  char* b = lineBuffer_.get();
  // In line mode the offered line, otherwise every held byte. What is left of the line
  // moves to the front (the bytes after it stay where they are); in raw mode the rest and
  // its zero byte move.
  int& held = lineMode_ ? pendingLineLength_ : lineBufferCount_;
  const int n = std::min(std::max(bufferSize, 0), held);
  if (n > 0) std::memcpy(buffer, b, static_cast<std::size_t>(n));
  if (n < held) std::memmove(b, b + n, static_cast<std::size_t>(held - n + (lineMode_ ? 0 : 1)));
  held -= n;
  return n;
}

int TCustomLineWSocket::Receive(void* buffer, int bufferSize) {
  if (ServesHeldBytes()) return RecvRaw(buffer, bufferSize, 0);
  return TCustomSslWSocket::Receive(buffer, bufferSize);
}

std::string TCustomLineWSocket::ReceiveRawStr() {
  if (!lineMode_ || !ServesHeldBytes()) return TCustomSslWSocket::ReceiveRawStr();
  std::string line(lineBuffer_.get(), static_cast<std::size_t>(pendingLineLength_));
  pendingLineLength_ = 0;
  return line;
}

int TCustomLineWSocket::RcvdCount() {
  if (lineMode_) return pendingLineLength_;
  return TCustomSslWSocket::RcvdCount();
}

// ---- receiving in line mode ---------------------------------------------------------------

bool TCustomLineWSocket::TriggerDataAvailable(WORD errCode) {
  // The proxy's replies and the TLS handshake are read by the layers below.
  if (!lineMode_ || lineEnd_.empty() || SocksState() != 0 || SslHandshaking())
    return TCustomSslWSocket::TriggerDataAvailable(errCode);
  const std::uint32_t session = lineSession_;
  bool drained = false;
  {
    struct Depth {
      std::uint8_t& d;
      explicit Depth(std::uint8_t& v) : d(v) { ++d; }
      ~Depth() { --d; }
    } depth(lineReadDepth_);
    const int len = ReadIntoLineBuffer(drained);
    if (len > 0 || lineBufferCount_ > 0) TakeReceived(std::max(len, 0), session);
  }
  // A read that came back short left nothing waiting, and the binding notifies again when
  // more comes: -1 ends the data-available loop without another look at the socket (the
  // loop takes it back to 0).
  if (drained && lineSession_ == session && lastError_ == 0) lastError_ = -1;
  // Every line read and nothing held: the buffer goes until the next read, so an idle
  // connection keeps none (never under a handler that runs the loop inside a read).
  if (lineReadDepth_ == 0 && lineSession_ == session && lineBufferCount_ == 0 &&
      pendingLineLength_ == 0 && heldTailOffset_ == 0)
    GiveBackLineBuffer();
  return true;  // the receive path must not discard data
}

int TCustomLineWSocket::ReadIntoLineBuffer(bool& drained) {
  drained = false;
  if (hSocket_ == INVALID_SOCKET) return 0;
  // Bytes the SOCKS layer still holds come first; otherwise the read takes what fits the
  // buffer's free room (at least MinLineRead) without asking the count first: a system
  // call less, and a read that comes back short shows the socket drained.
  int cnt = SocksHeldCount();
  if (cnt <= 0) {
    EnsureLineBufferSize(lineBufferCount_ + MinLineRead + 1);
    cnt = LineBufferSize() - lineBufferCount_ - 1;
  } else {
    EnsureLineBufferSize(lineBufferCount_ + cnt + 1);
  }
  struct Below {
    bool& flag;
    explicit Below(bool& f) : flag(f) { flag = true; }
    ~Below() { flag = false; }
  } below(readingBelow_);
  const int len = Receive(lineBuffer_.get() + lineBufferCount_, cnt);
  drained = len >= 0 && len < cnt;
  return len;
}

void TCustomLineWSocket::TakeReceived(int len, std::uint32_t session) {
  auto gone = [&] { return lineSession_ != session; };

  if (heldTailOffset_ > 0) {
    // A handler of the line being offered runs the message loop: what arrives now waits
    // behind the held bytes, unedited, and is searched once that line is done.
    if (len > 0) {
      if (lineEcho_) {
        Send(lineBuffer_.get() + lineBufferCount_, len);
        if (gone()) return;
      }
      lineBufferCount_ += len;
      lineBuffer_[static_cast<std::size_t>(lineBufferCount_)] = 0;
    }
    return;
  }

  if (len > 0) {
    if (lineEdit_)
      EditLine(len);
    else if (lineEcho_)
      Send(lineBuffer_.get() + lineBufferCount_, len);
    if (gone()) return;
  }

  const int endLen = static_cast<int>(lineEnd_.size());
  // Only the new bytes and the last bytes before them, so a split line end is found.
  int searchFrom = searchHeldFromStart_ ? 0 : std::max(lineBufferCount_ - endLen, 0);
  searchHeldFromStart_ = false;
  lineBufferCount_ += len;
  lineBuffer_[static_cast<std::size_t>(lineBufferCount_)] = 0;

  while (lineMode_ && !lineEnd_.empty()) {
    const int i = FindLineEnd(searchFrom);
    if (i < 0) {
      if (lineLimit_ > 0 && lineBufferCount_ > lineLimit_) {
        limitClearData_ = true;
        try {
          TriggerLineLimitExceeded(lineBufferCount_, limitClearData_);
        } catch (...) {
          limitClearData_ = false;
          throw;
        }
        const bool clear = limitClearData_;
        limitClearData_ = false;
        if (gone()) return;
        if (clear) {
          pendingLineLength_ = 0;
          lineBufferCount_ = 0;
          lineBuffer_[0] = 0;
        }
      }
      return;
    }

    pendingLineLength_ = i + static_cast<int>(lineEnd_.size());
    heldTailOffset_ = pendingLineLength_;
    lineFound_ = true;
    while (lineMode_ && pendingLineLength_ > 0) {
      bool taken = false;
      try {
        taken = TCustomSslWSocket::TriggerDataAvailable(0);
      } catch (...) {
        // Keep what the handler left unread; it is offered again on the next pass.
        if (!gone()) {
          CloseHeldGap();
          searchHeldFromStart_ = true;
        }
        throw;
      }
      if (gone()) return;
      if (!taken) pendingLineLength_ = 0;  // nobody reads lines: the line is dropped
    }
    CloseHeldGap();  // removes the line read; a no-op when the mode went off mid-line
    searchFrom = 0;

    while (!lineMode_ && lineBufferCount_ > 0) {
      if (!TCustomSslWSocket::TriggerDataAvailable(0)) break;
      if (gone()) return;
    }
  }
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int rcvdLength, bool& clearData) {
  if (OnLineLimitExceeded) OnLineLimitExceeded(this, rcvdLength, clearData);
}

void TCustomLineWSocket::EditLine(int& len) {
  const std::uint32_t session = lineSession_;
  const int start = lineBufferCount_;
  const int end = start + len;
  int src = start;
  int dst = start;
  int low = start;
  bool edited = false;
  std::vector<char> copy;

  auto startCopy = [&] {
    edited = true;
    copy.resize(static_cast<std::size_t>((start + len + 256) & ~255));
    std::memcpy(copy.data(), lineBuffer_.get(), static_cast<std::size_t>(src));
  };
  auto store = [&](char c) {
    if (static_cast<std::size_t>(dst) >= copy.size()) copy.resize(copy.size() + 256);
    copy[static_cast<std::size_t>(dst)] = c;
  };
  // An echo may end the session (a failed send closes the socket).
  auto echo = [&](const char* data, int n) {
    Send(data, n);
    if (lineSession_ == session) return true;
    len = 0;
    return false;
  };

  while (src < end) {
    const char ch = lineBuffer_[static_cast<std::size_t>(src)];
    if (ch == 8) {
      if (lineEcho_ && dst > 0 && !echo("\b \b", 3)) return;
      if (!edited) startCopy();
      if (dst > 0) {
        --dst;
        low = std::min(low, dst);
      }
      ++src;
    } else if (ch == 9) {
      if (!edited) startCopy();
      do {
        if (lineEcho_ && !echo(" ", 1)) return;
        store(' ');
        ++dst;
      } while (dst % 8 != 0);
      ++src;
    } else {
      if (lineEcho_ && !echo(&ch, 1)) return;
      if (edited) store(ch);
      ++src;
      ++dst;
    }
  }
  if (!edited) return;
  EnsureLineBufferSize(dst + 1);
  std::memcpy(lineBuffer_.get(), copy.data(), static_cast<std::size_t>(dst));
  lineBuffer_[static_cast<std::size_t>(dst)] = 0;
  lineBufferCount_ = low;
  len = dst - low;
}

// ---- sending ----------------------------------------------------------------------------

int TCustomLineWSocket::SendLine(const std::string& str) {
  // Refused before any of it is buffered: never a line without its end.
  if (SendRefusedByLimit(static_cast<int>(str.size()))) return -1;
  const int result = PutStringInSendBuffer(str);
  if (result <= 0) return result;
  // Send, not SendStr: with an empty LineEnd the buffered string must still go out.
  const int r = Send(lineEnd_.data(), static_cast<int>(lineEnd_.size()));
  if (r < 0) return -1;
  return result + static_cast<int>(lineEnd_.size());
}

// ---- end of session and held data -----------------------------------------------------------

void TCustomLineWSocket::TriggerSessionClosed(WORD errCode) {
  if (lineBuffer_ != nullptr) {
    // A handler that closes while its line is offered has read (part of) it: only what it
    // left and what followed make the last line.
    CloseHeldGap();
    if (!limitClearData_) DeliverLastBytes();
    FreeLineBuffer();
  }
  TCustomSslWSocket::TriggerSessionClosed(errCode);
}

void TCustomLineWSocket::DeliverLastBytes() {
  const std::uint32_t session = lineSession_;
  try {
    // In line mode the bytes held are the last line; raw, they are read as they come. A
    // handler may switch the mode in between: what it left goes the other way, for as
    // long as it takes some.
    while (lineSession_ == session && lineBufferCount_ > 0) {
      const int before = lineBufferCount_;
      if (lineMode_) {
        pendingLineLength_ = lineBufferCount_;
        heldTailOffset_ = lineBufferCount_;
        bool taken = true;
        while (lineMode_ && pendingLineLength_ > 0 && lineSession_ == session) {
          if (!(taken = TCustomSslWSocket::TriggerDataAvailable(0))) break;
        }
        if (lineSession_ != session) return;
        CloseHeldGap();
        if (!taken) return;
      } else if (!TCustomSslWSocket::TriggerDataAvailable(0)) {
        return;
      }
      if (lineSession_ == session && lineBufferCount_ >= before) return;
    }
  } catch (...) {
    // As in the data-available loop: a handler's exception ends the delivery only.
  }
}

void TCustomLineWSocket::DeliverHeldData() {
  int count = 0;
  while (lineBufferCount_ > 0) {
    ++count;
    lineFound_ = false;
    const bool delivered = TriggerDataAvailable(0);
    if (lastError_ == -1) lastError_ = 0;  // only the data-available loop reads that mark
    if (!delivered) break;
    if (lineBufferCount_ <= 0) break;
    if (lineMode_ && count > 3 && !lineFound_) break;  // no line in four passes
  }
}

void TCustomLineWSocket::WndProc(TMessage& msg) {
  if (msg.Msg != msgLineData_) {
    TCustomSslWSocket::WndProc(msg);
    return;
  }
  try {
    DeliverHeldData();
  } catch (Exception& e) {
    HandleBackGroundException(e);
  }
}

}  // namespace nuv
