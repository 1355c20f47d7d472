/*
 * Turns events and check results into single lines of text, JSON or plugin output, returned
 * without a line end. The functions keep no state between calls. Temperatures stay integers in
 * hundredths and all reach text through AppendHundredths, so no value is rounded on the way. Names
 * and reasons go into JSON through JsonQuoted, which relies on Utf8Length to tell good sequences
 * from stray bytes; the text forms take them as they are.
 */
#include "Kelvod/KelvodOutput.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace nuv {

namespace {

// The literal is split because a hex escape takes every hex digit that follows, and the C would be
// read as part of \xB0.
constexpr const char* kDegrees = "\xC2\xB0" "C";  // °C

std::string IsoTime(TKelvodTime t, bool utc) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so that the fraction is never negative: -1 ms gives
  // second -1 and fraction 999, where plain division would give second 0 and fraction -1.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int frac = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, utc ? "Z" : "");
  return buf;
}

// Rounded to tenths for a reader: 12345 ms gives "12.3".
std::string AwayText(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Keeps every millisecond, and the zero padding matters: 12050 ms gives "12.050". Made from
// integers, it has a point in any locale. ms must not be negative, or the remainder's sign would
// land after the point.
std::string AwayJson(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

// A performance-data label: quoted when it holds blanks, quotes or '='.
std::string PerfLabel(const std::string& name) {
  if (name.find_first_of(" '=") == std::string::npos) return name;
  std::string out = "'";
  // A quote inside the label is doubled: it's becomes 'it''s'.
  for (const char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A limit without trailing zeros: 3000 "30", 3050 "30.5".
std::string ShortNumber(std::int32_t hundredths) {
  // There are always two decimals, so the loop stops at the point at the latest and the zeros of
  // the whole part survive: "30.00" shrinks to "30." and then "30", and 0 gives "0".
  std::string s = FormatHundredths(hundredths);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// A threshold of the performance data as a range: "30", "10:", "10:30", or empty.
std::string PerfRange(const std::optional<std::int32_t>& low, const std::optional<std::int32_t>& high) {
  std::string r;
  if (low) r = ShortNumber(*low) + ":";
  if (high) r += ShortNumber(*high);
  return r;
}

}  // namespace

std::string FormatHundredths(std::int32_t hundredths) {
  std::string s;
  AppendHundredths(s, hundredths);
  return s;
}

void AppendHundredths(std::string& out, std::int32_t hundredths) {
  // Widened first, because the lowest 32-bit value has no positive counterpart in 32 bits.
  const std::int64_t v = hundredths;
  const std::int64_t m = v < 0 ? -v : v;
  // The sign is written by itself, since the whole part of -6 is 0 and would lose it: "-0.06".
  if (v < 0) out += '-';
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, m / 100);
  out.append(buf, r.ptr);
  out += '.';
  out += static_cast<char>('0' + m % 100 / 10);
  out += static_cast<char>('0' + m % 10);
}

// i must be below s.size(). The lead byte gives the length n and the first bits of the code point,
// and each further byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC and returns 3.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
  else return 0;
  // A sequence cut off by the end of the text counts as bad, and the loop below never reads past
  // it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 AF
  // decodes to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF are refused with
  // them.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string LocalIsoTime(TKelvodTime t) { return IsoTime(t, false); }
std::string UtcIsoTime(TKelvodTime t) { return IsoTime(t, true); }

std::string JsonQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // From here on c is a single-byte character. DEL is escaped along with the control
        // characters that JSON forbids in a raw string.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string KelvodTextLine(const TKelvodEvent& e) {
  std::string line = LocalIsoTime(e.Time) + " " + e.Sensor;
  switch (e.Kind) {
    case TKelvodEventKind::ekReading:
      for (const TKelvodValue& v : e.Values)
        line += " " + v.Probe + "=" + FormatHundredths(v.Hundredths) + kDegrees;
      break;
    case TKelvodEventKind::ekState:
      line += " " + e.State;
      if (!e.Reason.empty()) line += ": " + e.Reason;
      if (e.AwayMs) line += " after " + AwayText(*e.AwayMs) + " s";
      break;
    case TKelvodEventKind::ekThreshold:
      line += " " + e.Probe + " " + e.State + ": " + FormatHundredths(e.Value) + kDegrees;
      // A return to normal has no limit to show. Any state but "high" reads as "below".
      if (e.State != "normal")
        line += std::string(e.State == "high" ? " above " : " below ") + FormatHundredths(e.Limit) +
                kDegrees;
      break;
  }
  return line;
}

std::string KelvodJsonLine(const TKelvodEvent& e) {
  std::string line = "{\"time\":\"" + UtcIsoTime(e.Time) + "\",\"sensor\":" + JsonQuoted(e.Sensor);
  switch (e.Kind) {
    case TKelvodEventKind::ekReading: {
      line += ",\"event\":\"reading\",\"values\":{";
      // Values are written without quotes, as JSON numbers; FormatHundredths always puts a digit
      // before the point, as JSON requires. A reading without values gives an empty object.
      for (std::size_t i = 0; i < e.Values.size(); ++i)
        line += (i ? "," : "") + JsonQuoted(e.Values[i].Probe) + ":" +
                FormatHundredths(e.Values[i].Hundredths);
      line += "}";
      break;
    }
    case TKelvodEventKind::ekState:
      line += ",\"event\":\"state\",\"state\":" + JsonQuoted(e.State);
      if (!e.Reason.empty()) line += ",\"reason\":" + JsonQuoted(e.Reason);
      if (e.AwayMs) line += ",\"away\":" + AwayJson(*e.AwayMs);
      break;
    case TKelvodEventKind::ekThreshold:
      line += ",\"event\":\"threshold\",\"probe\":" + JsonQuoted(e.Probe) +
              ",\"state\":" + JsonQuoted(e.State) + ",\"value\":" + FormatHundredths(e.Value);
      if (e.State != "normal") line += ",\"limit\":" + FormatHundredths(e.Limit);
      break;
  }
  return line + "}";
}

int KelvodCheckStatus(const std::vector<TKelvodValue>& values, const TKelvodCheckLimits& l) {
  int status = KelvodCheckOk;
  for (const TKelvodValue& v : values) {
    const std::int32_t x = v.Hundredths;
    // Nothing is worse than critical, so it returns at once, while a warning goes on looking
    // because a later probe may be critical. The comparisons are strict: with Warn 3000, a value
    // of 3000 is OK and 3001 a warning. An unset limit is skipped.
    if ((l.Crit && x > *l.Crit) || (l.LowCrit && x < *l.LowCrit)) return KelvodCheckCritical;
    if ((l.Warn && x > *l.Warn) || (l.LowWarn && x < *l.LowWarn)) status = KelvodCheckWarning;
  }
  return status;
}

std::string KelvodCheckLine(int status, const std::vector<TKelvodValue>& values,
                            const TKelvodCheckLimits& l) {
  static constexpr const char* kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  // The mask keeps the index within the four names.
  std::string text = std::string("TEMP ") + kNames[status & 3] + " -";
  std::string perf;
  const std::string warn = PerfRange(l.LowWarn, l.Warn);
  const std::string crit = PerfRange(l.LowCrit, l.Crit);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string value = FormatHundredths(values[i].Hundredths);
    text += (i ? ", " : " ") + values[i].Probe + " " + value + " C";
    perf += (i ? " " : "") + PerfLabel(values[i].Probe) + "=" + value;
    // Both fields are written when either is set, so that a critical limit keeps its place: with
    // Crit 3500 alone, "inlet=16.06;;35".
    if (!warn.empty() || !crit.empty()) perf += ";" + warn + ";" + crit;
  }
  return text + " | " + perf;
}

// There is no reading here, so the line has no "|" and no performance data.
std::string KelvodCheckUnknownLine(const std::string& sensor, const std::string& reason) {
  return "TEMP UNKNOWN - " + sensor + ": " + reason;
}

}  // namespace nuv
