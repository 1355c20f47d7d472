// The SOCKS client as the tests drive it, and the log of its events.
#pragma once

#include <string>
#include <vector>

#include "WSocket/SocketFixture.h"
#include <nuv/WSocket/SocksWSocket.h>

namespace nuv::test {

class TSocksTestSocket : public TCustomSocksWSocket {
 public:
  using TCustomSocksWSocket::TCustomSocksWSocket;
  using TCustomSocksWSocket::HandleAsyncSelect;
};

inline const char* AuthStateName(TSocksAuthState s) {
  static const char* const names[] = {"start", "success", "failure", "notrequired"};
  return names[s];
}

// Appends one text per event: "socksconnected(0)", "sockserror(20002,socks version error)",
// "auth(start)", "connected(0)", "data(5)" (RcvdCount when the event fires), "closed(0)".
// Each OnDataAvailable reads everything it can into *data.
inline void WatchSocks(TCustomSocksWSocket& s, std::vector<std::string>& log, std::string* data) {
  auto* l = &log;
  auto* sock = &s;
  s.OnSocksConnected = [l](TObject*, WORD e) { l->push_back("socksconnected(" + std::to_string(e) + ")"); };
  s.OnSocksError = [l](TObject*, int e, const std::string& m) {
    l->push_back("sockserror(" + std::to_string(e) + "," + m + ")");
  };
  s.OnSocksAuthState = [l](TObject*, TSocksAuthState a) {
    l->push_back(std::string("auth(") + AuthStateName(a) + ")");
  };
  s.OnSessionConnected = [l](TObject*, WORD e) { l->push_back("connected(" + std::to_string(e) + ")"); };
  s.OnSessionClosed = [l](TObject*, WORD e) { l->push_back("closed(" + std::to_string(e) + ")"); };
  s.OnDataAvailable = [l, sock, data](TObject*, WORD) {
    l->push_back("data(" + std::to_string(sock->RcvdCount()) + ")");
    char buf[4096];
    int n;
    while ((n = sock->Receive(buf, sizeof(buf))) > 0) data->append(buf, static_cast<std::size_t>(n));
  };
}

// The log without the entries that start with prefix.
inline std::vector<std::string> Without(const std::vector<std::string>& log, const std::string& prefix) {
  std::vector<std::string> r;
  for (const auto& e : log)
    if (e.rfind(prefix, 0) != 0) r.push_back(e);
  return r;
}

}  // namespace nuv::test
