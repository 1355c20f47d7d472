// Host lookups behind the Winsock stand-in (private to this folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <nuv/platform/winsock/Winsock.h>

namespace nuv::winsock {

// The first address of buf aligned for T: where a lookup writes its first record.
template <class T>
T* WsAlignedIn(void* buf) {
  auto p = reinterpret_cast<std::uintptr_t>(buf);
  p = (p + alignof(T) - 1) & ~(std::uintptr_t{alignof(T)} - 1);
  return reinterpret_cast<T*>(p);
}

// Bump allocation inside one buffer. A pass with no base only counts the bytes; the
// writing pass then gets the same offsets.
class TLayout {
 public:
  explicit TLayout(char* base) : base_(base) {}
  bool Writing() const { return base_ != nullptr; }
  std::size_t Used() const { return used_; }

  template <class T>
  T* Take(std::size_t n) {
    used_ = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
    T* first = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      T* p = Writing() ? new (base_ + used_) T() : nullptr;
      if (i == 0) first = p;
      used_ += sizeof(T);
    }
    return first;
  }

  char* Str(const std::string& s) {
    char* p = Writing() ? base_ + used_ : nullptr;
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    used_ += s.size() + 1;
    return p;
  }

  // A null-terminated list of texts.
  char** List(const std::vector<std::string>& items) {
    char** list = Take<char*>(items.size() + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      char* s = Str(items[i]);
      if (Writing()) list[i] = s;
    }
    return list;
  }

 private:
  char* base_;
  std::size_t used_ = 0;
};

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

// One address of a getaddrinfo result (WinsockInet6.cpp).
struct TWsAddrEntry {
  SOCKADDR_STORAGE addr;
  int len;
  int socktype;
  int protocol;
};

// getaddrinfo's work for the blocking and the asynchronous call: 0 with the addresses in
// the resolver's order (and the canonical name when asked for), or a Winsock error code.
int WsResolve(const char* node, const char* service, const ADDRINFOA* hints,
              std::vector<TWsAddrEntry>& out, std::string& canonical);
// Writes the records of list as a chain at AddrInfoInBuffer(buf), as WsWriteHostEntry does.
int WsWriteAddrInfo(const std::vector<TWsAddrEntry>& list, char* buf, int buflen);

// Whether TestSetHostLookupFailure named this name, with the error it gave.
bool WsFakedFailure(const std::string& name, int& error);
// For the machine's own name (any case): the addresses of its interfaces that are up, of
// family (AF_INET, AF_INET6 or AF_UNSPEC), loopback ones last, and the name as the
// machine spells it. False for another name. Winsock answers its own name so, and a host
// name missing from /etc/hosts must not go to the resolver.
bool WsLocalHostAddrs(const char* name, int family, std::string& canonical,
                      std::vector<SOCKADDR_STORAGE>& out);

// Drops every lookup not yet delivered and joins the worker threads.
void WsStopLookups();

}  // namespace nuv::winsock
