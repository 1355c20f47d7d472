/// @file
/// TWSocketClient: the socket a server creates for each accepted connection. It keeps the
/// peer's address and port from the moment it adopts the connection, sends its greeting on
/// the server's request, and tells the server of its close by a posted notice, so that the
/// server frees it from its own message handling, never from inside the client's handlers.
#pragma once

#include <nuv/WSocket/TWSocket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace nuv {

class TCustomWSocketServer;

/// A text that does not change, one pointer wide and shared by its copies (a server's
/// greeting among its clients, on whatever threads they run); an empty one holds nothing.
class TSharedText {
 public:
  TSharedText() = default;
  explicit TSharedText(const std::string& text);
  TSharedText(const TSharedText& other) noexcept;
  TSharedText(TSharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  TSharedText& operator=(TSharedText other) noexcept;
  ~TSharedText();
  const std::string& Text() const;

 private:
  struct TBlock {
    std::atomic<int> holders{1};
    std::string text;
  };
  TBlock* block_ = nullptr;
};

/// @copydoc nuv/WSocketS/WSocketClient.h
class TWSocketClient : public TWSocket {
 public:
  using TWSocket::TWSocket;
  const char* ClassName() const override { return "TWSocketClient"; }

  // ---- virtual operation added ------------------------------------------------------------
  /// Banner and LineEnd, unless Banner is empty.
  virtual void SendBanner();

  // ---- overrides ------------------------------------------------------------------------
  /// The values cached by Dup: still readable after the connection has closed.
  /// @{
  std::string GetPeerAddr() override;
  std::string GetPeerPort() override;
  /// @}
  void Dup(SOCKET newHSocket) override;

  // ---- properties -------------------------------------------------------------------------
  const std::string& Banner() const { return banner_.Text(); }
  void SetBanner(const std::string& value);
  void SetBanner(const TSharedText& value) { banner_ = value; }
  /// The server that created this client; nil for a client made in another way.
  /// @{
  TCustomWSocketServer* Server() const { return server_; }
  void SetServer(TCustomWSocketServer* value) { server_ = value; }
  /// @}
  /// The peer's address and port as Dup read them: empty before, "error" when they could
  /// not be read. An IPv6 peer's address is kept in the socket's IPv6 block (Sin6); an
  /// IPv4-mapped one reads as its IPv4 text.
  /// @{
  std::string PeerAddrCache() const;
  std::string PeerPortCache() const;
  /// @}
  bool SessionClosedFlag() const { return sessionClosedFlag_; }
  int ClientId() const { return clientId_; }
  void SetClientId(int value) { clientId_ = value; }
  /// TLS as the server's end, with context (nil: the defaults), from the adoption on;
  /// before Dup.
  void SetServerSsl(const std::shared_ptr<TSslContext>& context);
  /// Where the closed notice goes: the server's window, unless the server names another
  /// (the window of the worker thread that holds this client).
  void SetClosedNotice(HWND wnd, UINT msg) {
    noticeWnd_ = wnd;
    noticeMsg_ = msg;
  }

 protected:
  /// Reports the close once: the notice to the server, then the client's own event.
  void TriggerSessionClosed(WORD errCode) override;

  // In an order that leaves no padding: one client for each connection.
  TCustomWSocketServer* server_ = nullptr;
  HWND noticeWnd_ = 0;
  TSharedText banner_;
  int clientId_ = 0;
  UINT noticeMsg_ = 0;

 private:
  // What the two reads of Dup gave, kept as records (8 bytes instead of two strings); the
  // texts are made when asked for.
  enum TPeerRead : std::uint8_t { prNone, prError, prRead };
  std::string PeerText(TPeerRead read, std::string (*text)(const SOCKADDR_IN&)) const;

  std::uint32_t peerAddr_ = 0;  // network order
  std::uint16_t peerPort_ = 0;  // network order
  std::uint8_t peerAddrRead_ : 2 = prNone;  // TPeerRead
  std::uint8_t peerPortRead_ : 2 = prNone;
  std::uint8_t peerIPv6_ : 1 = 0;  // the address is Sin6's: an IPv6 peer (not IPv4-mapped)

 protected:
  bool sessionClosedFlag_ = false;
};

}  // namespace nuv
