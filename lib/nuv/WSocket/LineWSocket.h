/// @file
/// The line layer: with LineMode on, received bytes are held until LineEnd and
/// OnDataAvailable fires once per line; Receive and ReceiveStr then return that line, its
/// line end included. Optional echo of received bytes and backspace/tab editing.
///
/// Layout of the held bytes: the line being offered (PendingLineLength bytes) starts at
/// offset 0; what followed it starts at the offset where the line ended when it was found
/// (a partial read of the line moves its rest to the front and leaves a gap up to there).
/// Switching LineMode off while a line is offered closes that gap at once: the unread rest
/// of the line, then the bytes after it, each once and in order, for the raw reads.
///
/// Thread rules: the socket's thread only, like every socket operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nuv/WSocket/SslWSocket.h>

namespace nuv {

/// The least room a read in line mode asks for.
inline constexpr int MinLineRead = 4096;

/// ClearData arrives true; a handler that sets it false keeps the held bytes.
using TLineLimitEvent = TNuvEvent<void(TObject* Sender, int RcvdLength, bool& ClearData)>;

/// @copydoc nuv/WSocket/LineWSocket.h
class TCustomLineWSocket : public TCustomSslWSocket {
 public:
  explicit TCustomLineWSocket(TComponent* owner);
  ~TCustomLineWSocket() override;
  const char* ClassName() const override { return "TCustomLineWSocket"; }

  // ---- virtual operations added, in slot order --------------------------------------------
 protected:
  virtual void TriggerLineLimitExceeded(int rcvdLength, bool& clearData);

 public:
  /// May be called at any time, also from OnDataAvailable; held bytes are delivered in the
  /// new mode from the message loop.
  virtual void SetLineMode(bool value);

 protected:
  /// Edits the len bytes just received at offset LineBufferCount; may lower the count.
  virtual void EditLine(int& len);

 public:
  /// Str and LineEnd; the length of both, 0 for an empty Str (nothing sent), -1 on failure
  /// (also, with nothing buffered, while the send buffer is at its SendBufferLimit).
  virtual int SendLine(const std::string& str);

  // ---- overrides ------------------------------------------------------------------------
  void WndProc(TMessage& msg) override;
  int RcvdCount() override;
  /// Held bytes were counted in ReadCount when they came in; serving them counts nothing.
  int Receive(void* buffer, int bufferSize) override;
  /// In line mode, the offered line in one copy.
  std::string ReceiveRawStr() override;

 protected:
  bool TriggerDataAvailable(WORD errCode) override;
  void TriggerSessionClosed(WORD errCode) override;
  int RecvRaw(void* buffer, int bufferSize, int flags) override;

  /// Delivers held bytes in the current mode (the MsgLineData message).
  void DeliverHeldData();
  /// At the session's end: the bytes still held, as the last line or raw.
  void DeliverLastBytes();

 public:
  // ---- properties -------------------------------------------------------------------------
  bool LineMode() const { return lineMode_; }
  const std::string& LineEnd() const { return lineEnd_; }
  void SetLineEnd(const std::string& value);
  int LineLimit() const { return lineLimit_; }
  void SetLineLimit(int value) { lineLimit_ = value; }
  bool LineEcho() const { return lineEcho_; }
  void SetLineEcho(bool value) { lineEcho_ = value; }
  bool LineEdit() const { return lineEdit_; }
  void SetLineEdit(bool value) { lineEdit_ = value; }

  /// The held bytes' buffer: made by a read in line mode, given back when a read leaves
  /// nothing held (0 then), and at the session's end.
  int LineBufferSize() const { return lineBufferSize_; }
  int LineBufferCount() const { return lineBufferCount_; }
  int PendingLineLength() const { return pendingLineLength_; }

 protected:
  /// RecvRaw serves the held bytes rather than the layers below (never to a SOCKS
  /// negotiation, which reads the proxy's reply).
  bool ServesHeldBytes() const {
    return !readingBelow_ && SocksState() == 0 &&
           (lineMode_ ? pendingLineLength_ > 0 : lineBufferCount_ > 0);
  }
  /// Makes the held bytes contiguous again after a line was offered but not read up.
  void CloseHeldGap();
  void FreeLineBuffer();
  void EnsureLineBufferSize(int size);
  /// Between reads, with nothing held: the buffer goes to the thread's spare (or is freed).
  void GiveBackLineBuffer();
  int FindLineEnd(int searchFrom) const;
  /// The line mode's own read, served below this layer (never from the held bytes), into
  /// the free room of LineBuffer; drained: it came back short.
  int ReadIntoLineBuffer(bool& drained);
  /// Echo, editing, the search for lines and their delivery, for len new bytes.
  void TakeReceived(int len, std::uint32_t session);

  // Every field a received line goes through, together (the event comes last).
  bool lineMode_ = false;
  bool lineEcho_ = false;
  bool lineEdit_ = false;
  bool lineFound_ = false;
  bool limitClearData_ = false;

 private:
  // Held bytes may hold a line end anywhere (the mode or the line end changed, or a handler
  // failed mid-line): the next pass searches them from the start.
  bool searchHeldFromStart_ = false;
  bool readingBelow_ = false;
  // Reads in line mode under way on this socket (a handler may run the loop inside one).
  std::uint8_t lineReadDepth_ = 0;

 protected:
  int lineLimit_ = 65536;
  int lineBufferCount_ = 0;
  int pendingLineLength_ = 0;

 private:
  int lineBufferSize_ = 0;

 protected:
  std::unique_ptr<char[]> lineBuffer_;  ///< LineBufferSize bytes; nullptr: not allocated
  std::string lineEnd_ = "\r\n";

 private:
  // Where the bytes after the offered line begin; 0 once there is no gap.
  int heldTailOffset_ = 0;
  // Changes whenever the buffer is freed: code that called a handler checks it before
  // touching the buffer again.
  std::uint32_t lineSession_ = 0;

 public:
  TLineLimitEvent OnLineLimitExceeded;
};

}  // namespace nuv
