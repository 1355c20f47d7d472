// TWSocketClient: the cached peer, the greeting and the closed notice.
#include <nuv/WSocketS/WSocketClient.h>

#include <nuv/WSocket/WSocketResolve.h>
#include <nuv/WSocketS/WSocketServer.h>

namespace nuv {

TSharedText::TSharedText(const std::string& text) {
  if (!text.empty()) block_ = new TBlock{{1}, text};
}

TSharedText::TSharedText(const TSharedText& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

TSharedText& TSharedText::operator=(TSharedText other) noexcept {
  std::swap(block_, other.block_);
  return *this;
}

TSharedText::~TSharedText() {
  if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete block_;
}

const std::string& TSharedText::Text() const {
  static const std::string empty;
  return block_ != nullptr ? block_->text : empty;
}

void TWSocketClient::SetBanner(const std::string& value) {
  if (value != banner_.Text()) banner_ = TSharedText(value);
}

void TWSocketClient::SendBanner() {
  if (!Banner().empty()) SendStr(Banner() + LineEnd());
}

std::string TWSocketClient::GetPeerAddr() { return PeerAddrCache(); }

std::string TWSocketClient::GetPeerPort() { return PeerPortCache(); }

std::string TWSocketClient::PeerText(TPeerRead read,
                                     std::string (*text)(const SOCKADDR_IN&)) const {
  if (read == prNone) return std::string();
  if (read == prError) return "error";
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = peerAddr_;
  a.sin_port = peerPort_;
  return text(a);
}

std::string TWSocketClient::PeerAddrCache() const {
  if (peerAddrRead_ == prRead && peerIPv6_) return SockAddrText(Sin6());
  return PeerText(static_cast<TPeerRead>(peerAddrRead_), &AddrText);
}

std::string TWSocketClient::PeerPortCache() const {
  return PeerText(static_cast<TPeerRead>(peerPortRead_), &PortText);
}

void TWSocketClient::SetServerSsl(const std::shared_ptr<TSslContext>& context) {
  SetSslContext(context);
  SetSslMode(sslModeServer);
  SetSslEnable(true);
}

void TWSocketClient::Dup(SOCKET newHSocket) {
  TWSocket::Dup(newHSocket);
  // The two reads of the inherited GetPeerAddr and GetPeerPort, with their labels.
  SOCKADDR_STORAGE a{};
  const bool addrRead = PeerAddress(a, "GetPeerName");
  IN_ADDR v4{};
  if (a.ss_family == AF_INET6 && !MappedIPv4(a, v4)) {
    // Kept in the socket's IPv6 block, made for IPv6 peers only.
    Inet6().sin6 = reinterpret_cast<const SOCKADDR_IN6&>(a);
    peerIPv6_ = 1;
  } else {
    peerAddr_ =
        a.ss_family == AF_INET6 ? v4.s_addr : reinterpret_cast<SOCKADDR_IN&>(a).sin_addr.s_addr;
    peerIPv6_ = 0;
  }
  peerAddrRead_ = addrRead ? prRead : prError;
  SOCKADDR_STORAGE p{};
  const bool portRead = PeerAddress(p, "GetPeerPort");
  peerPort_ = reinterpret_cast<SOCKADDR_IN&>(p).sin_port;  // the same place in both families
  peerPortRead_ = portRead ? prRead : prError;
}

void TWSocketClient::TriggerSessionClosed(WORD errCode) {
  if (sessionClosedFlag_) return;
  sessionClosedFlag_ = true;
  if (server_ != nullptr) {
    // The notice carries everything in its two words, so nothing is left to free when it
    // is dropped unread (the server went away first) or cannot be posted.
    const HWND wnd = noticeWnd_ != 0 ? noticeWnd_ : server_->Handle();
    const UINT msg = noticeWnd_ != 0 ? noticeMsg_ : server_->MsgClientClosed();
    PostMessage(wnd, msg, ClientClosedWParam(errCode, clientId_), ClientClosedLParam(this));
  }
  TWSocket::TriggerSessionClosed(errCode);
}

}  // namespace nuv
