/*
 * Serves the dashboard files, the sensor API, the metrics and an event stream to GET and HEAD
 * requests over HTTP or HTTPS. Connected gives each client a TConnection; Line gathers its request
 * head, HeadComplete parses and queues it, and Pump answers the queue in order through Answer and
 * Route. Errors found while reading take the same queue by way of Fail. After each step Settle
 * chooses what the connection's single timer waits for, and Deadline acts when it runs out.
 * Broadcast and KeepAlive write to the connections that Answer has turned into streams. SetTls
 * must come before Listen, which hands the context to the server.
 */
#include "Kelvod/KelvodHttp.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "Kelvod/KelvodApi.h"
#include "Kelvod/KelvodOutput.h"
#include <nuv/WSocket/WSocketResolve.h>
#include <nuv/WSocketS/WSocketS.h>

namespace nuv {

namespace {

// ---- bytes of a head --------------------------------------------------------------------

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 &&
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// A header value's bytes: tab, space, the visible ones and those above 0x7F.
bool IsFieldValue(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

// The result points into the text behind s, so it is usable only as long as that text lives
// unchanged.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes only ASCII letters, whatever the locale, which is enough for header names and schemes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only s is lowered; prefix must be given in lower case already.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path percent-decoded once; false for a bad escape, and for a decoded path that
// holds a control byte, a backslash, or a "." or ".." segment.
bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must be there: "%4" at the end of the path is refused. A bad first digit makes
    // lo -1 as well, so one test covers both. "%2F" gives 2 * 16 + 15 = 47, the slash.
    const int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(raw[i + 2]) : -1;
    if (lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The checks run on the decoded text, so "%2e%2e" is caught just like "..", and a decoded slash
  // separates segments like a written one.
  for (const char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  // The bound includes out.size(), so the segment after a trailing slash is looked at too. "/a/.."
  // is seen as "", "a" and "..", and the last one refuses it.
  for (std::size_t at = 0; at <= out.size();) {
    std::size_t end = out.find('/', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view segment(out.data() + at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

// A decimal Content-Length: false when it is not one; nonZero for a body.
bool ContentLength(std::string_view v, std::string& digits) {
  // The length stays text, so no number of digits can overflow. Leading zeros go, which makes
  // "007" and "7" compare equal in Parse and turns "000" into "0", the value that means no body.
  if (v.empty()) return false;
  for (const char c : v)
    if (c < '0' || c > '9') return false;
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  digits = std::string(v);
  return true;
}

// Compares in a time that depends on the longer length only, never on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  // Different lengths set a bit that no later XOR can clear. Without it, a text with zero bytes
  // added at its end would equal the shorter one, because missing bytes count as 0.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= x ^ y;
  }
  return diff == 0;
}

// ---- responses ----------------------------------------------------------------------------

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string HttpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

TKelvodHttpResponse ErrorResponse(int status, const std::string& text) {
  TKelvodHttpResponse r;
  r.Status = status;
  r.Body = "{\"error\":" + JsonQuoted(text) + "}\n";
  // HTTP requires a 405 answer to list the methods that are allowed.
  if (status == 405) r.Headers.emplace_back("Allow", "GET, HEAD");
  return r;
}

const char* DefaultErrorText(int status) {
  switch (status) {
    case 404: return "not found";
    case 408: return "the request head did not come in time";
    case 414: return "the request line is too long";
    case 431: return "the request head is too large";
    default: return ReasonPhrase(status);
  }
}

// Interim answers, 204 and 304 end with their head, so they get neither a body nor a
// Content-Length.
bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and headers; length is the body's, -1 for none (an event stream).
std::string ResponseHead(const TKelvodHttpResponse& r, long long length, bool close,
                         bool keepAlive10) {
  std::string h = "HTTP/1.1 " + std::to_string(r.Status) + " " + ReasonPhrase(r.Status) + "\r\n";
  h += "Date: " + HttpDate() + "\r\n";
  h += "Content-Type: " + r.ContentType + "\r\n";
  if (length >= 0 && HasBody(r.Status)) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\n";
  // An answer that brings its own Cache-Control, in whatever case, keeps it; the others get
  // no-store, so that readings are not served from a cache.
  bool cacheControl = false;
  for (const auto& [k, v] : r.Headers) cacheControl |= Lower(k) == "cache-control";
  if (!cacheControl) h += "Cache-Control: no-store\r\n";
  for (const auto& [k, v] : r.Headers) h += k + ": " + v + "\r\n";
  if (close)
    h += "Connection: close\r\n";
  else if (keepAlive10)
    h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

// The answer to the connection over MaxConnections; the server adds the client's line
// end ("\n") to it, which ends the body.
std::string BusyResponse() {
  const std::string body = "{\"error\":\"too many connections\"}";
  TKelvodHttpResponse r;
  // The extra 1 counts the line end that follows: the body has 32 bytes and Content-Length says
  // 33.
  r.Status = 503;
  return ResponseHead(r, static_cast<long long>(body.size() + 1), true, false) + body;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::error_code ec;
  // A folder can be opened as a stream on Linux but not read, so anything but a regular file is
  // refused first.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file is a success with an empty text: copying nothing sets the fail bit on s, not on
  // in.
  if (in.bad()) return false;
  out = s.str();
  return true;
}

// The dashboard's names and their files.
struct TDashboardFile {
  // Path is compared with the whole request path and File is what gets opened, so a request never
  // supplies a file name itself.
  const char* Path;
  const char* File;
  const char* Type;
};
constexpr TDashboardFile kDashboard[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
    {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
};

// An event name or a comment on one line.
std::string OneLine(std::string_view s) {
  // A line break left inside would end the field early and let the remainder be read as another
  // field of the event.
  std::string out;
  for (const char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

// ---- the connection's state ---------------------------------------------------------------

namespace {
// Answers of a few MB (the metrics of many sensors) go out in pieces of up to 1 MiB: a
// few send calls each, and an answer up to that size is sent without a copy into the
// buffer. A piece is taken only while bytes wait, and kept for the connection's next
// answers. An event stream's messages are small: its pieces are 64 KiB.
constexpr int kSendPiece = 1024 * 1024;
constexpr int kStreamPiece = 64 * 1024;
}  // namespace

// One request head, from its raw lines to what Answer needs. Parse leaves either Status 0 with a
// complete Request, or an error status; Request may then be filled only in part.
struct TKelvodHttpServer::THead {
  std::vector<std::string> Lines;  // without their line ends
  int Status = 0;                  // 0: a request to route, else the error to answer
  std::string Error;
  bool Close = false;        // the connection ends with the answer
  bool KeepAlive10 = false;  // HTTP/1.0 that asked to be kept alive
  TKelvodHttpRequest Request;

  void Parse();
  // Ends the connection with the answer, because after a malformed head it is not certain where
  // the next request starts. The 405 case in Parse sets its fields itself, since it may keep the
  // connection.
  void Refuse(int status, const char* why) {
    Status = status;
    Error = why;
    Close = true;
  }
};

void TKelvodHttpServer::THead::Parse() {
  // HeadComplete is called only with at least one line, so Lines[0] exists. In "GET /metrics
  // HTTP/1.1" the spaces are at 3 and 12, which leaves 12 - 3 - 1 = 8 characters of target. The
  // views below point into this line, so Lines must not change during Parse.
  const std::string& line = Lines[0];
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return Refuse(400, "no HTTP version in the request line");
  Request.Method = line.substr(0, sp1);
  const std::string_view target(line.data() + sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version(line.data() + sp2 + 1, line.size() - sp2 - 1);
  if (!IsToken(Request.Method)) return Refuse(400, "bad method");
  if (target.empty()) return Refuse(400, "bad request target");
  for (const char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return Refuse(400, "bad request target");
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A third space in the request line ends up in version and fails here, as the length is then not
  // 8.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7]))
    return Refuse(400, "bad HTTP version");
  if (version[5] != '1') return Refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
  const bool http10 = version[7] == '0';

  int hosts = 0;
  bool body = false, close = false, keepAlive = false;
  std::string length;
  for (std::size_t i = 1; i < Lines.size(); ++i) {
    const std::string& l = Lines[i];
    // Line never stores an empty line, so l[0] exists. A line that starts with a blank would
    // continue the header before it, an obsolete form that is refused instead of joined.
    if (l[0] == ' ' || l[0] == '\t') return Refuse(400, "folded header line");
    const std::size_t colon = l.find(':');
    if (colon == std::string::npos) return Refuse(400, "header line without a colon");
    const std::string_view name(l.data(), colon);
    const std::string_view value = Trimmed(std::string_view(l).substr(colon + 1));
    if (!IsToken(name)) return Refuse(400, "bad header name");
    if (!IsFieldValue(value)) return Refuse(400, "control byte in a header");
    Request.Headers.emplace_back(Lower(name), std::string(value));
    const std::string& key = Request.Headers.back().first;
    if (key == "host") {
      ++hosts;
    } else if (key == "content-length") {
      std::string digits;
      // A repeated Content-Length is accepted only with the same value: "5" and "05" agree, "5"
      // and "6" do not.
      if (!ContentLength(value, digits) || (!length.empty() && digits != length))
        return Refuse(400, "bad Content-Length");
      length = digits;
      body |= digits != "0";
    } else if (key == "transfer-encoding") {
      body = true;
    } else if (key == "connection") {
      // The header is a comma-separated list and may occur more than once, so the flags gather
      // over all tokens.
      std::stringstream tokens{std::string(value)};
      for (std::string t; std::getline(tokens, t, ',');) {
        const std::string token = Lower(Trimmed(t));
        close |= token == "close";
        keepAlive |= token == "keep-alive";
      }
    }
  }
  // HTTP/1.1 demands exactly one Host header; HTTP/1.0 may leave it out.
  if (hosts > 1 || (!http10 && hosts == 0)) return Refuse(400, "no Host, or more than one");
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless it asked for keep-alive. When
  // both tokens are given, close wins.
  Close = close || (http10 && !keepAlive);
  KeepAlive10 = http10 && keepAlive && !close;
  if (Request.Method != "GET" && Request.Method != "HEAD") {
    Status = 405;
    Error = "only GET and HEAD";
    Close |= body;  // its body is not read: nothing after it can be told apart
    return;
  }
  // The body would not be read, and its bytes would be taken for the next request, so the
  // connection ends here.
  if (body) return Refuse(400, "a GET or HEAD request has no body");

  // The origin form, or the absolute form with its scheme and authority left out.
  std::string_view t = target;
  if (StartsWithNoCase(t, "http://") || StartsWithNoCase(t, "https://")) {
    const std::size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.front() != '/') return Refuse(400, "bad request target");
  // The query is cut off before decoding, so "%3F" in a path stays part of the path. Query itself
  // is stored undecoded.
  const std::size_t q = t.find('?');
  if (q != std::string_view::npos) Request.Query = std::string(t.substr(q + 1));
  if (!DecodePath(t.substr(0, q), Request.Path)) return Refuse(400, "bad path");
}

// The state of one client. Phase moves from reading either to streaming, or to closing and then
// lingering, and never back. The timer and the client's event handlers hold references to this
// object, so it lives on the heap behind a unique_ptr and must not be moved.
struct TKelvodHttpServer::TConnection {
  enum TPhase : std::uint8_t { phReading, phStreaming, phClosing, phLingering };
  // What the timer waits for.
  enum TWait : std::uint8_t { wNone, wHead, wIdle, wSend, wLinger };

  TConnection(TKelvodHttpServer& server, TWSocketClient* client)
      : Client(client), Timer(server.timers_, [this, &server] { server.Deadline(*this); }) {}

  bool Open() const {
    return Client->State() == wsConnected && Client->HSocket() != INVALID_SOCKET;
  }
  // There is one timer per connection; Wait records what it stands for, so the two are set
  // together.
  void Arm(TWait wait, std::int64_t dueMs) {
    Wait = wait;
    Timer.StartAt(dueMs);
  }

  TWSocketClient* Client;
  TKelvodTimer Timer;
  TPhase Phase = phReading;
  TWait Wait = wNone;
  bool LastQueued = false;  // a head that ends the connection is queued: no more are read
  THead Head;               // being read
  int HeadBytes = 0;
  // The head's time limit counts from here and not from the last byte, so a client that sends a
  // line now and then does not extend it.
  std::int64_t HeadStartMs = 0;
  std::deque<THead> Waiting;  // complete heads, answered in order
};

// ---- the server ---------------------------------------------------------------------------

TKelvodHttpLimits KelvodHttpLimitsFromEnvironment() {
  TKelvodHttpLimits l;
  const char* v = std::getenv("KELVOD_HTTP_TIMEOUTS");
  if (v == nullptr) return l;
  int* fields[] = {&l.HeadTimeoutMs, &l.IdleTimeoutMs, &l.KeepAliveMs};
  std::stringstream s{std::string(v)};
  std::string item;
  // The values are milliseconds in the order of fields, and an empty or bad item keeps the
  // default: "2000,,500" sets the head timeout and the keep-alive interval and leaves the idle
  // timeout. Values of a day (86400000) or more are ignored.
  for (int* f : fields) {
    if (!std::getline(s, item, ',')) break;
    const long ms = std::strtol(item.c_str(), nullptr, 10);
    if (ms > 0 && ms < 86400000) *f = static_cast<int>(ms);
  }
  return l;
}

std::string KelvodDashboardFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link to the running program cannot be read, the current folder takes its place.
  const std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  if (std::filesystem::is_directory(dir / "dashboard", ec)) return (dir / "dashboard").string();
  // For a program in /usr/bin this gives /usr/share/nuv/Kelvod/dashboard. The folder is not
  // checked here; when it is absent, Route answers 404 for its files.
  return (dir / ".." / "share" / "nuv" / "Kelvod" / "dashboard").lexically_normal().string();
}

TKelvodHttpServer::TKelvodHttpServer(TKelvodApi& api, TKelvodTimers& timers,
                                     TKelvodHttpLimits limits)
    : api_(api), timers_(timers), limits_(limits), keepAlive_(timers, [this] { KeepAlive(); }) {}

TKelvodHttpServer::~TKelvodHttpServer() { Stop(); }

void TKelvodHttpServer::Stop() {
  keepAlive_.Stop();
  // The clients go with the server, without their events: none may reach a state freed.
  for (auto& [client, c] : connections_) {
    client->OnDataAvailable = nullptr;
    client->OnDataSent = nullptr;
    client->OnLineLimitExceeded = nullptr;
    client->OnSendBufferLimit = nullptr;
  }
  if (server_) {
    server_->OnClientConnect = nullptr;
    server_->OnClientDisconnect = nullptr;
  }
  server_.reset();
  connections_.clear();
}

void TKelvodHttpServer::SetAuth(const TKelvodHttpConfig& config) {
  token_ = config.AuthToken;
  authMetrics_ = config.AuthMetrics;
}

std::string TKelvodHttpServer::SetTls(const TKelvodHttpConfig& config) {
  // The old context goes first, so after an error tls_ is empty and a Listen would serve plain
  // HTTP. The caller has to look at the returned text, which is empty on success.
  tls_.reset();
  if (config.TlsCert.empty()) return "";
  auto tls = std::make_shared<TSslContext>();
  try {
    tls->SetCertFile(config.TlsCert);
    tls->SetKeyFile(config.TlsKey);
    // Only HTTP/1.1 is offered in the handshake, so a client that also speaks HTTP/2 does not
    // choose it.
    tls->SetAlpn({"http/1.1"});
    if (!config.TlsClientCa.empty()) {
      struct stat st{};
      // A path that cannot be examined is treated as a file, and what the context raises for it
      // becomes the returned text.
      if (::stat(config.TlsClientCa.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        tls->SetCaPath(config.TlsClientCa);
      else
        tls->SetCaFile(config.TlsClientCa);
      tls->SetClientCertMode(sslClientCertRequire);
    }
    tls->Prepare();
  } catch (const Exception& e) {
    return e.Message();
  }
  tls_ = std::move(tls);
  return "";
}

std::string TKelvodHttpServer::Listen(const std::string& addrPort) {
  // The old listener and its clients are gone even when the new address turns out to be bad.
  Stop();
  std::string host;
  std::string port;
  bool hasPort = false;
  if (!SplitHostPort(addrPort, host, port, hasPort) || !hasPort) return "not ADDR:PORT";
  server_ = std::make_unique<TWSocketServer>(nullptr);
  server_->SetProto("tcp");
  // An IPv6 address listens on IPv6 ("[::]" on both families).
  server_->SetSocketFamily(HasIPv6Form(host) ? sfAny : sfIPv4);
  server_->SetAddr(host);
  server_->SetPort(port);
  server_->SetBanner("");
  server_->SetMaxClients(limits_.MaxConnections);
  server_->SetListenBacklog(SOMAXCONN);
  if (tls_) {
    server_->SetSslContext(tls_);
    server_->SetSslEnable(true);
  }
  // Before the accepted socket is taken over: answers go out without waiting for the
  // peer's acknowledgement of their last small segment (Nagle's wait on a delayed ACK).
  server_->OnClientCreate = [](TObject*, TWSocketClient* client) {
    client->SetComponentOptions(client->ComponentOptions().With(wsoTcpNoDelay));
  };
  server_->OnClientConnect = [this](TObject*, TWSocketClient* client, WORD) { Connected(client); };
  server_->OnClientDisconnect = [this](TObject*, TWSocketClient* client, WORD) {
    connections_.erase(client);
  };
  // A failed accept is no reason to stop listening.
  server_->OnBgException = [](TObject*, Exception&, bool& canClose) { canClose = false; };
  try {
    server_->Listen();
  } catch (const Exception& e) {
    // Without a server Port gives 0, and a later Listen or Stop starts from a clean state.
    server_.reset();
    return e.Message();
  }
  return "";
}

int TKelvodHttpServer::Port() const {
  return server_ && server_->State() == wsListening ? std::atoi(server_->GetXPort().c_str()) : 0;
}

int TKelvodHttpServer::StreamCount() const {
  int n = 0;
  for (const auto& [client, c] : connections_)
    n += c->Phase == TConnection::phStreaming && c->Open();
  return n;
}

void TKelvodHttpServer::Connected(TWSocketClient* client) {
  auto owned = std::make_unique<TConnection>(*this, client);
  TConnection& c = *owned;
  connections_[client] = std::move(owned);
  // Lines are split at LF alone; Line removes a CR before it, so both line ends are accepted.
  client->SetLineEnd("\n");
  client->SetLineMode(true);
  client->SetLineLimit(KelvodHttpHeadLimit);
  client->SetBufSize(kSendPiece);
  client->OnDataAvailable = [this, &c](TObject*, WORD) { Line(c); };
  client->OnDataSent = [this, &c](TObject*, WORD) { Pump(c); };
  client->OnLineLimitExceeded = [this, &c](TObject*, int, bool& clear) {
    clear = true;
    LineLimit(c);
  };
  client->OnSendBufferLimit = [&c](TObject*, bool over) {
    // A reader too slow for its events is cut off instead of letting its buffer grow. Answer sets
    // the limit this event belongs to when the stream starts.
    if (over && c.Phase == TConnection::phStreaming) c.Client->Abort();
  };
  c.HeadStartMs = KelvodNowMs();
  c.Arm(TConnection::wHead, c.HeadStartMs + limits_.HeadTimeoutMs);
  // The server refuses this one right after this event, with its BannerTooBusy.
  if (server_->ClientCount() > limits_.MaxConnections) server_->SetBannerTooBusy(BusyResponse());
}

void TKelvodHttpServer::Line(TConnection& c) {
  // The line is taken from the client before the checks, so that what is ignored is also consumed.
  std::string raw = c.Client->ReceiveStr();
  // Streams, and connections on their way out, read nothing more; nor does anyone read
  // the bytes without a line end that a closing connection hands over last.
  if (c.Phase != TConnection::phReading || c.LastQueued || !c.Open() || raw.empty() ||
      raw.back() != '\n')
    return;
  // Line ends count too, as do empty lines before a request, so a client sending nothing but empty
  // lines also reaches the limit.
  c.HeadBytes += static_cast<int>(raw.size());
  raw.pop_back();
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  if (c.HeadBytes > KelvodHttpHeadLimit)
    return Fail(c, c.Head.Lines.empty() && !raw.empty() ? 414 : 431);
  if (raw.empty()) {
    // An empty line before a request line is passed over.
    if (!c.Head.Lines.empty()) HeadComplete(c);
    return;
  }
  // Lines holds the request line as well. With a limit of 100, the hundredth header finds 100
  // lines and is taken, the next finds 101 and is refused.
  if (c.Head.Lines.size() > static_cast<std::size_t>(KelvodHttpHeaderLimit)) return Fail(c, 431);
  if (c.Head.Lines.empty() && c.Wait != TConnection::wHead) {
    // The next request on a kept-alive connection: its head has its own time from here.
    c.HeadStartMs = KelvodNowMs();
    // While an earlier answer is still going out, the send timer stays. HeadStartMs is remembered,
    // and Settle arms the head's timer from it once the buffer is empty.
    if (c.Wait == TConnection::wIdle)
      c.Arm(TConnection::wHead, c.HeadStartMs + limits_.HeadTimeoutMs);
  }
  c.Head.Lines.push_back(std::move(raw));
}

void TKelvodHttpServer::LineLimit(TConnection& c) {
  // Without a stored line it is the request line itself that is too long, hence 414; later lines
  // give 431.
  if (c.Phase == TConnection::phReading && !c.LastQueued) Fail(c, c.Head.Lines.empty() ? 414 : 431);
}

void TKelvodHttpServer::HeadComplete(TConnection& c) {
  THead head = std::move(c.Head);
  // A fresh head is set before parsing, so the connection is ready for the next request whatever
  // becomes of this one.
  c.Head = THead();
  c.HeadBytes = 0;
  head.Parse();
  if (c.Waiting.size() >= static_cast<std::size_t>(limits_.MaxWaiting)) {
    c.Client->Abort();  // asks and asks, and reads no answers
    return;
  }
  // From here on Line ignores input, so no request is queued behind one that ends the connection.
  c.LastQueued = head.Close;
  c.Waiting.push_back(std::move(head));
  Pump(c);
}

void TKelvodHttpServer::Fail(TConnection& c, int status) {
  THead head;
  head.Refuse(status, DefaultErrorText(status));
  c.Head = THead();
  c.HeadBytes = 0;
  c.LastQueued = true;
  // Queued and not sent at once, so the error comes after the answers to earlier requests. This
  // may exceed MaxWaiting by one, and only once, because LastQueued stops the reading.
  c.Waiting.push_back(std::move(head));
  Pump(c);
}

// Runs after each new head and whenever data has gone out. The next answer is made only when the
// send buffer is empty, so pipelined requests do not pile up finished answers in memory. Answer
// ends the loop by changing the phase to streaming or closing.
void TKelvodHttpServer::Pump(TConnection& c) {
  while (c.Phase == TConnection::phReading && !c.Waiting.empty() && c.Open() &&
         c.Client->BufferedByteCount() == 0) {
    THead head = std::move(c.Waiting.front());
    c.Waiting.pop_front();
    Answer(c, head);
  }
  Settle(c);
}

void TKelvodHttpServer::Settle(TConnection& c) {
  if (!c.Open()) {
    c.Timer.Stop();
    return;
  }
  const std::int64_t now = KelvodNowMs();
  const bool drained = c.Client->BufferedByteCount() == 0;
  switch (c.Phase) {
    case TConnection::phStreaming:
      c.Timer.Stop();
      c.Wait = TConnection::wNone;
      return;
    case TConnection::phLingering: return;
    case TConnection::phClosing:
      if (drained) {
        // Only the sending half is closed at first. Closing entirely with unread input could reset
        // the connection and cost the client the end of the answer, so the socket lingers for a
        // while.
        c.Client->Shutdown(SD_SEND);
        c.Phase = TConnection::phLingering;
        c.Arm(TConnection::wLinger, now + limits_.LingerMs);
      } else if (c.Wait != TConnection::wSend) {
        c.Arm(TConnection::wSend, now + limits_.IdleTimeoutMs);
      }
      return;
    case TConnection::phReading:
      if (!drained) {
        if (c.Wait != TConnection::wSend) c.Arm(TConnection::wSend, now + limits_.IdleTimeoutMs);
      } else if (!c.Head.Lines.empty()) {
        if (c.Wait != TConnection::wHead)
          c.Arm(TConnection::wHead, c.HeadStartMs + limits_.HeadTimeoutMs);
      } else if (c.Wait == TConnection::wNone || c.Wait == TConnection::wSend) {
        c.Arm(TConnection::wIdle, now + limits_.IdleTimeoutMs);
      }
      return;
  }
}

void TKelvodHttpServer::Deadline(TConnection& c) {
  const TConnection::TWait wait = c.Wait;
  // Cleared before acting, so that Settle, reached through Fail and Pump, does not take the
  // expired wait for a running one.
  c.Wait = TConnection::wNone;
  if (!c.Open()) return;
  switch (wait) {
    case TConnection::wHead:
      // Silence since the connection or the last answer: nothing to answer.
      if (c.Head.Lines.empty() && c.Client->LineBufferCount() == 0) return c.Client->Close();
      return Fail(c, 408);
    // Bytes the peer has not taken still wait, so the connection is dropped without waiting for
    // them.
    case TConnection::wSend: return c.Client->Abort();
    case TConnection::wIdle:
    case TConnection::wLinger: return c.Client->Close();
    case TConnection::wNone: return;
  }
}

void TKelvodHttpServer::Answer(TConnection& c, THead& head) {
  const TKelvodHttpRequest& q = head.Request;
  bool stream = false;
  TKelvodHttpResponse r;
  if (head.Status != 0) {
    r = ErrorResponse(head.Status, head.Error);
  } else {
    try {
      r = Route(q, stream);
    } catch (const std::exception&) {
      r = ErrorResponse(500, "the answer failed");
    }
  }
  // HEAD gets the head that GET would get, Content-Length included, but no body. On /events it
  // gets headers alone and does not become a stream.
  const bool headOnly = q.Method == "HEAD";
  std::string out = ResponseHead(r, stream ? -1 : static_cast<long long>(r.Body.size()), head.Close,
                                 head.KeepAlive10);
  const bool body = !stream && !headOnly && HasBody(r.Status) && !r.Body.empty();
  // Tells the browser's EventSource to wait 2000 ms before it reconnects.
  if (stream && !headOnly) out += "retry: 2000\n\n";
  c.Timer.Stop();
  c.Wait = TConnection::wNone;
  if (stream && !headOnly) {
    c.Phase = TConnection::phStreaming;
    // Requests sent behind the one that opened the stream are dropped, as a stream has no end
    // after which they could be answered.
    c.Waiting.clear();
    c.Client->SetSendBufferLimit(limits_.StreamBufferLimit);
    c.Client->SetBufSize(kStreamPiece);
    // One timer serves all streams: the first one starts it, and KeepAlive lets it run out when
    // none is left.
    if (!keepAlive_.Running()) keepAlive_.Start(limits_.KeepAliveMs);
  } else if (head.Close) {
    c.Phase = TConnection::phClosing;
    c.Waiting.clear();
  }
  if (!body) return Send(c, out);
  // The head goes into the send buffer in front of the body, without a copy of the body
  // (a few MB for the metrics): the same bytes and send calls as one string of both.
  if (c.Open()) c.Client->PutStringInSendBuffer(out);
  Send(c, r.Body);
}

// Finds the answer for a decoded path. Dashboard files come first and need no token, unknown paths
// give 404 before the token is checked, and the data paths come last. For /events it returns only
// the headers and sets stream, which makes Answer keep the connection.
TKelvodHttpResponse TKelvodHttpServer::Route(const TKelvodHttpRequest& q, bool& stream) {
  const std::string& p = q.Path;
  for (const TDashboardFile& f : kDashboard) {
    if (p != f.Path) continue;
    // The files hold no data: without them a page asked for the token could not ask.
    TKelvodHttpResponse r;
    if (dashboard_.empty() || !ReadFile(dashboard_ + "/" + f.File, r.Body))
      return ErrorResponse(404, "no dashboard file " + std::string(f.File));
    r.ContentType = f.Type;
    r.Headers.emplace_back("Cache-Control", "no-cache");
    return r;
  }
  static const std::string kSensors = "/api/sensors";
  static const std::string kHistory = "/history";
  std::string sensor;
  // The length test demands a sensor name: "/api/sensors/lab/history" has 24 characters, more than
  // 12 + 1 + 8 = 21, and leaves the 3 of "lab". "/api/sensors/history" has 20 and is no history
  // path.
  const bool history = p.size() > kSensors.size() + 1 + kHistory.size() &&
                       p.compare(0, kSensors.size() + 1, kSensors + "/") == 0 &&
                       p.compare(p.size() - kHistory.size(), kHistory.size(), kHistory) == 0;
  if (history) {
    sensor = p.substr(kSensors.size() + 1, p.size() - kSensors.size() - 1 - kHistory.size());
    if (sensor.find('/') != std::string::npos) return ErrorResponse(404, "not found");
  }
  const bool metrics = p == "/metrics";
  if (!metrics && !history && p != kSensors && p != "/events")
    return ErrorResponse(404, "not found");
  if (!Authorized(q, metrics)) {
    TKelvodHttpResponse r = ErrorResponse(401, "a bearer token is needed");
    // The error code is given only when credentials were sent; a request without them just learns
    // which scheme to use.
    r.Headers.emplace_back("WWW-Authenticate",
                           q.Header("authorization").empty()
                               ? "Bearer realm=\"Kelvod\""
                               : "Bearer realm=\"Kelvod\", error=\"invalid_token\"");
    return r;
  }
  if (metrics) return api_.Metrics(q);
  if (history) return api_.History(q, sensor);
  if (p == kSensors) return api_.Sensors(q);
  stream = true;
  TKelvodHttpResponse r;
  r.ContentType = "text/event-stream; charset=utf-8";
  return r;
}

bool TKelvodHttpServer::Authorized(const TKelvodHttpRequest& q, bool metrics) const {
  // No configured token opens every path, and /metrics stays open unless AuthMetrics asks for the
  // token there too.
  if (token_.empty() || (metrics && !authMetrics_)) return true;
  const std::string_view v = Trimmed(q.Header("authorization"));
  const std::size_t sp = v.find(' ');
  // The scheme is compared without regard to case, so "bearer" and "Bearer" both pass; the token
  // after it must match exactly.
  if (sp == std::string_view::npos || Lower(v.substr(0, sp)) != "bearer") return false;
  return SameSecret(Trimmed(v.substr(sp + 1)), token_);
}

void TKelvodHttpServer::Send(TConnection& c, const std::string& bytes) {
  if (c.Open()) c.Client->SendStr(bytes);
}

void TKelvodHttpServer::Broadcast(const std::string& event, const std::string& data) {
  std::string message = "event: " + OneLine(event) + "\n";
  std::size_t at = 0;
  // Each line of data gets its own field, and the client joins them again: "a", a line end and "b"
  // become "data: a" and "data: b". The loop runs at least once, so empty data still gives a data
  // field.
  do {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    message += "data: " + OneLine(std::string_view(data).substr(at, end - at)) + "\n";
    at = end + 1;
  } while (at <= data.size());
  // The empty line ends the event; until it arrives the client does not deliver it.
  message += "\n";
  for (TConnection* c : Streams()) Send(*c, message);
}

void TKelvodHttpServer::KeepAlive() {
  // A line starting with a colon is a comment, which clients ignore; it only keeps traffic on a
  // quiet connection.
  for (TConnection* c : Streams()) Send(*c, ": keep-alive\n\n");
  if (StreamCount() > 0) keepAlive_.Start(limits_.KeepAliveMs);
}

// Gathers the open streams into a list of their own, so that Broadcast and KeepAlive do not walk
// connections_ while they send.
std::vector<TKelvodHttpServer::TConnection*> TKelvodHttpServer::Streams() {
  std::vector<TConnection*> streams;
  for (auto& [client, c] : connections_)
    if (c->Phase == TConnection::phStreaming && c->Open()) streams.push_back(c.get());
  return streams;
}

}  // namespace nuv
