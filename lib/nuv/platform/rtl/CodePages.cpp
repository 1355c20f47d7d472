#include <nuv/platform/rtl/CodePages.h>

#include <atomic>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <wctype.h>

#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

namespace {

struct CodePageEntry {
  UINT cp;
  const char* iconvName;
  BYTE maxCharSize;
  BYTE lead[4];  // up to two lead-byte ranges; iconv does not tell them
};

constexpr CodePageEntry kCodePages[] = {
    {437, "CP437", 1, {}},          {737, "CP737", 1, {}},
    {775, "CP775", 1, {}},          {850, "CP850", 1, {}},
    {852, "CP852", 1, {}},          {855, "CP855", 1, {}},
    {857, "CP857", 1, {}},          {860, "CP860", 1, {}},
    {861, "CP861", 1, {}},          {862, "CP862", 1, {}},
    {863, "CP863", 1, {}},          {864, "CP864", 1, {}},
    {865, "CP865", 1, {}},          {866, "CP866", 1, {}},
    {869, "CP869", 1, {}},          {874, "CP874", 1, {}},
    {932, "CP932", 2, {0x81, 0x9F, 0xE0, 0xFC}},
    {936, "CP936", 2, {0x81, 0xFE}},
    {949, "CP949", 2, {0x81, 0xFE}},
    {950, "CP950", 2, {0x81, 0xFE}},
    {1200, "UTF-16LE", 2, {}},      {1201, "UTF-16BE", 2, {}},
    {1250, "CP1250", 1, {}},        {1251, "CP1251", 1, {}},
    {1252, "CP1252", 1, {}},        {1253, "CP1253", 1, {}},
    {1254, "CP1254", 1, {}},        {1255, "CP1255", 1, {}},
    {1256, "CP1256", 1, {}},        {1257, "CP1257", 1, {}},
    {1258, "CP1258", 1, {}},        {10000, "MACINTOSH", 1, {}},
    {20127, "ASCII", 1, {}},        {20866, "KOI8-R", 1, {}},
    {21866, "KOI8-U", 1, {}},       {28591, "ISO-8859-1", 1, {}},
    {28592, "ISO-8859-2", 1, {}},   {28593, "ISO-8859-3", 1, {}},
    {28594, "ISO-8859-4", 1, {}},   {28595, "ISO-8859-5", 1, {}},
    {28596, "ISO-8859-6", 1, {}},   {28597, "ISO-8859-7", 1, {}},
    {28598, "ISO-8859-8", 1, {}},   {28599, "ISO-8859-9", 1, {}},
    {28603, "ISO-8859-13", 1, {}},  {28605, "ISO-8859-15", 1, {}},
    {65000, "UTF-7", 5, {}},        {65001, "UTF-8", 4, {}},
};

// char16_t text is handed to iconv in the machine's byte order.
constexpr const char* kWideName =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

std::atomic<UINT> g_acp{1252};

const CodePageEntry* FindEntry(UINT cp) {
  if (cp == CP_ACP) cp = g_acp.load();
  for (const auto& e : kCodePages)
    if (e.cp == cp) return &e;
  return nullptr;
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Converters are opened once per thread and code page: iconv_open costs far more than
// a short conversion, and a descriptor must not be shared between threads.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& [cp, cd] : toWide_)
      if (cd != kNoConverter) iconv_close(cd);
    for (auto& [cp, cd] : fromWide_)
      if (cd != kNoConverter) iconv_close(cd);
  }
  iconv_t ToWide(const CodePageEntry& e) { return Get(toWide_, e, kWideName, e.iconvName); }
  iconv_t FromWide(const CodePageEntry& e) { return Get(fromWide_, e, e.iconvName, kWideName); }

 private:
  static iconv_t Get(std::unordered_map<UINT, iconv_t>& map, const CodePageEntry& e,
                     const char* to, const char* from) {
    auto it = map.find(e.cp);
    if (it == map.end()) it = map.emplace(e.cp, iconv_open(to, from)).first;
    return it->second;
  }
  std::unordered_map<UINT, iconv_t> toWide_;
  std::unordered_map<UINT, iconv_t> fromWide_;
};

ConverterCache& Cache() {
  thread_local ConverterCache cache;
  return cache;
}

iconv_t ToWideConverter(UINT cp) {
  const CodePageEntry* e = FindEntry(cp);
  return e ? Cache().ToWide(*e) : kNoConverter;
}

iconv_t FromWideConverter(UINT cp) {
  const CodePageEntry* e = FindEntry(cp);
  return e ? Cache().FromWide(*e) : kNoConverter;
}

// Output of one conversion: into a caller buffer of cap bytes, or (out null) only
// counted through a scratch buffer on the stack.
class Sink {
 public:
  Sink(char* out, std::size_t cap) : out_(out), cap_(cap) {}
  bool Counting() const { return out_ == nullptr; }
  char* Next() { return Counting() ? scratch_ : out_ + produced_; }
  std::size_t Room() const { return Counting() ? sizeof scratch_ : cap_ - produced_; }
  void Advance(std::size_t n) { produced_ += n; }
  std::size_t Produced() const { return produced_; }

 private:
  char* out_;
  std::size_t cap_;
  std::size_t produced_ = 0;
  char scratch_[4096];
};

enum class RunResult { ok, tooSmall, failed };

// One iconv step into the sink; E2BIG while counting only means the scratch is full.
std::size_t Step(iconv_t cd, char** in, std::size_t* inLeft, Sink& sink, int& err) {
  char* o = sink.Next();
  std::size_t room = sink.Room();
  const std::size_t r = iconv(cd, in, inLeft, &o, &room);
  err = errno;
  sink.Advance(sink.Room() - room);
  return r;
}

// Converts src through cd. An input unit that cannot be converted is replaced through
// replace(sink) and skipped: skipUnit(in, left) says how many input bytes make it.
template <typename SkipUnit, typename Replace>
RunResult Run(iconv_t cd, const char* src, std::size_t srcLen, Sink& sink, SkipUnit skipUnit,
              Replace replace) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(src);
  std::size_t inLeft = srcLen;
  while (inLeft > 0) {
    int err = 0;
    if (Step(cd, &in, &inLeft, sink, err) != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) {
      if (!sink.Counting()) return RunResult::tooSmall;
      continue;
    }
    if (err != EILSEQ && err != EINVAL) return RunResult::failed;
    if (const RunResult r = replace(sink); r != RunResult::ok) return r;
    if (err == EINVAL) break;  // an incomplete character at the end
    const std::size_t n = std::min(skipUnit(in, inLeft), inLeft);
    in += n;
    inLeft -= n;
  }
  // Stateful encodings (UTF-7) close their last run here.
  for (;;) {
    char* o = sink.Next();
    std::size_t room = sink.Room();
    const std::size_t r = iconv(cd, nullptr, nullptr, &o, &room);
    const int err = errno;
    sink.Advance(sink.Room() - room);
    if (r != static_cast<std::size_t>(-1)) return RunResult::ok;
    if (err != E2BIG) return RunResult::failed;
    if (!sink.Counting()) return RunResult::tooSmall;
  }
}

std::size_t SkipOneByte(const char*, std::size_t) { return 1; }

// A unit of UTF-16 input: a surrogate pair counts as one.
std::size_t SkipWideUnit(const char* in, std::size_t left) {
  char16_t u[2];
  if (left < 4) return 2;
  std::memcpy(u, in, sizeof u);
  const bool pair = u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF;
  return pair ? 4 : 2;
}

// UTF-8 is decoded here rather than by iconv, which costs several times more per line,
// with iconv's verdicts kept: a byte that starts no valid sequence becomes U+FFFD and is
// skipped alone, and a sequence cut off by the end of the text becomes one U+FFFD. For
// that last case a lead byte announces its length by its bit pattern as in iconv (0xC0
// to 0xDF two bytes, ... 0xFC and 0xFD six), even where no valid form has that lead.
// Units go to o (with kWrite; otherwise they are only counted); with kChecked at most
// room of them, false when they do not fit.
constexpr std::size_t kWideSlack = 16;

template <bool kWrite, bool kChecked>
bool DecodeUtf8(const unsigned char* p, const unsigned char* const end, char16_t* o,
                std::size_t room, std::size_t& produced) {
  std::size_t u = 0;
  auto fits = [&u, room](std::size_t n) { return !kChecked || u + n <= room; };
  auto put = [&u, o](char16_t v) {
    if constexpr (kWrite) o[u] = v;
    ++u;
  };
  constexpr char16_t kReplacementChar = 0xFFFD;
  while (p < end) {
    if (*p < 0x80) {
#if defined(__SSE2__)
      if constexpr (kWrite && !kChecked) {
        // Sixteen bytes widened at once (a last short piece through a zeroed copy); of
        // those, the ASCII ones before the first other byte count, the rest is written
        // over. The caller's room of one unit per byte and kWideSlack more holds them.
        const __m128i zero = _mm_setzero_si128();
        for (;;) {
          const auto left = static_cast<std::size_t>(end - p);
          __m128i v;
          if (left >= 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          } else {
            alignas(16) unsigned char tail[16] = {};
            std::memcpy(tail, p, left);
            v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
          }
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + u), _mm_unpacklo_epi8(v, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + u + 8), _mm_unpackhi_epi8(v, zero));
          const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
          const std::size_t ascii =
              std::min<std::size_t>(high == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(high)), left);
          u += ascii;
          p += ascii;
          if (ascii < 16 || p == end) break;
        }
        continue;
      }
#endif
      // Eight ASCII bytes at a time while they last.
      while (end - p >= 8 && fits(8)) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
        if constexpr (kWrite)
          for (int i = 0; i < 8; ++i) o[u + static_cast<std::size_t>(i)] = p[i];
        u += 8;
        p += 8;
      }
      while (p < end && *p < 0x80) {
        if (!fits(1)) return false;
        put(*p++);
      }
      continue;
    }
    const unsigned lead = *p;
    // The common valid two- and three-byte forms first.
    if (lead >= 0xC2 && lead <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      if (!fits(1)) return false;
      put(static_cast<char16_t>(((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu)));
      p += 2;
      continue;
    }
    if (lead >= 0xE1 && lead <= 0xEC && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      if (!fits(1)) return false;
      put(static_cast<char16_t>(((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)));
      p += 3;
      continue;
    }
    const std::size_t n = lead >= 0xFE   ? 0
                          : lead >= 0xFC ? 6
                          : lead >= 0xF8 ? 5
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    const auto avail = static_cast<std::size_t>(end - p);
    std::size_t k = 1;
    while (k < n && k < avail && (p[k] & 0xC0) == 0x80) ++k;
    if (n == 0 || k < n) {
      if (!fits(1)) return false;
      put(kReplacementChar);
      if (n != 0 && k == avail) break;  // cut off by the end
      ++p;
      continue;
    }
    // A whole sequence: valid in its shortest form of up to four bytes, outside the
    // surrogates and at most U+10FFFF.
    std::uint32_t c = lead & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3Fu);
    static constexpr std::uint32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (n > 4 || c < kShortest[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      if (!fits(1)) return false;
      put(kReplacementChar);
      ++p;
      continue;
    }
    if (c < 0x10000) {
      if (!fits(1)) return false;
      put(static_cast<char16_t>(c));
    } else {
      if (!fits(2)) return false;
      put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    p += n;
  }
  produced = u;
  return true;
}

RunResult RunUtf8ToWide(const char* src, std::size_t len, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  std::size_t units = 0;
  if (sink.Counting()) {
    DecodeUtf8<false, false>(p, p + len, nullptr, 0, units);
    sink.Advance(units * 2);
    return RunResult::ok;
  }
  auto* o = reinterpret_cast<char16_t*>(sink.Next());
  const std::size_t room = sink.Room() / 2;
  // Every byte yields at most one unit (a four-byte sequence yields two), so with room
  // for one unit per byte (and the slack the wide stores need) nothing is checked on
  // the way.
  const bool ok = room >= len + kWideSlack ? DecodeUtf8<true, false>(p, p + len, o, room, units)
                                           : DecodeUtf8<true, true>(p, p + len, o, room, units);
  if (!ok) return RunResult::tooSmall;
  sink.Advance(units * 2);
  return RunResult::ok;
}

RunResult RunToWide(UINT cp, const char* src, std::size_t len, Sink& sink) {
  if ((cp == CP_ACP ? g_acp.load() : cp) == CP_UTF8) return RunUtf8ToWide(src, len, sink);
  const iconv_t cd = ToWideConverter(cp);
  if (cd == kNoConverter) return RunResult::failed;
  // Invalid bytes become U+FFFD; UTF-16 is stateless, so it is written directly.
  auto replace = [](Sink& s) {
    constexpr char16_t kReplacementChar = 0xFFFD;
    if (!s.Counting() && s.Room() < 2) return RunResult::tooSmall;
    std::memcpy(s.Next(), &kReplacementChar, 2);
    s.Advance(2);
    return RunResult::ok;
  };
  return Run(cd, src, len, sink, SkipOneByte, replace);
}

RunResult RunFromWide(UINT cp, const char16_t* src, std::size_t units, Sink& sink,
                      bool* replaced) {
  const iconv_t cd = FromWideConverter(cp);
  if (cd == kNoConverter) return RunResult::failed;
  // A character the code page lacks becomes '?', converted like text so that a
  // stateful encoding stays consistent.
  auto replace = [cd, replaced](Sink& s) {
    static const char16_t kQuestionMark = u'?';
    if (replaced) *replaced = true;
    char* r = const_cast<char*>(reinterpret_cast<const char*>(&kQuestionMark));
    std::size_t rLeft = 2;
    int err = 0;
    while (Step(cd, &r, &rLeft, s, err) == static_cast<std::size_t>(-1)) {
      if (err != E2BIG) return RunResult::failed;
      if (!s.Counting()) return RunResult::tooSmall;
    }
    return RunResult::ok;
  };
  return Run(cd, reinterpret_cast<const char*>(src), units * 2, sink, SkipWideUnit, replace);
}

int Fail(int err) {
  SetLastError(static_cast<DWORD>(err));
  return 0;
}

// --- case tables -------------------------------------------------------------------

struct CaseTable {
  BYTE upper[256];
  bool lead[256];
};

locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char16_t UpperUnit(char16_t u) {
  const locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return (u >= 'a' && u <= 'z') ? u - 32 : u;
  return static_cast<char16_t>(towupper_l(u, loc));
}

std::unique_ptr<CaseTable> BuildCaseTable(UINT cp) {
  auto t = std::make_unique<CaseTable>();
  TCPInfo info;
  const bool known = GetCPInfo(cp, &info);
  for (int b = 0; b < 256; ++b) {
    t->upper[b] = static_cast<BYTE>(b);
    t->lead[b] = false;
  }
  if (known)
    for (int i = 0; i + 1 < MAX_LEADBYTES && (info.LeadByte[i] || info.LeadByte[i + 1]); i += 2)
      for (int b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) t->lead[b] = true;
  for (int b = 0; b < 256; ++b) {
    if (t->lead[b]) continue;
    const char c = static_cast<char>(b);
    std::u16string w;
    if (!known || !MultiByteToWide(cp, std::string_view(&c, 1), w) || w.size() != 1) continue;
    const char16_t up = UpperUnit(w[0]);
    if (up == w[0]) continue;
    std::string back;
    std::u16string check;
    if (WideToMultiByte(cp, std::u16string_view(&up, 1), back) && back.size() == 1 &&
        MultiByteToWide(cp, back, check) && check.size() == 1 && check[0] == up)
      t->upper[b] = static_cast<BYTE>(back[0]);
  }
  return t;
}

const CaseTable& CaseTableFor(UINT cp) {
  thread_local UINT cachedCp = ~0u;
  thread_local const CaseTable* cached = nullptr;
  if (cp == cachedCp) return *cached;
  static std::mutex mutex;
  static std::map<UINT, std::unique_ptr<CaseTable>> tables;  // never freed: pointers stay
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = tables[cp];
  if (!slot) slot = BuildCaseTable(cp);
  cachedCp = cp;
  cached = slot.get();
  return *cached;
}

}  // namespace

UINT GetACP() { return g_acp.load(); }

bool SetACP(UINT codePage) {
  if (codePage == CP_ACP || codePage == CP_UTF16LE || codePage == CP_UTF16BE ||
      !IsValidCodePage(codePage))
    return false;
  g_acp.store(codePage);
  return true;
}

bool IsValidCodePage(UINT codePage) {
  return ToWideConverter(codePage) != kNoConverter &&
         FromWideConverter(codePage) != kNoConverter;
}

BOOL GetCPInfo(UINT codePage, TCPInfo* info) {
  const CodePageEntry* e = FindEntry(codePage);
  if (!info || !e || !IsValidCodePage(codePage)) return Fail(EINVAL);
  *info = TCPInfo{};
  info->MaxCharSize = e->maxCharSize;
  info->DefaultChar[0] = '?';
  std::memcpy(info->LeadByte, e->lead, sizeof e->lead);
  return TRUE_;
}

int MultiByteToWideChar(UINT codePage, DWORD, const char* src, int srcLen, char16_t* dst,
                        int dstLen) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
    return Fail(EINVAL);
  const std::size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
  Sink sink(dstLen ? reinterpret_cast<char*>(dst) : nullptr, static_cast<std::size_t>(dstLen) * 2);
  switch (RunToWide(codePage, src, len, sink)) {
    case RunResult::ok: return static_cast<int>(sink.Produced() / 2);
    case RunResult::tooSmall: return Fail(E2BIG);
    case RunResult::failed: break;
  }
  return Fail(EINVAL);
}

int WideCharToMultiByte(UINT codePage, DWORD, const char16_t* src, int srcLen, char* dst,
                        int dstLen, const char*, BOOL* usedDefault) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
    return Fail(EINVAL);
  const std::size_t units =
      srcLen == -1 ? std::char_traits<char16_t>::length(src) + 1 : static_cast<std::size_t>(srcLen);
  Sink sink(dstLen ? dst : nullptr, static_cast<std::size_t>(dstLen));
  bool replaced = false;
  const RunResult r = RunFromWide(codePage, src, units, sink, &replaced);
  if (usedDefault) *usedDefault = replaced ? TRUE_ : FALSE_;
  switch (r) {
    case RunResult::ok: return static_cast<int>(sink.Produced());
    case RunResult::tooSmall: return Fail(E2BIG);
    case RunResult::failed: break;
  }
  return Fail(EINVAL);
}

bool MultiByteToWide(UINT codePage, std::string_view src, std::u16string& out) {
  out.clear();
  if (src.empty()) return IsValidCodePage(codePage);
  // No byte encoding yields more UTF-16 units than it has bytes; the slack lets the
  // UTF-8 decoder store sixteen units at a time.
  out.resize(src.size() + kWideSlack);
  Sink sink(reinterpret_cast<char*>(out.data()), out.size() * 2);
  if (RunToWide(codePage, src.data(), src.size(), sink) != RunResult::ok) {
    out.clear();
    return false;
  }
  out.resize(sink.Produced() / 2);
  return true;
}

bool WideToMultiByte(UINT codePage, std::u16string_view src, std::string& out) {
  out.clear();
  if (src.empty()) return IsValidCodePage(codePage);
  // Three bytes a unit cover every encoding but UTF-7; count exactly when short.
  out.resize(src.size() * 3 + 8);
  RunResult r;
  std::size_t produced = 0;
  {
    Sink sink(out.data(), out.size());
    r = RunFromWide(codePage, src.data(), src.size(), sink, nullptr);
    produced = sink.Produced();
  }
  if (r == RunResult::tooSmall) {
    Sink counter(nullptr, 0);
    r = RunFromWide(codePage, src.data(), src.size(), counter, nullptr);
    if (r == RunResult::ok) {
      out.resize(counter.Produced());
      Sink sink(out.data(), out.size());
      r = RunFromWide(codePage, src.data(), src.size(), sink, nullptr);
      produced = sink.Produced();
    }
  }
  if (r != RunResult::ok) {
    out.clear();
    return false;
  }
  out.resize(produced);
  return true;
}

std::string AnsiUpperCase(std::string_view s) {
  const CaseTable& t = CaseTableFor(GetACP());
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const BYTE b = static_cast<BYTE>(out[i]);
    if (t.lead[b]) {
      ++i;  // the trail byte of a double-byte character keeps its value
      continue;
    }
    out[i] = static_cast<char>(t.upper[b]);
  }
  return out;
}

bool AnsiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const CaseTable& t = CaseTableFor(GetACP());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const BYTE x = static_cast<BYTE>(a[i]);
    const BYTE y = static_cast<BYTE>(b[i]);
    if (t.lead[x]) {
      if (x != y) return false;
      if (i + 1 < a.size()) {
        if (a[i + 1] != b[i + 1]) return false;
        ++i;
      }
      continue;
    }
    if (t.upper[x] != t.upper[y]) return false;
  }
  return true;
}

std::uint32_t AnsiTextHash(std::string_view s, bool ignoreCase) {
  // FNV-1a over the (upper-cased) bytes.
  std::uint32_t h = 2166136261u;
  auto mix = [&h](BYTE b) { h = (h ^ b) * 16777619u; };
  if (!ignoreCase) {
    for (const char c : s) mix(static_cast<BYTE>(c));
    return h;
  }
  const CaseTable& t = CaseTableFor(GetACP());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const BYTE b = static_cast<BYTE>(s[i]);
    if (t.lead[b]) {
      mix(b);
      if (++i < s.size()) mix(static_cast<BYTE>(s[i]));
      continue;
    }
    mix(t.upper[b]);
  }
  return h;
}

}  // namespace nuv
