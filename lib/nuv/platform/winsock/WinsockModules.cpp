#include <nuv/platform/winsock/WinsockModules.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <strings.h>

#include <nuv/platform/rtl/SysUtils.h>
#include <nuv/platform/winsock/Winsock.h>

namespace nuv::winsock {

namespace {

template <class F>
FARPROC Proc(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

struct TExport {
  const char* name;
  FARPROC proc;
  bool ws2Only;
};

const TExport kExports[] = {
    {"WSAStartup", Proc(&WSAStartup), false},
    {"WSACleanup", Proc(&WSACleanup), false},
    {"WSASetLastError", Proc(&WSASetLastError), false},
    {"WSAGetLastError", Proc(&WSAGetLastError), false},
    {"WSACancelAsyncRequest", Proc(&WSACancelAsyncRequest), false},
    {"WSAAsyncGetHostByName", Proc(&WSAAsyncGetHostByName), false},
    {"WSAAsyncGetHostByAddr", Proc(&WSAAsyncGetHostByAddr), false},
    {"WSAAsyncSelect", Proc(&WSAAsyncSelect), false},
    {"getservbyname", Proc(&getservbyname), false},
    {"getprotobyname", Proc(&getprotobyname), false},
    {"gethostbyname", Proc(&gethostbyname), false},
    {"gethostbyaddr", Proc(&gethostbyaddr), false},
    {"gethostname", Proc(&gethostname), false},
    {"socket", Proc(&socket), false},
    {"shutdown", Proc(&shutdown), false},
    {"setsockopt", Proc(&setsockopt), false},
    {"getsockopt", Proc(&getsockopt), false},
    {"send", Proc(&send), false},
    {"sendto", Proc(&sendto), false},
    {"recv", Proc(&recv), false},
    {"recvfrom", Proc(&recvfrom), false},
    {"ntohs", Proc(&ntohs), false},
    {"htons", Proc(&htons), false},
    {"listen", Proc(&listen), false},
    {"ioctlsocket", Proc(&ioctlsocket), false},
    {"inet_ntoa", Proc(&inet_ntoa), false},
    {"inet_addr", Proc(&inet_addr), false},
    {"getsockname", Proc(&getsockname), false},
    {"getpeername", Proc(&getpeername), false},
    {"connect", Proc(&connect), false},
    {"closesocket", Proc(&closesocket), false},
    {"bind", Proc(&bind), false},
    {"accept", Proc(&accept), false},
    {"WSAIoctl", Proc(&WSAIoctl), true},
    {"WSASend", Proc(&WSASend), true},
    {"getaddrinfo", Proc(&getaddrinfo), true},
    {"freeaddrinfo", Proc(&freeaddrinfo), true},
    {"getnameinfo", Proc(&getnameinfo), true},
    {"inet_pton", Proc(&inet_pton), true},
    {"inet_ntop", Proc(&inet_ntop), true},
    {"WSAAsyncGetAddrInfo", Proc(&WSAAsyncGetAddrInfo), true},
};

struct TModule {
  const char* name;
  HMODULE handle;
  bool ws2;
  int loads;
};

struct TModules {
  std::mutex m;
  TModule list[2] = {{"wsock32.dll", 0x57530001, false, 0}, {"ws2_32.dll", 0x57530002, true, 0}};

  TModule* Find(HMODULE h) {
    for (TModule& mod : list) {
      if (mod.handle == h && mod.loads > 0) return &mod;
    }
    return nullptr;
  }
};

TModules& Modules() {
  static TModules* m = new TModules;
  return *m;
}

}  // namespace

HMODULE LoadModule(const char* name) {
  TModules& ms = Modules();
  std::lock_guard<std::mutex> g(ms.m);
  for (TModule& mod : ms.list) {
    if (name != nullptr && ::strcasecmp(name, mod.name) == 0) {
      ++mod.loads;
      return mod.handle;
    }
  }
  SetLastError(ENOENT);
  return 0;
}

FARPROC GetModuleExport(HMODULE module, const char* name) {
  TModules& ms = Modules();
  std::lock_guard<std::mutex> g(ms.m);
  const TModule* mod = ms.Find(module);
  if (mod == nullptr) {
    SetLastError(EINVAL);
    return nullptr;
  }
  for (const TExport& e : kExports) {
    if (name != nullptr && std::strcmp(name, e.name) == 0 && (mod->ws2 || !e.ws2Only))
      return e.proc;
  }
  SetLastError(ENOSYS);
  return nullptr;
}

BOOL FreeModule(HMODULE module) {
  TModules& ms = Modules();
  std::lock_guard<std::mutex> g(ms.m);
  TModule* mod = ms.Find(module);
  if (mod == nullptr) {
    SetLastError(EINVAL);
    return FALSE_;
  }
  --mod->loads;
  return TRUE_;
}

}  // namespace nuv::winsock
