// The unit's resolution functions: texts of users to what the binding needs.
#include <nuv/WSocket/WSocketResolve.h>

#include <cctype>
#include <cstring>

#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/platform/rtl/StrUtils.h>

namespace nuv {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the leading decimal digits, as the callers' conversion does it: no range
// check (the callers keep what they need of it).
int LeadingDigitsValue(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  std::uint32_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) v = v * 10u + static_cast<std::uint32_t>(s[i] - '0');
  return static_cast<int>(v);
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool IsDottedQuad(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  if (i < n && s[i] == '.') return false;
  int dots = 0;
  int value = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '.') {
      ++dots;
      if (dots > 3 || value > 255) return false;
      value = 0;
      if (i + 1 >= n || !IsDigit(s[i + 1])) return false;
    } else if (IsDigit(c)) {
      value = value * 10 + (c - '0');
      if (value > 0xFFFF) value = 0xFFFF;  // already too big; keeps the sum from overflowing
    } else {
      while (i < n && s[i] == ' ') ++i;
      if (i < n) return false;
      break;
    }
  }
  return dots == 3 && value <= 255;
}

std::uint32_t ResolveHost(const std::string& host) {
  if (host.empty()) throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid Hostname.");
  if (IsDottedQuad(host)) {
    const std::uint32_t a = WSocket_inet_addr(host);
    if (a != INADDR_NONE) return a;
    if (host == "255.255.255.255") return INADDR_NONE;
    throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid IP address.");
  }
  const HOSTENT* entry = WSocket_gethostbyname(host.c_str());
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
    throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + host + "' - " +
                           SocketErrorText(WSocket_WSAGetLastError()));
  std::uint32_t a = 0;
  std::memcpy(&a, entry->h_addr_list[0], sizeof(a));
  return a;
}

int ResolvePort(const std::string& port, const std::string& proto) {
  if (port.empty()) throw ESocketException("Winsock Resolve Port: Invalid Port.");
  if (proto.empty()) throw ESocketException("Winsock Resolve Port: Invalid Proto.");
  if (IsDigit(port[0])) return LeadingDigitsValue(port);
  const SERVENT* entry = WSocket_getservbyname(port.c_str(), proto.c_str());
  if (entry == nullptr)
    throw ESocketException("Winsock Resolve Port: Cannot convert port '" + port + "' - " +
                           SocketErrorText(WSocket_WSAGetLastError()));
  return WSocket_ntohs(static_cast<WORD>(entry->s_port));
}

int ResolveProto(const std::string& proto) {
  if (proto.empty()) throw ESocketException("Winsock Resolve Proto: Invalid Protocol.");
  if (IsDigit(proto[0])) return LeadingDigitsValue(proto);
  const std::string name = LowerCase(Trim(proto));
  if (name == "tcp") return IPPROTO_TCP;
  if (name == "udp") return IPPROTO_UDP;
  if (name == "raw") return IPPROTO_RAW;
  const PROTOENT* entry = WSocket_getprotobyname(name);
  if (entry == nullptr)
    throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + name + "' - " +
                           SocketErrorText(WSocket_WSAGetLastError()));
  return entry->p_proto;
}

std::string LocalHostName() {
  std::string name;
  if (WSocket_Guarded_gethostname(name) != 0) throw ESocketException("Winsock Get Host Name failed");
  return name;
}

TStrings* LocalIPList() {
  static TStringList list;  // the unit's list, alive for the whole process
  list.Clear();
  const std::string name = LocalHostName();
  if (name.empty() || name.size() > 256)
    throw ESocketException("Winsock Get Host Name: Invalid Hostname.");
  char buf[257] = {};
  std::memcpy(buf, name.data(), name.size());
  const HOSTENT* entry = WSocket_Guarded_gethostbyname(buf);
  if (entry != nullptr && entry->h_addr_list != nullptr) {
    for (char** p = entry->h_addr_list; *p != nullptr; ++p) {
      IN_ADDR a{};
      std::memcpy(&a, *p, sizeof(a));
      list.Add(WSocket_Guarded_inet_ntoa(a));
    }
  }
  return &list;
}

}  // namespace nuv

namespace nuv {

bool HasIPv6Form(const std::string& s) { return s.find(':') != std::string::npos; }

std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

namespace {

// getaddrinfo of host for family into out, 0 or the Winsock error.
int AddressesOf(const std::string& host, int family, int flags,
                std::vector<SOCKADDR_STORAGE>& out) {
  const ADDRINFOA hints{flags, family, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
  ADDRINFOA* list = nullptr;
  const int err = WSocket_getaddrinfo(Unbracketed(host).c_str(), nullptr, &hints, &list);
  if (err != 0) return err;
  for (const ADDRINFOA* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_addrlen > sizeof(SOCKADDR_STORAGE)) continue;
    SOCKADDR_STORAGE a{};
    std::memcpy(&a, i->ai_addr, i->ai_addrlen);
    out.push_back(a);
  }
  WSocket_freeaddrinfo(list);
  return out.empty() ? WSANO_DATA : 0;
}

}  // namespace

std::vector<SOCKADDR_STORAGE> ResolveHostAddrs(const std::string& host, int family) {
  if (host.empty())
    throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid Hostname.");
  std::vector<SOCKADDR_STORAGE> out;
  const int err = AddressesOf(host, family, 0, out);
  if (err != 0)
    throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + host + "' - " +
                           SocketErrorText(err));
  return out;
}

bool ParseAddressLiteral(const std::string& text, int family, SOCKADDR_STORAGE& out) {
  std::vector<SOCKADDR_STORAGE> list;
  if (text.empty() || AddressesOf(text, family, AI_NUMERICHOST, list) != 0) return false;
  out = list.front();
  return true;
}

std::string SockAddrText(const SOCKADDR_IN6& a) {
  SOCKADDR_STORAGE s{};
  std::memcpy(&s, &a, sizeof(a));
  return SockAddrText(s);
}

bool MappedIPv4(const SOCKADDR_STORAGE& a, IN_ADDR& v4) {
  if (a.ss_family != AF_INET6) return false;
  const auto& a6 = reinterpret_cast<const SOCKADDR_IN6&>(a);
  if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return false;
  std::memcpy(&v4, a6.sin6_addr.s6_addr + 12, sizeof(v4));
  return true;
}

std::string SockAddrText(const SOCKADDR_STORAGE& a) {
  if (a.ss_family == AF_INET) {
    const char* text = WSocket_inet_ntoa(reinterpret_cast<const SOCKADDR_IN&>(a).sin_addr);
    return text ? std::string(text) : std::string();
  }
  if (a.ss_family != AF_INET6) return std::string();
  IN_ADDR v4{};
  if (MappedIPv4(a, v4)) {
    const char* text = WSocket_inet_ntoa(v4);
    return text ? std::string(text) : std::string();
  }
  char host[NI_MAXHOST] = {};
  if (WSocket_getnameinfo(reinterpret_cast<const SOCKADDR*>(&a), sizeof(SOCKADDR_IN6), host,
                          sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
    return std::string();
  return host;
}

}  // namespace nuv
