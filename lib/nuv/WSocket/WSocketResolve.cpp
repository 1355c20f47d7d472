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
