/// @file
/// Name, port and protocol resolution of the socket unit, usable without a socket. They
/// block and raise ESocketException with their own messages; they never consult a
/// socket's OnError. ResolveHost is IPv4 only; ResolveHostAddrs and the text helpers below
/// it serve both families.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nuv/platform/rtl/StringList.h>
#include <nuv/platform/winsock/Winsock.h>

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

/// True for a text with a colon, which no host name holds: an IPv6 literal, or nothing.
bool HasIPv6Form(const std::string& s);
/// host without one pair of enclosing brackets ("[::1]" gives "::1").
std::string Unbracketed(const std::string& host);
/// The addresses of host (a name or a literal, brackets allowed) of family: AF_INET,
/// AF_INET6, or AF_UNSPEC for both, in the resolver's order. Raises as ResolveHost does:
/// "Winsock Resolve Host: '' Invalid Hostname.", or "Winsock Resolve Host: Cannot convert
/// host address 'HOST' - " and the error's text (10047 for a literal of the other family).
std::vector<SOCKADDR_STORAGE> ResolveHostAddrs(const std::string& host, int family);
/// A literal of family (AF_INET, AF_INET6, AF_UNSPEC for either; brackets and an IPv6
/// scope allowed) into out, asking no resolver; false for any other text.
bool ParseAddressLiteral(const std::string& text, int family, SOCKADDR_STORAGE& out);
/// The IPv4 address of an IPv4-mapped IPv6 record (0:0:0:0:0:ffff:a.b.c.d); false for any other.
bool MappedIPv4(const SOCKADDR_STORAGE& a, IN_ADDR& v4);
/// The address of a record as text: dotted for IPv4 and for an IPv4-mapped IPv6 address,
/// otherwise IPv6 text without brackets, a scope after '%' by its interface's name; empty
/// for another family.
std::string SockAddrText(const SOCKADDR_STORAGE& a);
std::string SockAddrText(const SOCKADDR_IN6& a);
/// The local host's addresses as dotted text, in one list shared by the process: a later
/// call refills it (no lock), and the caller must not free it.
TStrings* LocalIPList();

}  // namespace nuv
