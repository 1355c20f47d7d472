// Kelvod's HTTP endpoint: a TWSocketServer on the calling thread's message loop, the
// request heads read in line mode, the routes answered by a TKelvodApi, and server-sent
// events for every event of the service. It never blocks.
//
// What it takes and what it refuses:
// - GET and HEAD over HTTP/1.1 (kept alive unless "Connection: close") and HTTP/1.0
//   (closed unless "Connection: keep-alive"); other methods 405 with Allow. Lines may end
//   in CR LF or a bare LF. A head over KelvodHttpHeadLimit bytes or with more than
//   KelvodHttpHeaderLimit header lines is 431 (414 when the request line alone is over);
//   a malformed request line or header (no or a bad version, a header without a colon,
//   control bytes, a folded line, a missing Host in HTTP/1.1) is 400, a request with a
//   body (Content-Length above 0, Transfer-Encoding) 400 for GET and HEAD and 405 for the
//   rest; after any of these the connection is closed. An unknown path is 404.
// - The path is percent-decoded once; a decoded path with a "." or ".." segment, a NUL,
//   a control byte or a backslash is 400. No path reaches the file system: the dashboard
//   is three fixed names ("/" index.html, "/dashboard.js", "/dashboard.css") read from
//   the dashboard folder.
// - With a token set, every route but the dashboard's files (they hold no data; the page
//   asks for the token when the API answers 401) and /metrics (unless AuthMetrics) asks
//   for "Authorization: Bearer TOKEN", compared in constant time; 401 otherwise.
// - Pipelined requests are answered in order, each once the response before it has left
//   the send buffer; a client with more than MaxWaiting requests waiting is closed (it
//   does not read). A head must be complete within HeadTimeoutMs of the connection (or
//   of its first line on a kept-alive connection), or 408 and the connection closes; an
//   idle kept-alive connection closes after IdleTimeoutMs, and so does one whose response
//   has not left the send buffer by then. At most MaxConnections at once (the server's
//   MaxClients: the one over it gets 503 and is closed).
// - GET /events stays open: "retry: 2000" first, each Broadcast as "event: E\ndata: D\n\n",
//   a comment every KeepAliveMs. A stream over StreamBufferLimit unsent bytes is closed.
// - After its last response a connection is shut down for sending and read until the
//   peer closes (at most LingerMs), so that the peer reads the response before the close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Kelvod/KelvodConfig.h"
#include "Kelvod/KelvodHttpTypes.h"
#include "Kelvod/KelvodTimers.h"

namespace nuv {

class TKelvodApi;
class TWSocketClient;
class TWSocketServer;
class TSslContext;

inline constexpr int KelvodHttpHeadLimit = 8192;
inline constexpr int KelvodHttpHeaderLimit = 100;

struct TKelvodHttpLimits {
  int MaxConnections = 64;
  int HeadTimeoutMs = 10000;
  int IdleTimeoutMs = 30000;
  int KeepAliveMs = 15000;
  int LingerMs = 2000;
  int StreamBufferLimit = 256 * 1024;
  int MaxWaiting = 16;
};

// The defaults, with the times of KELVOD_HTTP_TIMEOUTS="HEAD,IDLE,KEEPALIVE" (milliseconds)
// when it is set: a hidden setting for tests that cannot wait for the real ones.
TKelvodHttpLimits KelvodHttpLimitsFromEnvironment();

// <directory of the executable>/dashboard when it exists, else
// <directory of the executable>/../share/nuv/Kelvod/dashboard.
std::string KelvodDashboardFolder();

class TKelvodHttpServer {
 public:
  // Runs on the calling thread, whose timer scheduler timers is.
  TKelvodHttpServer(TKelvodApi& api, TKelvodTimers& timers, TKelvodHttpLimits limits = {});
  ~TKelvodHttpServer();
  TKelvodHttpServer(const TKelvodHttpServer&) = delete;
  TKelvodHttpServer& operator=(const TKelvodHttpServer&) = delete;

  // The token and AuthMetrics, for every request from now on (Listen is not read here).
  void SetAuth(const TKelvodHttpConfig& config);
  void SetDashboardFolder(std::string folder) { dashboard_ = std::move(folder); }

  // HTTPS with the config's TlsCert and TlsKey (and client certificates checked against
  // TlsClientCa) for the next Listen; plain HTTP when they are empty. Empty on success,
  // else why the certificate or key cannot be used.
  std::string SetTls(const TKelvodHttpConfig& config);
  bool Tls() const { return tls_ != nullptr; }
  // Listens on ADDR:PORT; empty on success, else the socket's error text.
  std::string Listen(const std::string& addrPort);
  // The port listened on, 0 when not listening.
  int Port() const;
  // Writes the event to every open event stream.
  void Broadcast(const std::string& event, const std::string& data);
  int ConnectionCount() const { return static_cast<int>(connections_.size()); }
  int StreamCount() const;

 private:
  struct TConnection;
  struct THead;

  void Stop();
  void Connected(TWSocketClient* client);
  void Line(TConnection& c);
  void LineLimit(TConnection& c);
  void HeadComplete(TConnection& c);
  void Pump(TConnection& c);
  void Answer(TConnection& c, THead& head);
  void Settle(TConnection& c);
  void Deadline(TConnection& c);
  void Fail(TConnection& c, int status);
  TKelvodHttpResponse Route(const TKelvodHttpRequest& q, bool& stream);
  bool Authorized(const TKelvodHttpRequest& q, bool metrics) const;
  void Send(TConnection& c, const std::string& bytes);
  // The open event streams, gathered first: a send may close one.
  std::vector<TConnection*> Streams();
  void KeepAlive();

  TKelvodApi& api_;
  TKelvodTimers& timers_;
  TKelvodHttpLimits limits_;
  std::string token_;
  bool authMetrics_ = false;
  std::string dashboard_;
  std::shared_ptr<TSslContext> tls_;
  std::unique_ptr<TWSocketServer> server_;
  std::unordered_map<TWSocketClient*, std::unique_ptr<TConnection>> connections_;
  TKelvodTimer keepAlive_;
};

}  // namespace nuv
