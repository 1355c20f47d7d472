// TWSocketClient: the cached peer, the greeting and the closed notice.
#include <nuv/WSocketS/WSocketClient.h>

#include <nuv/WSocketS/WSocketServer.h>

namespace nuv {

void TWSocketClient::SendBanner() {
  if (!banner_.empty()) SendStr(banner_ + LineEnd());
}

std::string TWSocketClient::GetPeerAddr() { return peerAddrCache_; }

std::string TWSocketClient::GetPeerPort() { return peerPortCache_; }

void TWSocketClient::Dup(SOCKET newHSocket) {
  TWSocket::Dup(newHSocket);
  peerAddrCache_ = TWSocket::GetPeerAddr();
  peerPortCache_ = TWSocket::GetPeerPort();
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
