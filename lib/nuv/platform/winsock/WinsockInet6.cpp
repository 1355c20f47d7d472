// Addresses of either family: getaddrinfo and its record chains, getnameinfo, and the
// text conversions of inet_pton and inet_ntop.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>

#include <nuv/platform/winsock/WsLookup.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv {

// Turns a host and service into address entries, lays those out as ADDRINFOA records, and converts
// addresses to and from text. WsResolve does the lookup and reports only through its return value,
// so both getaddrinfo and the lookup workers can use it. Its entries then go through LayOutRecord,
// either into one heap block per record (getaddrinfo) or packed into a caller's buffer
// (WsWriteAddrInfo). Layout takes two passes over the same steps: one without a base to measure,
// one to write. A reader of a packed buffer finds the first record through AddrInfoInBuffer, the
// same alignment step the writer used.
ADDRINFOA* AddrInfoInBuffer(void* buf) { return winsock::WsAlignedIn<ADDRINFOA>(buf); }

namespace winsock {

namespace {

// EAI_SYSTEM leaves the cause in errno, so call this straight after the failing call, before
// anything that may change errno.
int FromAddrInfoError(int eai) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAMILY:
    case EAI_ADDRFAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_NODATA:
      return WSANO_DATA;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    // getnameinfo gives this when the host or service text does not fit its buffer.
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(errno);
    default:
      return WSANO_RECOVERY;
  }
}

// Every family but AF_INET6 gets the IPv4 size, so a caller must have ruled out other families
// first, as getnameinfo does.
int AddrLen(int family) {
  return family == AF_INET6 ? static_cast<int>(sizeof(SOCKADDR_IN6))
                            : static_cast<int>(sizeof(SOCKADDR_IN));
}

bool IsLiteral(int family, const char* text) {
  unsigned char bytes[16];
  return ::inet_pton(family, text, bytes) == 1;
}

// The literal of the other family than the one asked for. A scoped IPv6 literal
// ("fe80::1%lo") holds a colon as every IPv6 literal does, and no host name does.
bool OtherFamilyLiteral(int family, const char* node) {
  // inet_pton rejects a scope suffix, so IsLiteral would miss "fe80::1%lo"; the colon test catches
  // it.
  if (family == AF_INET) return std::strchr(node, ':') != nullptr;
  if (family == AF_INET6) return IsLiteral(AF_INET, node);
  return false;
}

// The port service names, in network order, as getaddrinfo reads it.
int ServicePort(const char* service, const addrinfo& hints, std::uint16_t& port) {
  port = 0;
  if (service == nullptr) return 0;
  addrinfo h{};
  // Only the port is wanted. Other hint flags are dropped because some, such as AI_CANONNAME, are
  // refused without a node; AF_INET makes the sockaddr_in cast below hold.
  h.ai_flags = AI_PASSIVE | (hints.ai_flags & AI_NUMERICSERV);
  h.ai_family = AF_INET;
  h.ai_socktype = hints.ai_socktype;
  h.ai_protocol = hints.ai_protocol;
  addrinfo* r = nullptr;
  const int err = ::getaddrinfo(nullptr, service, &h, &r);
  if (err != 0) return FromAddrInfoError(err);
  port = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_port;
  ::freeaddrinfo(r);
  return 0;
}

// The machine's own name, from its interfaces; false for another name.
bool LocalHost(const char* node, const char* service, const addrinfo& hints,
               std::vector<TWsAddrEntry>& out, std::string& canonical, int& err) {
  std::vector<SOCKADDR_STORAGE> addrs;
  // False leaves err alone and lets WsResolve go on to the system's lookup. True means the
  // question is answered, even when err then holds a failure.
  if (!WsLocalHostAddrs(node, hints.ai_family, canonical, addrs)) return false;
  std::uint16_t port = 0;
  err = ServicePort(service, hints, port);
  if (err != 0) return true;
  // The name is this machine's but has no address of the family asked for.
  if (addrs.empty()) {
    err = WSANO_DATA;
    return true;
  }
  for (SOCKADDR_STORAGE& a : addrs) {
    // sin_port and sin6_port have the same place.
    reinterpret_cast<SOCKADDR_IN&>(a).sin_port = port;
    out.push_back(TWsAddrEntry{a, AddrLen(a.ss_family), hints.ai_socktype, hints.ai_protocol});
  }
  return true;
}

// One record, its address and (on the first record) the canonical name, at l.
ADDRINFOA* LayOutRecord(TLayout& l, const TWsAddrEntry& e, const std::string* canonical) {
  // The order and sizes of these takes must not depend on Writing(), or the measured size would
  // not match what is written.
  ADDRINFOA* ai = l.Take<ADDRINFOA>(1);
  char* addr = e.addr.ss_family == AF_INET6 ? reinterpret_cast<char*>(l.Take<SOCKADDR_IN6>(1))
                                            : reinterpret_cast<char*>(l.Take<SOCKADDR_IN>(1));
  char* canon = canonical != nullptr ? l.Str(*canonical) : nullptr;
  // The measuring pass has no memory behind its pointers. ai_next starts as null, so the last
  // record ends the chain; callers link the others.
  if (l.Writing()) {
    std::memcpy(addr, &e.addr, static_cast<std::size_t>(e.len));
    *ai = ADDRINFOA{0,           e.addr.ss_family, e.socktype, e.protocol,
                    static_cast<std::size_t>(e.len), canon, reinterpret_cast<SOCKADDR*>(addr),
                    nullptr};
  }
  return ai;
}

}  // namespace

int WsResolve(const char* node, const char* service, const ADDRINFOA* hints,
              std::vector<TWsAddrEntry>& out, std::string& canonical) {
  out.clear();
  canonical.clear();
  // Without hints everything stays 0: either family, any socket type.
  addrinfo h{};
  if (hints != nullptr) {
    h.ai_flags = hints->ai_flags;
    h.ai_family = hints->ai_family;
    h.ai_socktype = hints->ai_socktype;
    h.ai_protocol = hints->ai_protocol;
  }
  if (h.ai_family != AF_UNSPEC && h.ai_family != AF_INET && h.ai_family != AF_INET6)
    return WSAEAFNOSUPPORT;
  if (node == nullptr && service == nullptr) return WSAHOST_NOT_FOUND;
  if (node != nullptr) {
    if (OtherFamilyLiteral(h.ai_family, node)) return WSAEAFNOSUPPORT;
    if ((h.ai_flags & AI_NUMERICHOST) == 0) {
      int err = 0;
      // A faked failure comes before the local name, so it also applies to the machine's own name.
      if (WsFakedFailure(node, err)) return err;
      if (LocalHost(node, service, h, out, canonical, err)) return err;
    }
  }
  addrinfo* r = nullptr;
  const int eai = ::getaddrinfo(node, service, &h, &r);
  if (eai != 0) return FromAddrInfoError(eai);
  for (const addrinfo* i = r; i != nullptr; i = i->ai_next) {
    if ((i->ai_family != AF_INET && i->ai_family != AF_INET6) ||
        i->ai_addrlen > sizeof(SOCKADDR_STORAGE))
      continue;
    // Zeroed first, since an IPv4 address fills only 16 bytes of the storage.
    TWsAddrEntry e{};
    std::memcpy(&e.addr, i->ai_addr, i->ai_addrlen);
    e.len = static_cast<int>(i->ai_addrlen);
    e.socktype = i->ai_socktype;
    e.protocol = i->ai_protocol;
    out.push_back(e);
  }
  if (r != nullptr && r->ai_canonname != nullptr) canonical = r->ai_canonname;
  ::freeaddrinfo(r);
  // Entries may all have been skipped above, so a successful system call can still end in
  // WSANO_DATA.
  return out.empty() ? WSANO_DATA : 0;
}

// Returns the bytes needed, whether or not they fit; a result above buflen means nothing was
// written. The records point into buf itself, so its bytes cannot be moved or copied elsewhere and
// still be used.
int WsWriteAddrInfo(const std::vector<TWsAddrEntry>& list, char* buf, int buflen) {
  auto layOut = [&list](char* base) {
    TLayout l(base);
    ADDRINFOA* prev = nullptr;
    for (const TWsAddrEntry& e : list) {
      ADDRINFOA* ai = LayOutRecord(l, e, nullptr);
      if (prev != nullptr) prev->ai_next = ai;
      prev = ai;
    }
    return l.Used();
  };
  char* base = reinterpret_cast<char*>(AddrInfoInBuffer(buf));
  // Alignment padding counts too: 5 bytes of padding and 200 of records need 205, so a buflen of
  // 204 fails and 205 just fits.
  const std::size_t need = static_cast<std::size_t>(base - buf) + layOut(nullptr);
  // The sign is tested first, because a negative length cast to size_t would pass as a huge one.
  if (buflen < 0 || need > static_cast<std::size_t>(buflen)) return static_cast<int>(need);
  layOut(base);
  return static_cast<int>(need);
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints,
                ADDRINFOA** result) {
  auto fail = [](int err) {
    WSASetLastError(err);
    return err;
  };
  if (result == nullptr) return fail(WSAEFAULT);
  *result = nullptr;
  if (!WsStarted()) return fail(WSANOTINITIALISED);
  std::vector<TWsAddrEntry> list;
  std::string canonical;
  const int err = WsResolve(node, service, hints, list, canonical);
  if (err != 0) return fail(err);
  const bool withName = hints != nullptr && (hints->ai_flags & AI_CANONNAME) != 0;
  ADDRINFOA* prev = nullptr;
  for (const TWsAddrEntry& e : list) {
    // prev is null only on the first pass, so only the first record carries the name.
    const std::string* name = withName && prev == nullptr ? &canonical : nullptr;
    TLayout count(nullptr);
    LayOutRecord(count, e, name);
    // Record, address and name share one block, which is why freeaddrinfo frees just one pointer
    // per record.
    char* block = static_cast<char*>(std::malloc(count.Used()));
    if (block == nullptr) {
      // The records linked so far form a complete chain, so they can be freed as one.
      freeaddrinfo(*result);
      *result = nullptr;
      return fail(WSA_NOT_ENOUGH_MEMORY);
    }
    TLayout l(block);
    ADDRINFOA* ai = LayOutRecord(l, e, name);
    ai->ai_flags = hints != nullptr ? hints->ai_flags : 0;
    (prev != nullptr ? prev->ai_next : *result) = ai;
    prev = ai;
  }
  return 0;
}

// Only for chains from getaddrinfo: records written by WsWriteAddrInfo lie in the caller's buffer.
// Null is an empty chain.
void freeaddrinfo(ADDRINFOA* ai) {
  while (ai != nullptr) {
    // Read before the free, since the link lies in the block being freed.
    ADDRINFOA* next = ai->ai_next;
    std::free(ai);
    ai = next;
  }
}

int getnameinfo(const SOCKADDR* sa, int salen, char* host, DWORD hostlen, char* serv,
                DWORD servlen, int flags) {
  auto fail = [](int err) {
    WSASetLastError(err);
    return err;
  };
  if (!WsStarted()) return fail(WSANOTINITIALISED);
  if (sa == nullptr || salen <= 0) return fail(WSAEFAULT);
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return fail(WSAEAFNOSUPPORT);
  if (salen < AddrLen(sa->sa_family)) return fail(WSAEFAULT);
  // A null host or serv is passed with length 0, which tells the system call to leave that part
  // out.
  const int eai = ::getnameinfo(sa, static_cast<socklen_t>(salen), host, host ? hostlen : 0,
                                serv, serv ? servlen : 0, flags);
  return eai == 0 ? 0 : fail(FromAddrInfoError(eai));
}

int inet_pton(int family, const char* text, void* addr) {
  if (family != AF_INET && family != AF_INET6) return WsFail(WSAEAFNOSUPPORT);
  if (text == nullptr || addr == nullptr) return WsFail(WSAEFAULT);
  // Malformed text gives 0 and leaves the last error as it was; only bad arguments set it.
  return ::inet_pton(family, text, addr) == 1 ? 1 : 0;
}

const char* inet_ntop(int family, const void* addr, char* buf, std::size_t len) {
  if (family != AF_INET && family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (addr == nullptr || buf == nullptr || len == 0 ||
      ::inet_ntop(family, addr, buf, static_cast<socklen_t>(len)) == nullptr) {
    WSASetLastError(WSA_INVALID_PARAMETER);
    return nullptr;
  }
  return buf;
}

}  // namespace winsock
}  // namespace nuv
