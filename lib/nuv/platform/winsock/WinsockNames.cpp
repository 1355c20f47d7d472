// The blocking database calls (hosts, services, protocols, the host name) and the
// layout of the entries they return.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>
#include <netdb.h>
#include <unistd.h>

#include <nuv/platform/winsock/WsLookup.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

std::size_t LayOutHost(const TWsHostInfo& info, char* base) {
  TLayout l(base);
  HOSTENT* he = l.Take<HOSTENT>(1);
  char** addrs = l.Take<char*>(info.addrs.size() + 1);
  auto* bytes = l.Take<std::uint32_t>(info.addrs.size());
  char* name = l.Str(info.name);
  char** aliases = l.List(info.aliases);
  if (l.Writing()) {
    for (std::size_t i = 0; i < info.addrs.size(); ++i) {
      bytes[i] = info.addrs[i];
      addrs[i] = reinterpret_cast<char*>(&bytes[i]);
    }
    *he = HOSTENT{name, aliases, AF_INET, 4, addrs};
  }
  return l.Used();
}

// Storage that lives until the calling thread's next call of the same kind, as
// Winsock's per-thread entries do.
template <class Fill>
char* PerThread(std::vector<std::max_align_t>& store, Fill fill) {
  const std::size_t need = fill(nullptr);
  store.resize((need + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1);
  char* base = reinterpret_cast<char*>(store.data());
  fill(base);
  return base;
}

std::vector<std::string> Texts(char** list) {
  std::vector<std::string> out;
  for (; list != nullptr && *list != nullptr; ++list) out.emplace_back(*list);
  return out;
}

template <class T>
T* FailNull(int error) {
  WSASetLastError(error);
  return nullptr;
}

int FromHostError(int herr) {
  switch (herr) {
    case HOST_NOT_FOUND:
      return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return WSATRY_AGAIN;
    case NO_DATA:
      return WSANO_DATA;
    default:
      return WSANO_RECOVERY;
  }
}

struct TFailures {
  std::mutex m;
  std::map<std::string, int> byName;
};

TFailures& Failures() {
  static TFailures* f = new TFailures;
  return *f;
}

}  // namespace

bool WsFakedFailure(const std::string& name, int& error) {
  TFailures& f = Failures();
  std::lock_guard<std::mutex> g(f.m);
  auto it = f.byName.find(name);
  if (it == f.byName.end()) return false;
  error = it->second;
  return true;
}

namespace {

// Runs a glibc *_r call with a growing scratch buffer while it answers ERANGE. The entry
// found points into scratch.
template <class Call>
int WithScratch(std::vector<char>& scratch, Call call) {
  scratch.resize(1024);
  for (;;) {
    const int r = call(scratch.data(), scratch.size());
    if (r != ERANGE || scratch.size() >= (1u << 20)) return r;
    scratch.resize(scratch.size() * 2);
  }
}

int HostResult(int r, const hostent* found, int herr, TWsHostInfo& out) {
  if (found == nullptr)
    return herr == NETDB_INTERNAL && r != 0 ? WsaErrorFromErrno(r) : FromHostError(herr);
  out.name = found->h_name != nullptr ? found->h_name : "";
  out.aliases = Texts(found->h_aliases);
  out.addrs.clear();
  if (found->h_addrtype == AF_INET && found->h_length == 4) {
    for (char** a = found->h_addr_list; *a != nullptr; ++a) {
      std::uint32_t v;
      std::memcpy(&v, *a, 4);
      out.addrs.push_back(v);
    }
  }
  return 0;
}

HOSTENT* HostEntry(int err, const TWsHostInfo& info) {
  if (err != 0) {
    WSASetLastError(err);
    return nullptr;
  }
  thread_local std::vector<std::max_align_t> store;
  return reinterpret_cast<HOSTENT*>(
      PerThread(store, [&](char* base) { return LayOutHost(info, base); }));
}

}  // namespace

bool WsLocalHostAddrs(const char* name, int family, std::string& canonical,
                      std::vector<SOCKADDR_STORAGE>& out) {
  char local[256];
  if (::gethostname(local, sizeof local) != 0) return false;
  local[sizeof local - 1] = '\0';
  if (::strcasecmp(name, local) != 0) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::vector<SOCKADDR_STORAGE> loopback;
  canonical = local;
  out.clear();
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    const int af = i->ifa_addr->sa_family;
    if ((af != AF_INET && af != AF_INET6) || (family != AF_UNSPEC && af != family)) continue;
    SOCKADDR_STORAGE a{};
    std::memcpy(&a, i->ifa_addr, af == AF_INET ? sizeof(SOCKADDR_IN) : sizeof(SOCKADDR_IN6));
    ((i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : out).push_back(a);
  }
  ::freeifaddrs(list);
  out.insert(out.end(), loopback.begin(), loopback.end());
  return true;
}

static bool LocalHostInfo(const char* name, TWsHostInfo& out) {
  std::vector<SOCKADDR_STORAGE> addrs;
  out = TWsHostInfo{};
  if (!WsLocalHostAddrs(name, AF_INET, out.name, addrs)) return false;
  for (const SOCKADDR_STORAGE& a : addrs)
    out.addrs.push_back(reinterpret_cast<const SOCKADDR_IN&>(a).sin_addr.s_addr);
  if (out.addrs.empty()) out.addrs.push_back(htonl(INADDR_LOOPBACK));
  return true;
}

int WsLookupName(const char* name, TWsHostInfo& out) {
  int faked;
  if (WsFakedFailure(name, faked)) return faked;
  // No host name holds a colon: this is an IPv6 literal, which has no IPv4 address.
  if (std::strchr(name, ':') != nullptr) return WSAEAFNOSUPPORT;
  if (LocalHostInfo(name, out)) return 0;
  int result = 0;
  int herr = 0;
  hostent entry{};
  hostent* found = nullptr;
  std::vector<char> scratch;
  result = WithScratch(scratch, [&](char* buf, std::size_t len) {
    return ::gethostbyname2_r(name, AF_INET, &entry, buf, len, &found, &herr);
  });
  return HostResult(result, found, herr, out);
}

int WsLookupAddr(std::uint32_t addr, TWsHostInfo& out) {
  in_addr a{addr};
  int faked;
  if (WsFakedFailure(winsock::inet_ntoa(a), faked)) return faked;
  int herr = 0;
  hostent entry{};
  hostent* found = nullptr;
  std::vector<char> scratch;
  const int result = WithScratch(scratch, [&](char* buf, std::size_t len) {
    return ::gethostbyaddr_r(&a, sizeof a, AF_INET, &entry, buf, len, &found, &herr);
  });
  return HostResult(result, found, herr, out);
}

int WsWriteHostEntry(const TWsHostInfo& info, char* buf, int buflen) {
  char* base = reinterpret_cast<char*>(HostEntryInBuffer(buf));
  const std::size_t need = static_cast<std::size_t>(base - buf) + LayOutHost(info, nullptr);
  if (buflen < 0 || need > static_cast<std::size_t>(buflen)) return static_cast<int>(need);
  LayOutHost(info, base);
  return static_cast<int>(need);
}

void TestSetHostLookupFailure(const char* name, int error) {
  TFailures& f = Failures();
  std::lock_guard<std::mutex> g(f.m);
  if (error == 0) {
    f.byName.erase(name);
  } else {
    f.byName[name] = error;
  }
}

HOSTENT* gethostbyname(const char* name) {
  if (!WsStarted()) return HostEntry(WSANOTINITIALISED, {});
  // No name: the local host, as Winsock does.
  char local[256];
  if (name == nullptr || *name == '\0') {
    if (::gethostname(local, sizeof local) != 0) return HostEntry(WsaErrorFromErrno(errno), {});
    local[sizeof local - 1] = '\0';
    name = local;
  }
  TWsHostInfo info;
  const int err = WsLookupName(name, info);
  return HostEntry(err, info);
}

HOSTENT* gethostbyaddr(const char* addr, int len, int type) {
  if (!WsStarted()) return HostEntry(WSANOTINITIALISED, {});
  if (addr == nullptr) return HostEntry(WSAEFAULT, {});
  if (type != AF_INET) return HostEntry(WSAEAFNOSUPPORT, {});
  if (len < 4) return HostEntry(WSAEFAULT, {});
  std::uint32_t a;
  std::memcpy(&a, addr, 4);
  TWsHostInfo info;
  const int err = WsLookupAddr(a, info);
  return HostEntry(err, info);
}

int gethostname(char* name, int namelen) {
  if (!WsStarted()) return WsFail(WSANOTINITIALISED);
  if (name == nullptr || namelen <= 0) return WsFail(WSAEFAULT);
  if (::gethostname(name, static_cast<size_t>(namelen)) != 0) {
    return WsFail(errno == ENAMETOOLONG ? WSAEFAULT : WsaErrorFromErrno(errno));
  }
  return 0;
}

SERVENT* getservbyname(const char* name, const char* proto) {
  if (!WsStarted()) return FailNull<SERVENT>(WSANOTINITIALISED);
  if (name == nullptr) return FailNull<SERVENT>(WSAEFAULT);
  servent entry{};
  servent* found = nullptr;
  std::vector<char> scratch;
  WithScratch(scratch, [&](char* buf, std::size_t len) {
    return ::getservbyname_r(name, proto, &entry, buf, len, &found);
  });
  if (found == nullptr) return FailNull<SERVENT>(WSANO_DATA);
  thread_local std::vector<std::max_align_t> store;
  return reinterpret_cast<SERVENT*>(PerThread(store, [&](char* base) {
    TLayout l(base);
    SERVENT* se = l.Take<SERVENT>(1);
    char* n = l.Str(found->s_name);
    char* p = l.Str(found->s_proto != nullptr ? found->s_proto : "");
    char** a = l.List(Texts(found->s_aliases));
    // glibc keeps the port, in network order, in the low 16 bits of an int.
    if (l.Writing()) *se = SERVENT{n, a, static_cast<std::int16_t>(found->s_port), p};
    return l.Used();
  }));
}

PROTOENT* getprotobyname(const char* name) {
  if (!WsStarted()) return FailNull<PROTOENT>(WSANOTINITIALISED);
  if (name == nullptr) return FailNull<PROTOENT>(WSAEFAULT);
  protoent entry{};
  protoent* found = nullptr;
  std::vector<char> scratch;
  WithScratch(scratch, [&](char* buf, std::size_t len) {
    return ::getprotobyname_r(name, &entry, buf, len, &found);
  });
  if (found == nullptr) return FailNull<PROTOENT>(WSANO_DATA);
  thread_local std::vector<std::max_align_t> store;
  return reinterpret_cast<PROTOENT*>(PerThread(store, [&](char* base) {
    TLayout l(base);
    PROTOENT* pe = l.Take<PROTOENT>(1);
    char* n = l.Str(found->p_name);
    char** a = l.List(Texts(found->p_aliases));
    if (l.Writing()) *pe = PROTOENT{n, a, static_cast<std::int16_t>(found->p_proto)};
    return l.Used();
  }));
}

}  // namespace nuv::winsock
