// Host lookups behind the Winsock stand-in (private to this folder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nuv/platform/winsock/Winsock.h>

namespace nuv::winsock {

struct TWsHostInfo {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::uint32_t> addrs;  // IPv4, network order
};

// Blocking lookups from the system's host database; 0 or a Winsock error code.
int WsLookupName(const char* name, TWsHostInfo& out);
int WsLookupAddr(std::uint32_t addr, TWsHostInfo& out);

// Writes info as a HOSTENT at HostEntryInBuffer(buf), its lists and texts after it, all
// inside buf. Returns the bytes used counted from buf; a result above buflen means it did
// not fit and nothing was written.
int WsWriteHostEntry(const TWsHostInfo& info, char* buf, int buflen);

// Drops every lookup not yet delivered and joins the worker threads.
void WsStopLookups();

}  // namespace nuv::winsock
