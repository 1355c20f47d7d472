#include <nuv/WSocket/SocketErrors.h>

#include <nuv/WSocket/SslWSocket.h>
#include <nuv/platform/winsock/Winsock.h>

namespace nuv {

namespace {

struct TErrorDesc {
  int code;
  const char* text;
};

constexpr TErrorDesc kDescs[] = {
    {0, "No Error"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Address not available"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Connection aborted"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after socket shutdown"},
    {WSAETOOMANYREFS, "Too many references: can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disc quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network sub-system is unusable"},
    {WSAVERNOTSUPPORTED, "WinSock DLL cannot support this application"},
    {WSANOTINITIALISED, "WinSock not initialized"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non-authoritative host not found"},
    {WSANO_RECOVERY, "Non-recoverable error"},
    {WSANO_DATA, "No Data"},
};
static_assert(sizeof kDescs / sizeof kDescs[0] == 51);

// The TLS layer's codes (SslWSocket.h); OpenSSL's reason is the socket's SslErrorText.
constexpr TErrorDesc kSslDescs[] = {
    {SslErrHandshake, "TLS handshake failed"},
    {SslErrVerify, "TLS certificate verify failed"},
    {SslErrRejected, "TLS certificate rejected"},
    {SslErrClosedEarly, "Connection closed during the TLS handshake"},
    {SslErrProtocol, "TLS protocol error"},
    {SslErrContext, "TLS context not usable"},
};
static_assert(sizeof kSslDescs / sizeof kSslDescs[0] == SslErrLast - SslErrFirst + 1);

std::string WithCode(std::string text, int code) {
  return text + " (#" + std::to_string(code) + ")";
}

}  // namespace

std::string SocketErrorDesc(int code) {
  for (const TErrorDesc& d : kDescs) {
    if (d.code == code) return d.text;
  }
  if (code >= SslErrFirst && code <= SslErrLast) return kSslDescs[code - SslErrFirst].text;
  return "Not a WinSock error";
}

std::string SocketErrorText(int code) { return WithCode(SocketErrorDesc(code), code); }

std::string SystemErrorText(int code) { return WithCode(SysErrorMessage(code), code); }

}  // namespace nuv
