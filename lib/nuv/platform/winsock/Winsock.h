/// @file
/// BSD sockets under Winsock names, results and error codes.
///
/// The calls live in nuv::winsock, so that they never clash with the POSIX functions of
/// the same names (call them qualified: an in_addr argument finds the POSIX inet_ntoa by
/// argument-dependent lookup); types, records and constants live in nuv. Option levels and numbers,
/// address families, socket types, protocols, MSG_* flags and the FIONREAD/FIONBIO
/// commands are Linux's (taken from the system headers below). Records that Winsock lays
/// out differently from Linux (linger, host, service and protocol entries, the keep-alive
/// record) have Winsock's layout here and are converted at this boundary.
///
/// A SOCKET is a handle of our own, not a descriptor: it names a slot of a process-wide
/// table and carries a generation, so a closed socket's handle never names a later socket,
/// even one that got the same descriptor. Failing calls return SOCKET_ERROR (or
/// INVALID_SOCKET, 0, nullptr as Winsock does) and set the calling thread's Winsock error.
///
/// Thread rules: every call is safe from any thread. Notifications (WSAAsyncSelect) and
/// lookup completions are posted to the window and so run on the window's owner thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

/// Addresses: Linux's IPv4 records have Winsock's layout and size (16 and 4 bytes).
/// @{
using SOCKADDR = ::sockaddr;
using SOCKADDR_IN = ::sockaddr_in;
using IN_ADDR = ::in_addr;
using IP_MREQ = ::ip_mreq;
/// @}

/// IPv6 addresses, also with Winsock's layout and size: the 28-byte SOCKADDR_IN6 with its
/// scope id (an interface index), storage room for an address of either family (128
/// bytes), and the 20-byte membership request of IPV6_JOIN_GROUP and IPV6_LEAVE_GROUP
/// (Winsock's IPV6_ADD_MEMBERSHIP and IPV6_DROP_MEMBERSHIP, the same options here).
/// IPV6_V6ONLY, IPV6_MULTICAST_IF (an interface index) and IPV6_MULTICAST_HOPS are options
/// at level IPPROTO_IPV6, with Linux's numbers like every other option.
/// @{
using SOCKADDR_IN6 = ::sockaddr_in6;
using SOCKADDR_STORAGE = ::sockaddr_storage;
using IN6_ADDR = ::in6_addr;
using IPV6_MREQ = ::ipv6_mreq;
static_assert(sizeof(SOCKADDR_IN6) == 28 && sizeof(SOCKADDR_STORAGE) == 128 &&
              sizeof(IPV6_MREQ) == 20);
/// @}

/// A getaddrinfo result, in Winsock's field order (Linux has the address before the
/// canonical name). The AI_* flags are Linux's numbers (from <netdb.h>), as are the NI_*
/// flags of getnameinfo.
struct ADDRINFOA {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  std::size_t ai_addrlen;
  char* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOA* ai_next;
};

/// Winsock's linger record: two 16-bit fields (Linux uses two ints).
struct LINGER {
  std::uint16_t l_onoff;
  std::uint16_t l_linger;
};
static_assert(sizeof(LINGER) == 4);

/// One piece of a gathered send: len bytes at buf.
struct WSABUF {
  std::uint32_t len;
  char* buf;
};

/// Input of SIO_KEEPALIVE_VALS; times in milliseconds.
struct TCP_KEEPALIVE {
  std::uint32_t onoff;
  std::uint32_t keepalivetime;
  std::uint32_t keepaliveinterval;
};
static_assert(sizeof(TCP_KEEPALIVE) == 12);

/// Host entry. The blocking lookups return one in per-thread storage (valid until the
/// thread's next lookup); the asynchronous ones write one into the caller's buffer, see
/// HostEntryInBuffer.
struct HOSTENT {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;  ///< h_length bytes each, network order, null-terminated list
};

struct SERVENT {
  char* s_name;
  char** s_aliases;
  std::int16_t s_port;  ///< network order
  char* s_proto;
};

struct PROTOENT {
  char* p_name;
  char** p_aliases;
  std::int16_t p_proto;
};

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  std::uint16_t iMaxSockets;
  std::uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

/// Size Winsock recommends for the buffer of an asynchronous host lookup.
inline constexpr int MAXGETHOSTSTRUCT = 1024;

/// Network events of WSAAsyncSelect.
/// @{
inline constexpr LONG FD_READ = 0x01;
inline constexpr LONG FD_WRITE = 0x02;
inline constexpr LONG FD_OOB = 0x04;
inline constexpr LONG FD_ACCEPT = 0x08;
inline constexpr LONG FD_CONNECT = 0x10;
inline constexpr LONG FD_CLOSE = 0x20;
/// @}

/// shutdown directions (the same numbers as SHUT_RD, SHUT_WR, SHUT_RDWR).
/// @{
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
/// @}

/// WSAIoctl control codes and the SIO_RCVALL values.
/// @{
inline constexpr DWORD SIO_RCVALL = 0x98000001u;
inline constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004u;
inline constexpr DWORD RCVALL_OFF = 0;
inline constexpr DWORD RCVALL_ON = 1;
/// @}

/// Winsock error codes.
/// @{
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
/// @}

/// lParam of a notification: event in the low word, error in the high word; of a lookup
/// completion: buffer length in the low word, error in the high word.
constexpr LPARAM WSAMakeSelectReply(WORD event, WORD error) {
  return static_cast<LPARAM>(MakeLong(event, error));
}
constexpr WORD WSAGetSelectEvent(LPARAM l) { return LoWord(static_cast<DWORD>(l)); }
constexpr WORD WSAGetSelectError(LPARAM l) { return HiWord(static_cast<DWORD>(l)); }
constexpr LPARAM WSAMakeAsyncReply(WORD buflen, WORD error) {
  return static_cast<LPARAM>(MakeLong(buflen, error));
}
constexpr WORD WSAGetAsyncBuflen(LPARAM l) { return LoWord(static_cast<DWORD>(l)); }
constexpr WORD WSAGetAsyncError(LPARAM l) { return HiWord(static_cast<DWORD>(l)); }

/// The host entry an asynchronous lookup wrote into buf: it starts at the first address
/// of buf aligned for HOSTENT (the start of a buffer declared alignas(HOSTENT)).
HOSTENT* HostEntryInBuffer(void* buf);
/// The first record of the chain WSAAsyncGetAddrInfo wrote into buf (aligned as above).
ADDRINFOA* AddrInfoInBuffer(void* buf);

namespace winsock {

// ---- start-up and errors -------------------------------------------------------------

/// Counts start-ups; versions 1.0 to 2.2 are served (a higher request gets 2.2, a major
/// version 0 WSAVERNOTSUPPORTED). Until the first start-up and after the last clean-up,
/// every other call except the error, byte-order and address-text calls fails with
/// WSANOTINITIALISED. The last clean-up closes the sockets left open and drops the
/// lookups still running.
/// @{
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
/// @}
int WSAGetLastError();
void WSASetLastError(int error);

// ---- sockets ---------------------------------------------------------------------------

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const SOCKADDR* name, int namelen);
/// On a non-blocking stream socket the answer is always SOCKET_ERROR with WSAEWOULDBLOCK,
/// and the outcome (0, WSAECONNREFUSED, WSAETIMEDOUT, ...) arrives as FD_CONNECT, also
/// when it is known at once.
int connect(SOCKET s, const SOCKADDR* name, int namelen);
int listen(SOCKET s, int backlog);
/// The new socket is non-blocking when s is; it gets notifications once WSAAsyncSelect
/// is called for it.
SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen);
/// Sends the count pieces in one call, in order, as one send of their bytes would: 0 with
/// the bytes taken in *sent, or SOCKET_ERROR. Overlapped calls are not served (WSAEINVAL).
int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, void* overlapped,
            void* completion);
/// A datagram longer than len fills buf and fails with WSAEMSGSIZE; after a reset the
/// calls keep answering WSAECONNRESET.
/// @{
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen);
/// @}
int shutdown(SOCKET s, int how);
/// With linger on and a non-zero time, a non-blocking socket that still has unsent data
/// answers WSAEWOULDBLOCK until the data is out or the time is over (then it resets).
int closesocket(SOCKET s);
/// SO_LINGER takes and gives the 4-byte LINGER record; SO_ERROR gives a Winsock code;
/// SO_SNDBUF and SO_RCVBUF read back the size that was set (Linux reports double).
/// @{
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
/// @}
/// FIONREAD and FIONBIO. FIONBIO 0 is refused (WSAEINVAL) while WSAAsyncSelect events are set.
int ioctlsocket(SOCKET s, LONG cmd, DWORD* argp);
int getsockname(SOCKET s, SOCKADDR* name, int* namelen);
int getpeername(SOCKET s, SOCKADDR* name, int* namelen);
/// SIO_KEEPALIVE_VALS: SO_KEEPALIVE, and TCP_KEEPIDLE / TCP_KEEPINTVL in seconds rounded
/// up from the milliseconds (at least 1). SIO_RCVALL: RCVALL_OFF and RCVALL_ON on a raw
/// socket that can receive succeed without further effect (a Linux raw socket already
/// gets every datagram of its protocol that reaches the host); anything else fails with
/// WSAEINVAL (not a raw socket) or WSAEOPNOTSUPP. Overlapped calls are not served.
int WSAIoctl(SOCKET s, DWORD code, void* inBuf, DWORD inLen, void* outBuf, DWORD outLen,
             DWORD* bytesReturned, void* overlapped, void* completion);

// ---- names ----------------------------------------------------------------------------

HOSTENT* gethostbyname(const char* name);
HOSTENT* gethostbyaddr(const char* addr, int len, int type);
int gethostname(char* name, int namelen);
SERVENT* getservbyname(const char* name, const char* proto);
PROTOENT* getprotobyname(const char* name);
std::uint32_t inet_addr(const char* cp);  ///< INADDR_NONE for a text that is no address
char* inet_ntoa(IN_ADDR in);              ///< per-thread buffer
// Parenthesised: glibc may define the POSIX names as macros.
WORD(htons)(WORD hostshort);
WORD(ntohs)(WORD netshort);

// ---- addresses of either family (the IPv6 calls of ws2_32) -------------------------

/// Resolves node, a name or a literal (IPv6 with a scope after '%', an interface name or
/// number), and service, a number or a services name, as hints ask (nullptr: any family,
/// any type). The family is AF_INET, AF_INET6 or AF_UNSPEC (both, in the resolver's order).
/// 0 with the chain in *result, to be freed with freeaddrinfo; otherwise the Winsock error,
/// also set as the thread's: WSAHOST_NOT_FOUND (no such name), WSANO_DATA (no address of
/// the family), WSAEAFNOSUPPORT (a literal of the other family, or another family asked
/// for), WSATYPE_NOT_FOUND (an unknown service), WSATRY_AGAIN, WSANO_RECOVERY,
/// WSA_NOT_ENOUGH_MEMORY. The machine's own name and the names of
/// TestSetHostLookupFailure are answered as the host lookups answer them.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints,
                ADDRINFOA** result);
/// Frees every record of the chain (each record is a block of its own).
void freeaddrinfo(ADDRINFOA* ai);
/// The text of an address and port, numeric or looked up by the flags; a scope comes after
/// a '%' as its interface's name (or number). 0, or the Winsock error (WSAEFAULT for a
/// buffer too small, WSAEAFNOSUPPORT, WSAHOST_NOT_FOUND with NI_NAMEREQD).
int getnameinfo(const SOCKADDR* sa, int salen, char* host, DWORD hostlen, char* serv,
                DWORD servlen, int flags);
/// 1 with the 4 or 16 bytes at addr, 0 for a text that is no address of the family, or
/// SOCKET_ERROR with WSAEAFNOSUPPORT (another family) or WSAEFAULT (a null argument).
int inet_pton(int family, const char* text, void* addr);
/// The text in buf, or nullptr with WSAEAFNOSUPPORT, or WSA_INVALID_PARAMETER for a
/// missing or too small buffer.
const char* inet_ntop(int family, const void* addr, char* buf, std::size_t len);

// ---- notifications and asynchronous lookups ----------------------------------------

/// Posts msg to wnd (on its owner thread's queue) with wParam = s and lParam =
/// WSAMakeSelectReply(event, error) by Winsock's rules: FD_READ once per arrival and again
/// after a recv/recvfrom that leaves data; FD_WRITE when a connection becomes writable and
/// again only after a send that failed with WSAEWOULDBLOCK; FD_CONNECT once with the
/// outcome; FD_ACCEPT per pending connection, re-enabled by accept; FD_CLOSE once the peer
/// has closed and its data has been read (0), or at once for a reset (WSAECONNRESET). Each
/// call re-posts the conditions that hold; events 0 stops. The socket becomes non-blocking.
/// Events of one readiness with the same error may share one record.
int WSAAsyncSelect(SOCKET s, HWND wnd, UINT msg, LONG events);
/// Run on a worker thread; the completion goes to wnd as msg with wParam = the task handle
/// and lParam = WSAMakeAsyncReply(bytes used, 0), or (0, error): WSAHOST_NOT_FOUND for an
/// unknown host, WSAENOBUFS with the size needed when buf is too small. Returns 0 and sets
/// the error when the request cannot start.
/// @{
HANDLE WSAAsyncGetHostByName(HWND wnd, UINT msg, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetHostByAddr(HWND wnd, UINT msg, const char* addr, int len, int type, char* buf,
                             int buflen);
/// @}
/// getaddrinfo of name for family (AF_INET, AF_INET6, AF_UNSPEC), one stream record per
/// address, run and completed as WSAAsyncGetHostByName; the chain is written into buf with
/// its first record at AddrInfoInBuffer(buf). Cancelled with WSACancelAsyncRequest.
HANDLE WSAAsyncGetAddrInfo(HWND wnd, UINT msg, const char* name, int family, char* buf,
                           int buflen);
/// After a successful cancel no completion of the task is delivered and its buffer is not
/// written. A completion already queued is taken back (with every other record queued for
/// the same window and number). WSAEALREADY when the completion has been delivered,
/// WSAEINVAL for an unknown handle.
int WSACancelAsyncRequest(HANDLE task);

// ---- Linux integration and test hooks ------------------------------------------------

/// Winsock code for an errno value (WSAEINVAL for one without a counterpart).
int WsaErrorFromErrno(int err);
/// Current start-up count and the version of the last successful start-up.
/// @{
int StartupCount();
WORD StartedVersion();
/// @}
/// The descriptor behind a socket, -1 for an invalid handle.
int NativeFd(SOCKET s);
/// Host lookups (blocking and asynchronous) of exactly this name fail with error (a
/// Winsock code) without asking the resolver; error 0 removes the entry.
void TestSetHostLookupFailure(const char* name, int error);

}  // namespace winsock
}  // namespace nuv
