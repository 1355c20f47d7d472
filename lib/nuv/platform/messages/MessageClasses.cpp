// Window classes and registered message names: the two process-wide name tables.
#include <nuv/platform/messages/MessageClasses.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

namespace {

// Keeps window classes and message names under lower-cased keys, each table behind its own mutex,
// and reports failures through SetLastError. RegisterClass stores its own copy of a class;
// MsgClassAddWindow hands out a pointer to it and counts the window, and MsgClassRemoveWindow
// takes that count back. While the count is above zero UnregisterClass refuses, which keeps those
// pointers valid.
std::string Folded(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct TClassTable {
  std::mutex mutex;
  std::map<std::pair<std::string, HINSTANCE>, std::unique_ptr<TMsgClass>> classes;
  ATOM lastAtom = 0;

  static TClassTable& Get() {
    static TClassTable& table = *new TClassTable;  // outlives every thread
    return table;
  }
};

// The error the next RegisterClass call is to fail with; 0 lets it run normally.
std::atomic<DWORD> gFailNextRegisterClass{0};

// Registering with 0 and looking up with the module's own handle must reach the same entry, so
// both go through here.
HINSTANCE OrModule(HINSTANCE instance) { return instance != 0 ? instance : GetModuleHandle(); }

}  // namespace

void TestFailNextRegisterClass(DWORD error) { gFailNextRegisterClass.store(error); }

ATOM RegisterClass(const WNDCLASS* wc) {
  // Reading and clearing in one step makes a single call fail, even when several threads register
  // at once.
  if (const DWORD error = gFailNextRegisterClass.exchange(0)) {
    SetLastError(error);
    return 0;
  }
  if (wc == nullptr || wc->lpszClassName == nullptr || *wc->lpszClassName == '\0' ||
      wc->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  TClassTable& t = TClassTable::Get();
  auto key = std::make_pair(Folded(wc->lpszClassName), OrModule(wc->hInstance));
  std::lock_guard guard(t.mutex);
  if (t.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_unique<TMsgClass>();
  cls->name = wc->lpszClassName;
  cls->instance = key.second;
  cls->wc = *wc;
  cls->wc.hInstance = key.second;
  // The caller's string may be gone after the call, so the record points at its own copy. The
  // record is on the heap and doesn't move when its unique_ptr does.
  cls->wc.lpszClassName = cls->name.c_str();
  // Atoms share the range of registered messages; any non-zero value serves.
  t.lastAtom = t.lastAtom < 0xC000 || t.lastAtom == 0xFFFF ? 0xC000 : t.lastAtom + 1;
  t.classes.emplace(std::move(key), std::move(cls));
  // The first class gets 0xC000, the second 0xC001; after 0xFFFF the count starts over at 0xC000.
  return t.lastAtom;
}

namespace {

using TClassIt = decltype(TClassTable::classes)::iterator;

// Looks the class up with the table locked by the caller; false (error set) when absent.
bool FindClass(TClassTable& t, const char* name, HINSTANCE instance, TClassIt* it) {
  // Checked first because Folded builds a std::string, which must not be given null.
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *it = t.classes.find(std::make_pair(Folded(name), OrModule(instance)));
  if (*it != t.classes.end()) return true;
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return false;
}

}  // namespace

BOOL UnregisterClass(const char* className, HINSTANCE instance) {
  TClassTable& t = TClassTable::Get();
  std::lock_guard guard(t.mutex);
  TClassIt it;
  if (!FindClass(t, className, instance, &it)) return FALSE_;
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE_;
  }
  t.classes.erase(it);
  return TRUE_;
}

BOOL GetClassInfo(HINSTANCE instance, const char* className, WNDCLASS* out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  TClassTable& t = TClassTable::Get();
  std::lock_guard guard(t.mutex);
  TClassIt it;
  if (!FindClass(t, className, instance, &it)) return FALSE_;
  *out = it->second->wc;
  // The stored pointer aims into the table's record and would dangle once the class is
  // unregistered, so the caller gets its own string back.
  out->lpszClassName = className;
  return TRUE_;
}

TMsgClass* MsgClassAddWindow(const char* name, HINSTANCE instance) {
  TClassTable& t = TClassTable::Get();
  std::lock_guard guard(t.mutex);
  TClassIt it;
  if (!FindClass(t, name, instance, &it)) return nullptr;
  // Counted under the same lock as the lookup, so the class can't be erased in between.
  ++it->second->windows;
  return it->second.get();
}

void MsgClassRemoveWindow(TMsgClass* cls) {
  if (cls == nullptr) return;
  std::lock_guard guard(TClassTable::Get().mutex);
  --cls->windows;
}

// ---- registered messages ------------------------------------------------------------

UINT RegisterWindowMessage(const char* name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct TNames {
    std::mutex mutex;
    std::unordered_map<std::string, UINT> numbers;
  };
  static TNames& names = *new TNames;  // used from static initialisers of other units
  std::lock_guard guard(names.mutex);
  std::string key = Folded(name);
  const auto it = names.numbers.find(key);
  if (it != names.numbers.end()) return it->second;
  // Names are never removed, so the table size gives the next free number: with two names stored,
  // the third gets 0xC002.
  const auto next = static_cast<UINT>(0xC000 + names.numbers.size());
  // 16384 names fit, 0xC000 to 0xFFFF. Known names are still found in a full table, as the lookup
  // comes before this.
  if (next > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  names.numbers.emplace(std::move(key), next);
  return next;
}

}  // namespace nuv
