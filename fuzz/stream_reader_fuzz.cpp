// The text reader over a memory stream of arbitrary bytes, in one of several code pages,
// line by line and then the rest at once.
//
// Input: two settings bytes, then the stream's bytes.
//   byte 0: bits 0-2 the code page (1252, 932, 936, UTF-8, UTF-16 LE, UTF-16 BE, UTF-7,
//           0 = ANSI); bit 3 detect a byte-order mark; bit 4 read wide lines; bit 5 ANSI
//           code page 932 instead of 1252; bits 6-7 the buffer size (128 to 64 KB).
//   byte 1: bits 0-2 MaxLineLength; bits 3-7 lines to read before ReadToEnd (31: all of
//           them, no ReadToEnd).
//
// Checked: the code page a mark gives; each line read takes the units between the
// positions before and after it, less one line end (none, LF, CR or CR LF) that appears
// nowhere else in it (a line full at its CR may still take continuation units after
// it), and cut at a zero unit; a read moves on unless it reports the end,
// where the line comes back empty; ReadToEnd gives the rest from the position. Where a
// line or rest is converted to another form, plain ASCII text must come through as it
// was.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "FuzzSupport.h"
#include <nuv/Streams/StreamReader.h>
#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/Stream.h>

using namespace nuv;

namespace {

constexpr UINT kCodePages[8] = {1252, 932, 936, CP_UTF8, CP_UTF16LE, CP_UTF16BE, CP_UTF7, CP_ACP};
constexpr std::int32_t kBufferSizes[4] = {128, 129, 4096, 65536};
constexpr std::int32_t kMaxLineLengths[8] = {2048, 1, 2, 3, 4, 7, 64, 0};

bool IsWide(UINT cp) { return cp == CP_UTF16LE || cp == CP_UTF16BE; }

// The stream's text as units: its bytes, or its UTF-16 units in the given byte order
// (an odd last byte left out).
template <class Unit>
std::basic_string<Unit> UnitsOf(std::string_view bytes, bool bigEndian) {
  if constexpr (sizeof(Unit) == 1) {
    return std::string(bytes);
  } else {
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto a = static_cast<std::uint8_t>(bytes[2 * i]);
      const auto b = static_cast<std::uint8_t>(bytes[2 * i + 1]);
      out[i] = static_cast<char16_t>(bigEndian ? a << 8 | b : b << 8 | a);
    }
    return out;
  }
}

// A unit that continues a character once the line is full: a UTF-8 trail byte, or a
// UTF-16 surrogate.
template <class Unit>
bool Continues(Unit u, bool utf8) {
  if constexpr (sizeof(Unit) == 1)
    return utf8 && static_cast<std::uint8_t>(u) >= 0x80 && static_cast<std::uint8_t>(u) <= 0xBF;
  else
    return u >= 0xD800 && u <= 0xDFFF;
}

// The line a consumed span gives, before the cut at a zero unit: the span less its line
// end (LF, CR or CR LF), which appears nowhere else in it. A line that was full at its CR
// still takes the continuation units that follow, the CR left out.
template <class Unit>
std::basic_string<Unit> LineOf(std::basic_string_view<Unit> span, std::int32_t max, bool utf8) {
  const std::size_t p = std::min(span.find(Unit('\r')), span.find(Unit('\n')));
  std::basic_string<Unit> line(span.substr(0, p));
  if (p == span.npos) return line;
  const auto after = span.substr(p + 1);
  if (span[p] == Unit('\n') || after.empty() || (after.size() == 1 && after[0] == Unit('\n'))) {
    NUV_FUZZ_CHECK(span[p] == Unit('\r') || after.empty());
    return line;
  }
  NUV_FUZZ_CHECK(static_cast<std::int64_t>(p) + 1 >= max);
  for (const Unit u : after) NUV_FUZZ_CHECK(Continues(u, utf8));
  return line.append(after);
}

template <class Unit>
std::basic_string_view<Unit> CutAtZero(std::basic_string_view<Unit> s) {
  return s.substr(0, std::min(s.size(), s.find(Unit(0))));
}

template <class Unit>
bool IsAscii(std::basic_string_view<Unit> s) {
  for (const Unit u : s)
    if (static_cast<std::uint32_t>(u) >= 0x80 || u == Unit(0)) return false;
  return true;
}

// The same text, unit for unit, in two unit types.
template <class A, class B>
void CheckSameUnits(std::basic_string_view<A> a, const std::basic_string<B>& b) {
  NUV_FUZZ_CHECK(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    NUV_FUZZ_CHECK(static_cast<std::uint32_t>(a[i]) == static_cast<std::uint32_t>(b[i]));
}

// Reads lines in the form Out from a stream whose units are Unit, then the rest.
template <class Unit, class Out>
void ReadAll(TNuvStreamReader& r, std::string_view bytes, int linesFirst, bool asciiKept) {
  const bool bigEndian = r.CodePage() == CP_UTF16BE;
  const std::basic_string<Unit> units = UnitsOf<Unit>(bytes, bigEndian);
  constexpr std::int64_t kUnit = sizeof(Unit);
  Out line;
  for (int n = 0; linesFirst == 31 || n < linesFirst; ++n) {
    const std::int64_t before = r.Position();
    const bool more = r.ReadLine(line);
    const std::int64_t after = r.Position();
    if (!more) {
      // At the end; an odd last byte of UTF-16 may have been taken.
      NUV_FUZZ_CHECK(line.empty() && after >= before && after + kUnit > static_cast<std::int64_t>(bytes.size()));
      return;
    }
    NUV_FUZZ_CHECK(after > before && after <= static_cast<std::int64_t>(bytes.size()));
    const std::basic_string_view<Unit> span =
        std::basic_string_view<Unit>(units).substr(static_cast<std::size_t>(before / kUnit),
                                                   static_cast<std::size_t>((after - before) / kUnit));
    const std::basic_string<Unit> full = LineOf(span, r.MaxLineLength(), r.CodePage() == CP_UTF8);
    const auto core = CutAtZero(std::basic_string_view<Unit>(full));
    if constexpr (std::is_same_v<typename Out::value_type, Unit>) {
      NUV_FUZZ_CHECK(core == std::basic_string_view<Unit>(line));
    } else if (asciiKept && IsAscii(core)) {
      CheckSameUnits(core, line);
    }
  }
  const std::int64_t pos = r.Position();
  Out rest;
  r.ReadToEnd(rest);
  const std::basic_string<Unit> expected = UnitsOf<Unit>(bytes.substr(static_cast<std::size_t>(pos)), bigEndian);
  if constexpr (std::is_same_v<typename Out::value_type, Unit>) {
    NUV_FUZZ_CHECK(rest == expected);
  } else if (asciiKept && IsAscii(std::basic_string_view<Unit>(expected))) {
    CheckSameUnits(std::basic_string_view<Unit>(expected), rest);
  }
  NUV_FUZZ_CHECK(r.Position() == static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::TFuzzInput in(data, size);
  const std::uint8_t s0 = in.Byte();
  const std::uint8_t s1 = in.Byte();
  const std::string_view bytes = in.Rest();
  const UINT given = kCodePages[s0 & 7];
  const bool detectBOM = s0 & 8;
  const bool wide = s0 & 16;
  NUV_FUZZ_CHECK(SetACP(s0 & 32 ? 932 : 1252));

  auto* stream = new TMemoryStream;  // owned by the reader
  stream->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream->SetPosition(0);
  TNuvStreamReader r(stream, detectBOM, given, true, kBufferSizes[s0 >> 6]);
  r.SetMaxLineLength(kMaxLineLengths[s1 & 7]);

  UINT expected = given;
  std::int64_t start = 0;
  if (detectBOM) {
    const auto starts = [&](const char* mark) { return bytes.substr(0, std::strlen(mark)) == mark; };
    expected = starts("\xFF\xFE") ? CP_UTF16LE : starts("\xFE\xFF") ? CP_UTF16BE : starts("\xEF\xBB\xBF") ? CP_UTF8 : CP_ACP;
    start = expected == CP_UTF8 ? 3 : expected == CP_ACP ? 0 : 2;
  }
  NUV_FUZZ_CHECK(r.CodePage() == expected && r.Position() == start);

  // ASCII is the same text in the ANSI code page 1252, in UTF-8 and in UTF-16; the
  // double-byte tables and UTF-7 may read some of its bytes otherwise.
  const UINT cp = r.CodePage() == CP_ACP ? GetACP() : r.CodePage();
  const bool asciiKept = (cp == 1252 || cp == CP_UTF8 || IsWide(cp)) && GetACP() == 1252;
  const int linesFirst = s1 >> 3;
  if (IsWide(cp)) {
    if (wide)
      ReadAll<char16_t, std::u16string>(r, bytes, linesFirst, asciiKept);
    else
      ReadAll<char16_t, std::string>(r, bytes, linesFirst, asciiKept);
  } else {
    if (wide)
      ReadAll<char, std::u16string>(r, bytes, linesFirst, asciiKept);
    else
      ReadAll<char, std::string>(r, bytes, linesFirst, asciiKept);
  }
  return 0;
}
