/// @file
/// Name, port and protocol resolution of the socket unit, usable without a socket. They
/// block, work on IPv4 only, and raise ESocketException with their own messages; they
/// never consult a socket's OnError.
#pragma once

#include <cstdint>
#include <string>

#include <nuv/platform/rtl/StringList.h>

namespace nuv {

/// Four dot-separated decimal groups of at most 255 each; blanks allowed around, not inside.
bool IsDottedQuad(const std::string& s);
/// IPv4 address in network byte order; "255.255.255.255" gives INADDR_NONE without error.
std::uint32_t ResolveHost(const std::string& host);
/// Port in host byte order: the leading digits' value (no range check; callers keep the
/// low 16 bits), or the services database's entry for a name.
int ResolvePort(const std::string& port, const std::string& proto);
/// Protocol number: leading digits, "tcp", "udp", "raw" (any case, blanks trimmed), or the
/// protocols database's entry.
int ResolveProto(const std::string& proto);
std::string LocalHostName();
/// The local host's addresses as dotted text, in one list shared by the process: a later
/// call refills it (no lock), and the caller must not free it.
TStrings* LocalIPList();

}  // namespace nuv
