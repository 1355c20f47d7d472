/// @file
/// Run-time binding of the Winsock entry points, with the process-wide use count.
///
/// Every Winsock function the socket library calls goes through one wrapper,
/// WSocket_<name>, which binds its entry point by name on its first call: the first
/// binding "loads wsock32.dll" (looks the library up through the loader below) and starts
/// Winsock with the requested version; WSAIoctl, WSASend and the calls for addresses of
/// either family come from "ws2_32.dll". The default loader serves the stand-in's
/// functions (platform/Winsock.h) under their names.
///
/// Tests may store their own functions into WinsockEntryPoints() (a wrapper whose entry
/// is set calls it without loading anything) and may replace the loader, to see exact
/// calls and to reach the load and start-up failures.
///
/// Thread rules: all of it is process-wide and safe from any thread; loading, start-up,
/// look-up, unloading and the use count are serialised by WinsockLock. The wrappers read
/// their entry without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nuv/platform/rtl/SyncObjs.h>
#include <nuv/platform/winsock/Winsock.h>
#include <nuv/WSocket/SocketErrors.h>

namespace nuv {

/// X(name, library, result, parameters, arguments) for each Winsock function; library 2
/// is "ws2_32.dll", 1 "wsock32.dll".
#define NUV_WINSOCK_FUNCTIONS(X)                                                                  \
  X(WSAStartup, 1, int, (WORD version, WSADATA* data), (version, data))                          \
  X(WSACleanup, 1, int, (), ())                                                                   \
  X(WSASetLastError, 1, void, (int error), (error))                                               \
  X(WSAGetLastError, 1, int, (), ())                                                              \
  X(WSACancelAsyncRequest, 1, int, (HANDLE task), (task))                                         \
  X(WSAAsyncGetHostByName, 1, HANDLE,                                                             \
    (HWND wnd, UINT msg, const char* name, char* buf, int buflen), (wnd, msg, name, buf, buflen)) \
  X(WSAAsyncGetHostByAddr, 1, HANDLE,                                                             \
    (HWND wnd, UINT msg, const char* addr, int len, int type, char* buf, int buflen),             \
    (wnd, msg, addr, len, type, buf, buflen))                                                     \
  X(WSAAsyncSelect, 1, int, (SOCKET s, HWND wnd, UINT msg, LONG events), (s, wnd, msg, events))   \
  X(getservbyname, 1, SERVENT*, (const char* name, const char* proto), (name, proto))             \
  X(gethostbyname, 1, HOSTENT*, (const char* name), (name))                                       \
  X(gethostbyaddr, 1, HOSTENT*, (const char* addr, int len, int type), (addr, len, type))         \
  X(gethostname, 1, int, (char* name, int namelen), (name, namelen))                              \
  X(socket, 1, SOCKET, (int af, int type, int protocol), (af, type, protocol))                    \
  X(shutdown, 1, int, (SOCKET s, int how), (s, how))                                              \
  X(setsockopt, 1, int, (SOCKET s, int level, int optname, const char* optval, int optlen),       \
    (s, level, optname, optval, optlen))                                                          \
  X(getsockopt, 1, int, (SOCKET s, int level, int optname, char* optval, int* optlen),            \
    (s, level, optname, optval, optlen))                                                          \
  X(send, 1, int, (SOCKET s, const char* buf, int len, int flags), (s, buf, len, flags))          \
  X(sendto, 1, int,                                                                               \
    (SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen),               \
    (s, buf, len, flags, to, tolen))                                                              \
  X(recv, 1, int, (SOCKET s, char* buf, int len, int flags), (s, buf, len, flags))                \
  X(recvfrom, 1, int, (SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen),    \
    (s, buf, len, flags, from, fromlen))                                                          \
  X(ntohs, 1, WORD, (WORD netshort), (netshort))                                                  \
  X(htons, 1, WORD, (WORD hostshort), (hostshort))                                                \
  X(listen, 1, int, (SOCKET s, int backlog), (s, backlog))                                        \
  X(ioctlsocket, 1, int, (SOCKET s, LONG cmd, DWORD * argp), (s, cmd, argp))                      \
  X(WSAIoctl, 2, int,                                                                             \
    (SOCKET s, DWORD code, void* inBuf, DWORD inLen, void* outBuf, DWORD outLen,                  \
     DWORD* bytesReturned, void* overlapped, void* completion),                                   \
    (s, code, inBuf, inLen, outBuf, outLen, bytesReturned, overlapped, completion))               \
  X(WSASend, 2, int,                                                                              \
    (SOCKET s, WSABUF * buffers, DWORD count, DWORD * sent, DWORD flags, void* overlapped,        \
     void* completion),                                                                           \
    (s, buffers, count, sent, flags, overlapped, completion))                                     \
  X(inet_ntoa, 1, char*, (IN_ADDR in), (in))                                                      \
  X(getsockname, 1, int, (SOCKET s, SOCKADDR * name, int* namelen), (s, name, namelen))           \
  X(getpeername, 1, int, (SOCKET s, SOCKADDR * name, int* namelen), (s, name, namelen))           \
  X(connect, 1, int, (SOCKET s, const SOCKADDR* name, int namelen), (s, name, namelen))           \
  X(closesocket, 1, int, (SOCKET s), (s))                                                         \
  X(bind, 1, int, (SOCKET s, const SOCKADDR* name, int namelen), (s, name, namelen))              \
  X(accept, 1, SOCKET, (SOCKET s, SOCKADDR * addr, int* addrlen), (s, addr, addrlen))            \
  NUV_WINSOCK_INET6_FUNCTIONS(X)

/// The calls for addresses of either family, from "ws2_32.dll": a socket binds them only
/// when its SocketFamily is not sfIPv4, so the IPv4 paths never call them.
#define NUV_WINSOCK_INET6_FUNCTIONS(X)                                                           \
  X(getaddrinfo, 2, int,                                                                          \
    (const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result),         \
    (node, service, hints, result))                                                               \
  X(freeaddrinfo, 2, void, (ADDRINFOA * ai), (ai))                                                \
  X(getnameinfo, 2, int,                                                                          \
    (const SOCKADDR* sa, int salen, char* host, DWORD hostlen, char* serv, DWORD servlen,         \
     int flags),                                                                                  \
    (sa, salen, host, hostlen, serv, servlen, flags))                                             \
  X(inet_pton, 2, int, (int family, const char* text, void* addr), (family, text, addr))          \
  X(inet_ntop, 2, const char*, (int family, const void* addr, char* buf, std::size_t len),        \
    (family, addr, buf, len))                                                                     \
  X(WSAAsyncGetAddrInfo, 2, HANDLE,                                                               \
    (HWND wnd, UINT msg, const char* name, int family, char* buf, int buflen),                    \
    (wnd, msg, name, family, buf, buflen))

/// The two whose wrappers take the library's string type instead of a C string.
#define NUV_WINSOCK_STRING_FUNCTIONS(X)                       \
  X(getprotobyname, 1, PROTOENT*, (const char* name), (name)) \
  X(inet_addr, 1, std::uint32_t, (const char* cp), (cp))

using TWinsockProc = void (*)();

/// One entry per Winsock function, empty until bound (or set by a test); emptied by
/// UnloadWinsock.
struct TWinsockEntryPoints {
#define NUV_WINSOCK_ENTRY(name, lib, result, params, args) \
  std::atomic<result(*) params> name{nullptr};
  NUV_WINSOCK_FUNCTIONS(NUV_WINSOCK_ENTRY)
  NUV_WINSOCK_STRING_FUNCTIONS(NUV_WINSOCK_ENTRY)
#undef NUV_WINSOCK_ENTRY
};

TWinsockEntryPoints& WinsockEntryPoints();

/// How "loading a library" is done: the defaults use the stand-in's module table. Load
/// and GetProc set the last error (GetLastError) when they fail.
struct TWinsockLoader {
  HMODULE (*Load)(const char* name);
  TWinsockProc (*GetProc)(HMODULE module, const char* name);
  BOOL (*Free)(HMODULE module);
};
/// nullptr restores the default loader. Only while nothing is loaded.
void SetWinsockLoader(const TWinsockLoader* loader);

/// Guards the binding and the use count; re-entrant.
TRTLCriticalSection& WinsockLock();

/// Makes sure "wsock32.dll" is loaded and started and returns its entry point `name`
/// (nothing for an empty name). Raises ESocketException with the binding's messages.
TWinsockProc LoadWinsock(const std::string& name);
/// The same for "ws2_32.dll", loading and starting "wsock32.dll" first when needed.
TWinsockProc LoadWinsock2(const std::string& name);
/// Cleans up and releases both libraries when the use count is 0.
void UnloadWinsock();

bool WinsockLoaded();
bool Winsock2Loaded();
int WinsockUseCount();
/// A socket object counts itself in as the last step of its construction, and out in its
/// destructor; the last one out unloads.
/// @{
void WinsockAddUser();
void WinsockReleaseUser();
/// @}

/// The version word of the next start-up: major version in the low byte (ReqVerLow),
/// minor in the high byte (ReqVerHigh). The socket refuses changes while loaded.
/// @{
BYTE WinsockReqVerLow();
BYTE WinsockReqVerHigh();
void SetWinsockReqVerLow(BYTE v);
void SetWinsockReqVerHigh(BYTE v);
/// @}

/// The wrappers: Winsock's arguments and results, unchanged.
/// @{
#define NUV_WINSOCK_WRAPPER(name, lib, result, params, args) result WSocket_##name params;
NUV_WINSOCK_FUNCTIONS(NUV_WINSOCK_WRAPPER)
#undef NUV_WINSOCK_WRAPPER
PROTOENT* WSocket_getprotobyname(const std::string& name);
std::uint32_t WSocket_inet_addr(const std::string& cp);
/// @}

/// Guarded wrappers: the use count is raised for the time of the call (also when it
/// raises), so that the library stays loaded while no socket object holds it.
/// @{
HOSTENT* WSocket_Guarded_gethostbyname(const char* name);
/// The host name in a 256-byte buffer, cut at the first NUL; empty on a negative result.
int WSocket_Guarded_gethostname(std::string& name);
int WSocket_Guarded_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int WSocket_Guarded_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int WSocket_Guarded_WSAIoctl(SOCKET s, DWORD code, void* inBuf, DWORD inLen, void* outBuf,
                             DWORD outLen, DWORD* bytesReturned, void* overlapped,
                             void* completion);
/// Dotted text, empty when the call gives none.
std::string WSocket_Guarded_inet_ntoa(IN_ADDR in);
int WSocket_Guarded_closesocket(SOCKET s);
/// @}

}  // namespace nuv
