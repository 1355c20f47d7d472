/// @file
/// Winsock error descriptions, the two text forms with the code, and the socket exception.
#pragma once

#include <string>

#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

/// The exception of socket-level failures; it carries only its message.
NUV_DECLARE_EXCEPTION(ESocketException, Exception);

/// The description of a Winsock error code, or of a TLS one (SslErrFirst .. SslErrLast);
/// "Not a WinSock error" for any code without one.
std::string SocketErrorDesc(int code);
/// SocketErrorDesc(code) + " (#" + code + ")", e.g. "Connection refused (#10061)".
std::string SocketErrorText(int code);
/// The operating system's message for code + " (#" + code + ")".
std::string SystemErrorText(int code);

}  // namespace nuv
