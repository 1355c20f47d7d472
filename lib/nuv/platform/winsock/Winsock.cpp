// Start-up bookkeeping, the thread's Winsock error, errno mapping and the small
// conversions that need no socket.
#include <nuv/platform/winsock/Winsock.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <arpa/inet.h>

#include <nuv/platform/winsock/WsLookup.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv {

HOSTENT* HostEntryInBuffer(void* buf) { return winsock::WsAlignedIn<HOSTENT>(buf); }

namespace winsock {

namespace {

// Each thread starts at 0 and keeps its own value; reading it through WSAGetLastError does not
// clear it.
thread_local int tWsaError = 0;

constexpr WORD kHighestVersion = MakeWord(2, 2);

// The mutex serialises start-up and clean-up and guards version; count is atomic so that WsStarted
// and StartupCount can read it without locking.
struct TStartup {
  std::mutex m;
  std::atomic<int> count{0};
  WORD version = 0;
};

// Constant-initialised, with nothing to destroy (clean-up may run at exit): every call
// reads the count, and a guarded static would add a load of its guard.
constinit TStartup gStartup;
static_assert(std::is_trivially_destructible_v<TStartup>);

TStartup& Startup() { return gStartup; }

void CloseForCleanup(SOCKET s) { WsCloseSocket(s, false); }

}  // namespace

bool WsStarted() { return Startup().count.load(std::memory_order_acquire) > 0; }

// Both failures return before the count changes, so a failed start-up needs no matching
// WSACleanup. They are reported only as the return value; the thread's error stays as it was.
int WSAStartup(WORD versionRequested, WSADATA* data) {
  const BYTE major = LoByte(versionRequested);
  const BYTE minor = HiByte(versionRequested);
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = kHighestVersion;
  if (major == 0) return WSAVERNOTSUPPORTED;
  // The bytes are compared separately because the major version sits in the low byte: 1.3 is
  // 0x0301, numerically above 2.2 (0x0202), yet is granted as asked, while 2.3 and 3.0 get 2.2.
  const bool aboveHighest = major > 2 || (major == 2 && minor > 2);
  data->wVersion = aboveHighest ? kHighestVersion : versionRequested;
  std::strcpy(data->szDescription, "Nuv sockets on Linux");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxUdpDg = 65467;
  TStartup& st = Startup();
  std::lock_guard<std::mutex> g(st.m);
  st.version = data->wVersion;
  st.count.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int WSACleanup() {
  TStartup& st = Startup();
  std::lock_guard<std::mutex> g(st.m);
  // The count is tested and lowered under the mutex, so it never drops below zero and only one
  // caller can see itself as the last.
  const int n = st.count.load(std::memory_order_acquire);
  if (n <= 0) return WsFail(WSANOTINITIALISED);
  if (n == 1) {
    // The last clean-up: nothing may outlive the started state.
    WsStopLookups();
    // The count is still 1 here, so WsStarted stays true during the closing, and a concurrent
    // WSAStartup waits on the mutex. That mutex is not recursive: nothing called from this block
    // may enter WSAStartup, WSACleanup or StartedVersion on this thread.
    WsOpenHandles(&CloseForCleanup);
  }
  st.count.store(n - 1, std::memory_order_release);
  return 0;
}

int StartupCount() { return Startup().count.load(std::memory_order_acquire); }

// Gives 0 before the first successful start-up; clean-up leaves the last granted version in place.
WORD StartedVersion() {
  TStartup& st = Startup();
  std::lock_guard<std::mutex> g(st.m);
  return st.version;
}

int WSAGetLastError() { return tWsaError; }
void WSASetLastError(int error) { tWsaError = error; }

int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // EAGAIN has the same number on Linux, so a case of its own would be a duplicate label.
    case EWOULDBLOCK:
    // A non-blocking connect under way is EINPROGRESS on Linux but WSAEWOULDBLOCK in Winsock,
    // hence not WSAEINPROGRESS.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    // An unlisted errno still gives a non-zero code, so it cannot pass for success.
    default:
      return WSAEINVAL;
  }
}

std::uint32_t inet_addr(const char* cp) {
  if (cp == nullptr) return INADDR_NONE;
  in_addr a{};
  // inet_aton has inet_addr's grammar (a, a.b, a.b.c, a.b.c.d; octal and hex parts).
  return ::inet_aton(cp, &a) != 0 ? a.s_addr : INADDR_NONE;
}

char* inet_ntoa(IN_ADDR in) {
  thread_local char text[16];
  // The address is stored in network order, so reading its bytes from memory gives the dotted
  // order on any host without a swap.
  const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

WORD(htons)(WORD hostshort) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Port 80, 0x0050, becomes 0x5000.
  return __builtin_bswap16(hostshort);
#else
  return hostshort;
#endif
}

// Swapping two bytes is its own inverse, so the same function serves both directions.
WORD(ntohs)(WORD netshort) { return (htons)(netshort); }

}  // namespace winsock
}  // namespace nuv
