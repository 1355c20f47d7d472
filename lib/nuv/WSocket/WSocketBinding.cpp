#include <nuv/WSocket/WSocketBinding.h>

#include <cstring>
#include <type_traits>

#include <nuv/platform/rtl/SysUtils.h>
#include <nuv/platform/winsock/WinsockModules.h>

namespace nuv {

namespace {

constexpr const char* kWsock32 = "wsock32.dll";
constexpr const char* kWs2_32 = "ws2_32.dll";

HMODULE DefaultLoad(const char* name) { return winsock::LoadModule(name); }
TWinsockProc DefaultGetProc(HMODULE m, const char* name) {
  return winsock::GetModuleExport(m, name);
}
BOOL DefaultFree(HMODULE m) { return winsock::FreeModule(m); }

constexpr TWinsockLoader kDefaultLoader{&DefaultLoad, &DefaultGetProc, &DefaultFree};

// Process-wide binding state, guarded by WinsockLock.
struct TBinding {
  TRTLCriticalSection lock;
  TWinsockLoader loader = kDefaultLoader;
  HMODULE wsock32 = 0;
  HMODULE ws2_32 = 0;
  BYTE verLow = 1;
  BYTE verHigh = 1;
  WSADATA data{};
  int useCount = 0;
};

// Never destroyed: socket objects may outlive the unit's finalisation.
TBinding& Binding() {
  static TBinding* b = new TBinding;
  return *b;
}

using TLock = std::lock_guard<TRecursiveLock>;

std::string LastErrorText() { return SystemErrorText(static_cast<int>(GetLastError())); }

[[noreturn]] void NotFound(const std::string& name, const char* library) {
  throw ESocketException("Procedure " + name + " not found in " + library + " - " +
                         LastErrorText());
}

template <class Fn>
Fn Entry(std::atomic<Fn>& entry, const char* name, int library) {
  Fn fn = entry.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(library == 2 ? LoadWinsock2(name) : LoadWinsock(name));
    entry.store(fn, std::memory_order_release);
  }
  return fn;
}

// WSAStartup and WSACleanup are called by the binding itself; a test's function in the
// table takes the place of the library's.
template <class Fn>
Fn OwnEntry(std::atomic<Fn>& entry, HMODULE module, const char* name) {
  Fn fn = entry.load(std::memory_order_acquire);
  if (fn == nullptr && module != 0) {
    fn = reinterpret_cast<Fn>(Binding().loader.GetProc(module, name));
    entry.store(fn, std::memory_order_release);
  }
  return fn;
}

void ClearEntries() {
  TWinsockEntryPoints& e = WinsockEntryPoints();
#define NUV_WINSOCK_CLEAR(name, lib, result, params, args) \
  e.name.store(nullptr, std::memory_order_release);
  NUV_WINSOCK_FUNCTIONS(NUV_WINSOCK_CLEAR)
  NUV_WINSOCK_STRING_FUNCTIONS(NUV_WINSOCK_CLEAR)
#undef NUV_WINSOCK_CLEAR
}

// Holds one use for the length of a guarded call; never unloads.
class TGuardedUse {
 public:
  TGuardedUse() {
    TLock g(WinsockLock().mutex);
    ++Binding().useCount;
  }
  ~TGuardedUse() {
    TLock g(WinsockLock().mutex);
    --Binding().useCount;
  }
  TGuardedUse(const TGuardedUse&) = delete;
  TGuardedUse& operator=(const TGuardedUse&) = delete;
};

// Finalisation of the unit: unload unless socket objects are still alive.
struct TFinalizer {
  ~TFinalizer() {
    TLock g(WinsockLock().mutex);
    if (Binding().useCount <= 0) UnloadWinsock();
  }
} gFinalizer;

}  // namespace

namespace {

// Constant-initialised, with nothing to destroy (socket objects may outlive the unit's
// finalisation): every call reads its entry, and a guarded static would add a load of its
// guard, often a cache miss after the work between two calls.
constinit TWinsockEntryPoints gEntryPoints;
static_assert(std::is_trivially_destructible_v<TWinsockEntryPoints>);

}  // namespace

TWinsockEntryPoints& WinsockEntryPoints() { return gEntryPoints; }

TRTLCriticalSection& WinsockLock() { return Binding().lock; }

void SetWinsockLoader(const TWinsockLoader* loader) {
  TLock g(WinsockLock().mutex);
  Binding().loader = loader != nullptr ? *loader : kDefaultLoader;
}

TWinsockProc LoadWinsock(const std::string& name) {
  TLock g(WinsockLock().mutex);
  TBinding& b = Binding();
  if (b.wsock32 == 0) {
    const HMODULE m = b.loader.Load(kWsock32);
    if (m == 0)
      throw ESocketException(std::string("Unable to load ") + kWsock32 + " - " + LastErrorText());
    b.wsock32 = m;
    auto startup = OwnEntry(WinsockEntryPoints().WSAStartup, m, "WSAStartup");
    if (startup == nullptr) NotFound("WSAStartup", kWsock32);
    const int err = startup(MakeWord(b.verLow, b.verHigh), &b.data);
    // The library stays loaded: later calls bind and report their own errors.
    if (err != 0) {
      throw ESocketException(std::string("Winsock startup error ") + kWsock32 + " - " +
                             SystemErrorText(err));
    }
  }
  if (name.empty()) return nullptr;
  TWinsockProc p = b.loader.GetProc(b.wsock32, name.c_str());
  if (p == nullptr) NotFound(name, kWsock32);
  return p;
}

TWinsockProc LoadWinsock2(const std::string& name) {
  TLock g(WinsockLock().mutex);
  TBinding& b = Binding();
  if (b.ws2_32 == 0) {
    if (b.wsock32 == 0) LoadWinsock("");
    const HMODULE m = b.loader.Load(kWs2_32);
    if (m == 0)
      throw ESocketException(std::string("Unable to load ") + kWs2_32 + " - " + LastErrorText());
    b.ws2_32 = m;
  }
  if (name.empty()) return nullptr;
  TWinsockProc p = b.loader.GetProc(b.ws2_32, name.c_str());
  if (p == nullptr) NotFound(name, kWs2_32);
  return p;
}

void UnloadWinsock() {
  TLock g(WinsockLock().mutex);
  TBinding& b = Binding();
  if (b.wsock32 == 0 || b.useCount != 0) return;
  auto cleanup = OwnEntry(WinsockEntryPoints().WSACleanup, b.wsock32, "WSACleanup");
  if (cleanup != nullptr) cleanup();
  if (b.ws2_32 != 0) {
    b.loader.Free(b.ws2_32);
    b.ws2_32 = 0;
    WinsockEntryPoints().WSAIoctl.store(nullptr, std::memory_order_release);
  }
  b.loader.Free(b.wsock32);
  b.wsock32 = 0;
  ClearEntries();
}

bool WinsockLoaded() {
  TLock g(WinsockLock().mutex);
  return Binding().wsock32 != 0;
}

bool Winsock2Loaded() {
  TLock g(WinsockLock().mutex);
  return Binding().ws2_32 != 0;
}

int WinsockUseCount() {
  TLock g(WinsockLock().mutex);
  return Binding().useCount;
}

void WinsockAddUser() {
  TLock g(WinsockLock().mutex);
  ++Binding().useCount;
}

void WinsockReleaseUser() {
  TLock g(WinsockLock().mutex);
  if (--Binding().useCount < 1) UnloadWinsock();
}

BYTE WinsockReqVerLow() {
  TLock g(WinsockLock().mutex);
  return Binding().verLow;
}

BYTE WinsockReqVerHigh() {
  TLock g(WinsockLock().mutex);
  return Binding().verHigh;
}

void SetWinsockReqVerLow(BYTE v) {
  TLock g(WinsockLock().mutex);
  Binding().verLow = v;
}

void SetWinsockReqVerHigh(BYTE v) {
  TLock g(WinsockLock().mutex);
  Binding().verHigh = v;
}

#define NUV_WINSOCK_WRAPPER(name, lib, result, params, args) \
  result WSocket_##name params { return Entry(WinsockEntryPoints().name, #name, lib) args; }
NUV_WINSOCK_FUNCTIONS(NUV_WINSOCK_WRAPPER)
#undef NUV_WINSOCK_WRAPPER

PROTOENT* WSocket_getprotobyname(const std::string& name) {
  return Entry(WinsockEntryPoints().getprotobyname, "getprotobyname", 1)(name.c_str());
}

std::uint32_t WSocket_inet_addr(const std::string& cp) {
  return Entry(WinsockEntryPoints().inet_addr, "inet_addr", 1)(cp.c_str());
}

HOSTENT* WSocket_Guarded_gethostbyname(const char* name) {
  TGuardedUse use;
  return WSocket_gethostbyname(name);
}

int WSocket_Guarded_gethostname(std::string& name) {
  TGuardedUse use;
  char buf[256] = {};
  const int r = WSocket_gethostname(buf, sizeof buf);
  name = r < 0 ? std::string() : std::string(buf, ::strnlen(buf, sizeof buf));
  return r;
}

int WSocket_Guarded_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  TGuardedUse use;
  return WSocket_setsockopt(s, level, optname, optval, optlen);
}

int WSocket_Guarded_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  TGuardedUse use;
  return WSocket_getsockopt(s, level, optname, optval, optlen);
}

int WSocket_Guarded_WSAIoctl(SOCKET s, DWORD code, void* inBuf, DWORD inLen, void* outBuf,
                             DWORD outLen, DWORD* bytesReturned, void* overlapped,
                             void* completion) {
  TGuardedUse use;
  return WSocket_WSAIoctl(s, code, inBuf, inLen, outBuf, outLen, bytesReturned, overlapped,
                          completion);
}

std::string WSocket_Guarded_inet_ntoa(IN_ADDR in) {
  TGuardedUse use;
  const char* text = WSocket_inet_ntoa(in);
  return text != nullptr ? std::string(text) : std::string();
}

int WSocket_Guarded_closesocket(SOCKET s) {
  TGuardedUse use;
  return WSocket_closesocket(s);
}

}  // namespace nuv
