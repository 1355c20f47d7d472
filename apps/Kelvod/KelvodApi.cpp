/*
 * Answers HTTP requests about polled temperature sensors with a Prometheus text page, a JSON list
 * of current states and a JSON table of one sensor's past readings. Event feeds each reading into
 * a ring per sensor, while current states come from the service's pollers at request time. History
 * joins day files with the ring and thins the rows. JSON answers carry an ETag that leaves out
 * clock-driven text, so unchanged data gets a 304. The shared members are used without a lock, so
 * Event and the answers must not run at the same time.
 */
#include "Kelvod/KelvodApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Kelvod/KelvodHistory.h"
#include "Kelvod/KelvodService.h"
#include "Kelvod/KelvodTimers.h"

namespace nuv {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;
constexpr std::int64_t kRecentMs = 5 * kMinuteMs;
// At one reading a second, 300 points fill the five minutes of kRecentMs; with a faster sensor
// this cap is reached first and points move on to the minute list sooner.
constexpr std::size_t kRecentPoints = 300;
// One point a minute over 24 hours with both ends counted: 1440 + 1.
constexpr std::size_t kMinutePoints = 24 * 60 + 1;
// ParseHundredths cannot produce this value, as its results stay within 999,999,999 either way, so
// a cell read from a file is never mistaken for an empty one.
constexpr std::int32_t kNone = INT32_MIN;  // no value for that probe in a row
constexpr const char* kDegrees = "\u00B0C";

std::int64_t UnixMs(TKelvodTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TKelvodTime FromUnixMs(std::int64_t ms) { return TKelvodTime{} + std::chrono::milliseconds(ms); }
// Rounds down, where plain division rounds toward zero: -1 ms falls in minute -1, not in minute 0
// with the times just after 1970. b has to be positive.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// ---- text ------------------------------------------------------------------------------

template <class T>
void AppendInt(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  char buf[32];
  // Without a format to_chars writes the shortest text that reads back as the same double, and it
  // ignores the locale, so the decimal point is a dot whatever the system's settings.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Milliseconds as seconds without trailing zeros: 1250 "1.25", 10000 "10".
void AppendSeconds(std::string& out, std::int64_t ms) {
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  AppendInt(out, ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac == 0) return;
  char digits[4] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                    static_cast<char>('0' + frac % 10), 0};
  // frac is not 0 here, so the loop below meets another digit before n reaches 0. For 1250 ms the
  // digits are "250" and n drops to 2, which appends ".25".
  std::size_t n = 3;
  while (digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

void AppendQuoted(std::string& out, std::string_view s) { out += JsonQuoted(s); }

// A label value of the exposition: backslash, quote and line feed escaped; bytes that
// are not UTF-8 become U+FFFD (the scraper refuses the whole text otherwise).
void AppendLabelValue(std::string& out, std::string_view v) {
  // Finds the first byte that needs care, so that a value of plain ASCII is copied in one go and
  // the loop below has nothing to do.
  const auto plain = std::find_if(v.begin(), v.end(), [](char c) {
    return c == '\\' || c == '"' || c == '\n' || static_cast<unsigned char>(c) >= 0x80;
  });
  out.append(v.begin(), plain);
  for (std::size_t i = static_cast<std::size_t>(plain - v.begin()); i < v.size();) {
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced and
    // the scan resumes at the next, so valid text after it survives.
    const std::size_t n = Utf8Length(v, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (n > 1) {
      out.append(v.substr(i, n));
      i += n;
    } else {
      const char c = v[i++];
      if (c == '\\')
        out += "\\\\";
      else if (c == '"')
        out += "\\\"";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
  }
}

// ---- the exposition --------------------------------------------------------------------

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// name{sensor="..." : the caller adds labels with Label, then Value.
void Series(std::string& out, std::string_view name, const std::string& sensor) {
  out += name;
  out += "{sensor=\"";
  AppendLabelValue(out, sensor);
  out += '"';
}

void Label(std::string& out, const char* key, std::string_view value) {
  out += ',';
  out += key;
  out += "=\"";
  AppendLabelValue(out, value);
  out += '"';
}

// One sample without labels.
void Plain(std::string& out, const char* name, const char* type, const char* help, double v) {
  Family(out, name, type, help);
  out += name;
  out += ' ';
  AppendDouble(out, v);
  out += '\n';
}

double Seconds(TKelvodTime t) { return static_cast<double>(UnixMs(t)) / 1000.0; }

// One byte of buf is kept back for the closing NUL, so at most size - 1 bytes are read and longer
// files are cut. The loop is needed because read may return less than asked. A read error after a
// successful open still returns true, with the bytes read until then; len and buf are set only
// when the result is true.
bool ReadSmallFile(const char* path, char* buf, std::size_t size, std::size_t& len) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  len = 0;
  for (ssize_t n; len + 1 < size && (n = ::read(fd, buf + len, size - 1 - len)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf[len] = 0;
  return true;
}

// The fields of /proc/self/stat after the command's name, from field 3 (the state) on.
struct TProcStat {
  double CpuSeconds = 0;
  double VirtualBytes = 0;
  double ResidentBytes = 0;
  double StartTicks = 0;  // clock ticks after boot
};

bool ReadProcStat(TProcStat& st) {
  char buf[1024];
  std::size_t len = 0;
  if (!ReadSmallFile("/proc/self/stat", buf, sizeof buf, len)) return false;
  // The command's name stands in parentheses and may itself hold spaces and parentheses, so the
  // fields are counted from the last ')', not from the start of the line.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  double field[24] = {};  // field[k]: field k + 3 of the file
  const char* end = buf + len;
  ++p;
  for (int k = 0; k < 24 && p < end; ++k) {
    while (p < end && *p == ' ') ++p;
    const char* q = p;
    while (q < end && *q != ' ' && *q != '\n') ++q;
    unsigned long long v = 0;
    // from_chars leaves v at 0 when the text is no unsigned number, as for the state letter in
    // field 3 or a negative value; none of the fields used below is of that kind.
    std::from_chars(p, q, v);
    field[k] = static_cast<double>(v);
    p = q;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The index is the field's number in proc(5) less 3: utime is field 14 and so field[11],
  // starttime is 22 and so field[19]. The resident size in field 24 counts pages, hence the
  // factor.
  st.CpuSeconds = (field[11] + field[12]) / ticks;  // utime, stime
  st.StartTicks = field[19];
  st.VirtualBytes = field[20];
  st.ResidentBytes = field[21] * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return true;
}

// Adds the boot time (btime in /proc/stat, Unix seconds) to the process's start in ticks after
// boot. The result is 0 when either file cannot be read, and ProcessPart then leaves the metric
// out.
double ProcessStartTime() {
  TProcStat st;
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr || !ReadProcStat(st)) {
    if (f) std::fclose(f);
    return 0;
  }
  double boot = 0;
  char line[256];
  // Lines longer than the buffer arrive in pieces. That does no harm, because the pieces of the
  // long counter lines hold numbers and cannot begin with "btime ".
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "btime ", 6) == 0) boot = std::strtod(line + 6, nullptr);
  std::fclose(f);
  return boot + st.StartTicks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  // The dot test passes over "." and ".."; the remaining names are descriptor numbers. The one
  // opendir itself holds is among them and is taken off at the end.
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

// ---- ETags -------------------------------------------------------------------------------

// A body and the parts of it that only the clock changes (the current time, ages): the
// ETag is a hash of the rest, and weak, so a client that holds the body gets a 304 for
// as long as nothing but the clock moved.
struct TBody {
  std::string Text;
  std::vector<std::pair<std::size_t, std::size_t>> Clock;  // [from, to) of Text

  // Marks the text from this offset to the present end as clock-driven. Call it right after
  // appending that text; ETag walks the ranges in the order they were added, so they must be
  // ascending and must not overlap.
  void ClockFrom(std::size_t from) { Clock.emplace_back(from, Text.size()); }
  std::string ETag() const {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    std::size_t at = 0;
    // Hashes from the current position up to an offset. The loop below hashes up to each range and
    // then jumps over it, so with one range [8, 30) bytes 0 to 7 and 30 onward count.
    auto hash = [&](std::size_t to) {
      for (; at < to; ++at) h = (h ^ static_cast<unsigned char>(Text[at])) * 1099511628211ull;
    };
    for (const auto& [from, to] : Clock) {
      hash(from);
      at = to;
    }
    hash(Text.size());
    char buf[24];
    std::snprintf(buf, sizeof buf, "W/\"%016llx\"", static_cast<unsigned long long>(h));
    return buf;
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips blanks and the weak mark, so that W/"a" and "a" compare equal, as weak comparison
// demands.
std::string_view Opaque(std::string_view tag) {
  tag = Trim(tag);
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

// If-None-Match against our tag, compared weakly: "*", or a list of tags.
bool NoneMatch(std::string_view header, std::string_view etag) {
  if (Trim(header) == "*") return true;
  const std::string_view mine = Opaque(etag);
  // The <= lets the piece after a trailing comma, or an empty header, be looked at as an empty
  // tag; that never matches, since ours always has quotes. Splitting at each comma is enough
  // because our tag holds only hex digits between them.
  for (std::size_t at = 0; at <= header.size();) {
    std::size_t comma = header.find(',', at);
    if (comma == std::string_view::npos) comma = header.size();
    if (Opaque(header.substr(at, comma - at)) == mine) return true;
    at = comma + 1;
  }
  return false;
}

// The tag has to be computed before the text is moved into the answer, and body must not be used
// afterwards. A 304 carries the same two headers but no body, so the client goes on using its
// copy.
TKelvodHttpResponse JsonAnswer(const TKelvodHttpRequest& request, TBody& body) {
  TKelvodHttpResponse r;
  const std::string tag = body.ETag();
  r.Headers = {{"ETag", tag}, {"Cache-Control", "no-cache"}};
  if (NoneMatch(request.Header("if-none-match"), tag))
    r.Status = 304;
  else
    r.Body = std::move(body.Text);
  return r;
}

TKelvodHttpResponse JsonError(int status, std::string_view message) {
  TKelvodHttpResponse r;
  r.Status = status;
  r.Body = "{\"error\":" + JsonQuoted(message) + "}";
  return r;
}

// ---- times and numbers of the query and the day files ------------------------------------

bool Digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
  // The length is checked here, so ParseTimeAnyYear may ask for digits beyond the end of a short
  // string. v is meaningful only when the result is true.
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// The first three digits of a fraction as milliseconds; false unless all are digits.
bool Fraction(std::string_view s, int& ms) {
  if (s.empty() || s.size() > 9) return false;
  ms = 0;
  // Missing places count as zeros and places after the third are cut, not rounded: "5" gives 500,
  // "1239" gives 123. The digits are verified only in the next line, so ms may hold nonsense when
  // the result is false.
  for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < s.size() ? s[i] - '0' : 0);
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The latest time taken, 2200-01-01: beyond it (and before 1970) a time does not fit the
// clock's nanoseconds.
constexpr std::int64_t kLatestMs = 7258118400000;

bool ParseTimeAnyYear(std::string_view s, std::int64_t& ms);

// "2026-12-25", "2026-12-25T09:15Z", "2026-12-25T09:15:03Z", "2026-12-25T09:15:03.120Z"
// (UTC), or Unix seconds ("1798189200", "1798189200.5"); in Unix milliseconds, from 1970
// to 2200.
bool ParseTime(std::string_view s, std::int64_t& ms) {
  // The range test also keeps later arithmetic in bounds, since FromUnixMs turns milliseconds into
  // the clock's finer unit.
  return ParseTimeAnyYear(s, ms) && ms >= 0 && ms <= kLatestMs;
}

bool ParseTimeAnyYear(std::string_view s, std::int64_t& ms) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, frac = 0;
  // Dashes at both places select the calendar form; anything else is tried as Unix seconds. A date
  // alone means 00:00 UTC, so as the "to" of a query it ends the range at the start of that day,
  // not at its end.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d)) return false;
    const std::chrono::year_month_day ymd{std::chrono::year{y},
                                          std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return false;
    std::size_t at = 10;
    if (s.size() > at) {
      if (s[at] != 'T' || !Digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' ||
          !Digits(s, 14, 2, mi) || h > 23 || mi > 59)
        return false;
      at = 16;
      if (at < s.size() && s[at] == ':') {
        // A second of 60 is refused, so a leap second cannot be given.
        if (!Digits(s, 17, 2, sec) || sec > 59) return false;
        at = 19;
        if (at < s.size() && s[at] == '.') {
          const std::size_t z = s.find('Z', at);
          if (z == std::string_view::npos || !Fraction(s.substr(at + 1, z - at - 1), frac))
            return false;
          at = z;
        }
      }
      // at must now stand on the last character and that must be Z. The length is compared first,
      // so s[at] is not read beyond the end when the Z is missing, as in "2026-12-25T09:15".
      if (at + 1 != s.size() || s[at] != 'Z') return false;
    }
    const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // For 2026-12-25T09:00Z days is 20812, and ((20812 * 24 + 9) * 60 + 0) * 60000 gives
    // 1798189200000, the same as for "1798189200" through the branch below.
    ms = ((days * 24 + h) * 60 + mi) * kMinuteMs + sec * 1000 + frac;
    return true;
  }
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  // Twelve digits times 1000 fit easily into 64 bits, so the multiplication below cannot overflow.
  // Current times in Unix milliseconds have 13 digits and are refused here, not taken for seconds.
  if (whole.empty() || whole.size() > 12 ||
      !std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (dot != std::string_view::npos && !Fraction(s.substr(dot + 1), frac)) return false;
  std::int64_t secs = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  ms = secs * 1000 + frac;
  return true;
}

// A value of a day file ("16.06", "-0.5", "30") in hundredths.
bool ParseHundredths(std::string_view s, std::int32_t& v) {
  // The sign is kept apart from the whole part, because "-0.5" has the whole part 0, which could
  // not carry it: w = 0, f = 50, result -50.
  bool minus = false;
  if (!s.empty() && s[0] == '-') {
    minus = true;
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  int w = 0, f = 0;
  // Seven digits at most keep w * 100 + f within 999,999,999, inside 32 bits. An empty field,
  // "16." and ".5" are all refused; History leaves such a cell without a value.
  if (whole.empty() || whole.size() > 7 || !Digits(whole, 0, whole.size(), w) || frac.size() > 2 ||
      (dot != std::string_view::npos && (frac.empty() || !Digits(frac, 0, frac.size(), f))))
    return false;
  // One decimal stands for tenths: "30.5" is 3000 + 50, while "16.06" already has its 6
  // hundredths.
  if (frac.size() == 1) f *= 10;
  v = (w * 100 + f) * (minus ? -1 : 1);
  return true;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned hex = 0;
    // The end pointer is compared so that both characters must be hex digits. An incomplete or
    // wrong escape such as "%4" or "%zz" stays in the text as it stands.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, hex, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(hex);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The value of a query parameter, decoded; false when it is absent or empty.
bool QueryValue(std::string_view query, std::string_view key, std::string& value) {
  for (std::size_t at = 0; at < query.size();) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    // The pair is split at & and = before decoding, so an escaped %26 or %3D stays part of the
    // name or value. The first pair with the name decides: when its value is empty, later ones are
    // not looked at and the parameter counts as absent.
    if (PercentDecoded(pair.substr(0, eq)) == key) {
      value = eq == std::string_view::npos ? std::string() : PercentDecoded(pair.substr(eq + 1));
      return !value.empty();
    }
    at = amp + 1;
  }
  return false;
}

// Calls line(text) with each whole line of the file (without its CR LF) until it returns
// false; a torn last line is passed over.
template <class F>
void ForEachLine(int fd, F line) {
  // Holds the start of a line whose end has not been read yet. What is left in it at the end of
  // the file is the torn line and is dropped.
  std::string carry;
  // Static to keep 64 KiB off the stack. The view given to line points into this buffer or into
  // carry, so it is valid only during the call.
  static thread_local char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = chunk.find('\n', at)) != std::string_view::npos; at = nl + 1) {
      std::string_view l = chunk.substr(at, nl - at);
      if (!carry.empty()) {
        carry.append(l);
        l = carry;
      }
      // Done after joining with carry, so a CR that ended one chunk is removed even when its LF
      // began the next.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      const bool more = line(l);
      carry.clear();
      if (!more) return;
    }
    carry.append(chunk.substr(at));
    if (carry.size() > (1u << 20)) return;  // no line of a day file
  }
}

struct TDayFileRef {
  std::string Path;
  // Columns[k] is the answer's column for the file's k-th value, the time field not counted. Files
  // written with other probes or another order thus land in the right places.
  std::vector<std::size_t> Columns;  // of each probe of its header
};

}  // namespace

// ---- the rows of a history answer --------------------------------------------------------

// Rows of a fixed number of columns, thinned while they come: every Step-th row is kept,
// and when twice the limit are kept every other one goes and Step doubles.
class TKelvodApi::TRows {
 public:
  explicit TRows(std::size_t columns) : columns_(columns) {}
  std::size_t Columns() const { return columns_; }

  void Add(std::int64_t ms, const std::int32_t* values) {
    // Counts every row offered, kept or not. With step_ 4 only rows 0, 4, 8 and so on are stored.
    if (seen_++ % step_ != 0) return;
    times_.push_back(ms);
    values_.insert(values_.end(), values, values + columns_);
    if (times_.size() < 2 * kMaxHistoryRows) return;
    // Moves rows 0, 2, 4 and so on down to the front, times and values alike. What stays are
    // multiples of the doubled step, so the next row kept continues the same spacing; memory stays
    // below twice the limit however long the range is.
    for (std::size_t i = 0; 2 * i < times_.size(); ++i) {
      times_[i] = times_[2 * i];
      std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(2 * i * columns_), columns_,
                  values_.begin() + static_cast<std::ptrdiff_t>(i * columns_));
    }
    times_.resize((times_.size() + 1) / 2);
    values_.resize(times_.size() * columns_);
    step_ *= 2;
  }

  // The rows in time order, evenly thinned to the limit.
  std::vector<std::size_t> Order() const {
    std::vector<std::size_t> order(times_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Arrival order need not be time order, for instance when the clock was set back between two
    // lines of a file. Rows with equal times keep the order they came in. Only indices are sorted,
    // to be passed to Time and Values.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return times_[a] < times_[b]; });
    if (order.size() <= kMaxHistoryRows) return order;
    std::vector<std::size_t> thin(kMaxHistoryRows);
    // Picks rows at even distances by integer division. With a limit of 4 and 6 rows it takes 0,
    // 1, 3 and 4; as there are more rows than places, no row is picked twice.
    for (std::size_t i = 0; i < thin.size(); ++i) thin[i] = order[i * order.size() / thin.size()];
    return thin;
  }
  std::int64_t Time(std::size_t row) const { return times_[row]; }
  const std::int32_t* Values(std::size_t row) const { return values_.data() + row * columns_; }

 private:
  std::size_t columns_;
  std::uint64_t seen_ = 0;
  std::uint64_t step_ = 1;
  std::vector<std::int64_t> times_;
  std::vector<std::int32_t> values_;
};

// ---- the ring ----------------------------------------------------------------------------

void TKelvodApi::TPoints::Push(std::int64_t ms, const std::int32_t* values, std::size_t stride) {
  // Times has one entry a row and Values has stride of them, so row i starts at i * stride. Push
  // and PopOldest have to change both together with the same stride, or rows and times drift
  // apart.
  Times.push_back(ms);
  Values.insert(Values.end(), values, values + stride);
}

void TKelvodApi::TPoints::PopOldest(std::size_t stride) {
  Times.pop_front();
  Values.erase(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(stride));
}

TKelvodApi::TKelvodApi(const TKelvodService& service)
    : service_(service), processStart_(ProcessStartTime()) {}
TKelvodApi::~TKelvodApi() = default;

void TKelvodApi::Event(const TKelvodEvent& e) {
  // Only readings with values are stored; failures and state changes leave the ring as it is, so a
  // gap simply has no rows.
  if (e.Kind != TKelvodEventKind::ekReading || e.Values.empty()) return;
  TRing& ring = rings_[e.Sensor];
  const std::size_t stride = e.Values.size();
  // The names must match in number and order, since a ring stores bare numbers under one list of
  // probes. After any change the ring starts afresh; otherwise old numbers would show up under the
  // new names.
  bool same = ring.Probes.size() == stride;
  for (std::size_t i = 0; same && i < stride; ++i) same = ring.Probes[i] == e.Values[i].Probe;
  if (!same) {
    ring = TRing{};
    for (const TKelvodValue& v : e.Values) ring.Probes.push_back(v.Probe);
  }
  const std::int64_t ms = UnixMs(e.Time);
  // Makes room before the new point is added, so Recent never holds more than kRecentPoints. The
  // oldest points leave first, each either moving to Minutes or being dropped.
  while (!ring.Recent.Times.empty() && (ring.Recent.Times.size() >= kRecentPoints ||
                                        ring.Recent.Times.front() < ms - kRecentMs)) {
    const std::int64_t t = ring.Recent.Times.front();
    // The first point to leave in each minute stands for it: with one every 10 s, the one at
    // 09:15:00 is kept and those from 09:15:10 to 09:15:50 are dropped. It is a sample, not an
    // average.
    if (ring.Minutes.Times.empty() ||
        FloorDiv(t, kMinuteMs) != FloorDiv(ring.Minutes.Times.back(), kMinuteMs)) {
      row_.assign(ring.Recent.Values.begin(),
                  ring.Recent.Values.begin() + static_cast<std::ptrdiff_t>(stride));
      ring.Minutes.Push(t, row_.data(), stride);
    }
    ring.Recent.PopOldest(stride);
  }
  while (!ring.Minutes.Times.empty() &&
         (ring.Minutes.Times.front() < ms - kDayMs || ring.Minutes.Times.size() > kMinutePoints))
    ring.Minutes.PopOldest(stride);
  row_.resize(stride);
  for (std::size_t i = 0; i < stride; ++i) row_[i] = e.Values[i].Hundredths;
  ring.Recent.Push(ms, row_.data(), stride);
  // Must come last: Forget may erase entries of rings_, so the reference ring is not to be used
  // after it. The comparison keeps the search through all pollers out of the usual reading.
  if (rings_.size() > service_.Pollers().size()) Forget();
}

// The rings of sensors a reload removed.
void TKelvodApi::Forget() {
  // Quadratic in the number of sensors, which is acceptable because it runs only when there are
  // more rings than pollers. erase returns the next iterator, as the erased one may not be
  // advanced.
  for (auto it = rings_.begin(); it != rings_.end();) {
    const auto& pollers = service_.Pollers();
    const bool kept = std::any_of(pollers.begin(), pollers.end(),
                                  [&](const auto& p) { return p->Config().Name == it->first; });
    it = kept ? std::next(it) : rings_.erase(it);
  }
}

// ---- /metrics ----------------------------------------------------------------------------

namespace {

using S = TKelvodSensorState;
// The position here is the offset from kiState, used by both MakeKeys and Metrics; the order may
// change, but both have to go through this array.
constexpr S kStates[] = {S::ssStarting, S::ssUp, S::ssStale, S::ssDown};

// Where each line's key sits among a sensor's keys; two per probe follow the last.
enum TKeyIndex : std::size_t {
  // The order must be the one in which MakeKeys adds its keys, or values appear under other names.
  // kiBucket takes one key more than there are bounds, for "+Inf". Probe v has its temperature at
  // kiProbes + 2 * v and its threshold state right after.
  kiUp = 0,
  kiState = kiUp + 1,
  kiLastSuccess = kiState + std::size(kStates),
  kiPolls,
  kiReadings,
  kiErrors,
  kiBucket = kiErrors + KelvodFailureKinds,
  kiSum = kiBucket + KelvodReplyBucketsUs.size() + 1,
  kiCount,
  kiProbes,  // the temperature's, then the threshold state's
};

// The histogram's le values: "0.001", ..., "+Inf".
const std::vector<std::string>& BucketBounds() {
  // Built on the first call and then shared. Bounds in microseconds become seconds: 1000 gives
  // "0.001".
  static const std::vector<std::string> le = [] {
    std::vector<std::string> v;
    for (const std::int64_t us : KelvodReplyBucketsUs) {
      std::string s;
      AppendDouble(s, static_cast<double>(us) / 1e6);
      v.push_back(s);
    }
    v.emplace_back("+Inf");
    return v;
  }();
  return le;
}

// Order counts as well as names, because the keys of a probe are found by its position.
bool SameProbes(const std::vector<std::string>& probes, const std::vector<TKelvodValue>& values) {
  if (probes.size() != values.size()) return false;
  for (std::size_t i = 0; i < probes.size(); ++i)
    if (probes[i] != values[i].Probe) return false;
  return true;
}

template <class T>
void Line(std::string& out, std::string_view key, T v) {
  out += key;
  if constexpr (std::is_floating_point_v<T>)
    AppendDouble(out, v);
  else
    AppendInt(out, v);
  out += '\n';
}

}  // namespace

void TKelvodApi::MakeKeys(TSensorKeys& k, const std::string& name,
                          const std::vector<TKelvodValue>& values) {
  // Builds everything of a sensor's lines up to the value, escaping included, so that a scrape
  // only copies text and appends numbers. All keys lie in one string and Ends notes where each one
  // stops; offsets stay right when Text grows and moves.
  k.Name = name;
  k.Probes.clear();
  for (const TKelvodValue& v : values) k.Probes.push_back(v.Probe);
  k.Text.clear();
  k.Ends.clear();
  auto key = [&](const char* series, const char* label, std::string_view value) {
    Series(k.Text, series, name);
    if (label != nullptr) Label(k.Text, label, value);
    k.Text += "} ";
    k.Ends.push_back(static_cast<std::uint32_t>(k.Text.size()));
  };
  // From here on the calls follow TKeyIndex one by one; a new series needs its place in both.
  key("nuv_sensor_up", nullptr, {});
  for (const S s : kStates) key("nuv_sensor_state", "state", KelvodStateName(s));
  key("nuv_sensor_last_success_timestamp_seconds", nullptr, {});
  key("nuv_sensor_polls_total", nullptr, {});
  key("nuv_sensor_readings_total", nullptr, {});
  for (std::size_t f = 0; f < KelvodFailureKinds; ++f)
    key("nuv_sensor_errors_total", "kind", KelvodFailureName(static_cast<TKelvodFailure>(f)));
  for (const std::string& le : BucketBounds())
    key("nuv_sensor_reply_duration_seconds_bucket", "le", le);
  key("nuv_sensor_reply_duration_seconds_sum", nullptr, {});
  key("nuv_sensor_reply_duration_seconds_count", nullptr, {});
  for (const std::string& probe : k.Probes) {
    key("nuv_sensor_temperature_celsius", "probe", probe);
    key("nuv_sensor_threshold_state", "probe", probe);
  }
}

void TKelvodApi::ProcessPart(std::string& out) const {
  // What cannot be read is left out, not reported as 0, for CPU, memory, the descriptor limit and
  // the start time. An unlimited descriptor count is left out too, as it has no useful number.
  TProcStat st;
  if (ReadProcStat(st)) {
    Plain(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
          st.CpuSeconds);
    Plain(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
          st.ResidentBytes);
    Plain(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
          st.VirtualBytes);
  }
  Plain(out, "process_open_fds", "gauge", "Number of open file descriptors.", OpenFds());
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY)
    Plain(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
          static_cast<double>(fds.rlim_cur));
  if (processStart_ > 0)
    Plain(out, "process_start_time_seconds", "gauge",
          "Start time of the process since the Unix epoch in seconds.", processStart_);
}

TKelvodHttpResponse TKelvodApi::Metrics(const TKelvodHttpRequest&) {
  const auto& pollers = service_.Pollers();
  // Keys are cached by position. After a reload another sensor may stand at the same index, which
  // the comparison of names below notices; new entries are recognised by their empty Ends.
  keys_.resize(pollers.size());
  for (std::size_t i = 0; i < pollers.size(); ++i) {
    const TKelvodPoller& p = *pollers[i];
    TSensorKeys& k = keys_[i];
    if (k.Ends.empty() || k.Name != p.Config().Name || !SameProbes(k.Probes, p.LastValues()))
      MakeKeys(k, p.Config().Name, p.LastValues());
  }
  TKelvodHttpResponse r;
  r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  std::string& out = r.Body;
  // Last time's size plus an eighth and 4 KiB, so the text seldom has to be moved while it grows.
  out.reserve(metricsSize_ + metricsSize_ / 8 + 4096);

  Family(out, "nuv_sensor_up", "gauge", "1 while the sensor is up, else 0.");
  // Each family loops over all sensors, not each sensor over all families, because the text format
  // wants the samples of one family together under its header.
  for (std::size_t i = 0; i < pollers.size(); ++i)
    Line(out, keys_[i].Key(kiUp), pollers[i]->State() == S::ssUp ? 1 : 0);
  Family(out, "nuv_sensor_state", "gauge",
         "The sensor's state: 1 for the current one (starting, up, stale, "
         "down), 0 for the others.");
  for (std::size_t i = 0; i < pollers.size(); ++i)
    for (std::size_t s = 0; s < std::size(kStates); ++s)
      Line(out, keys_[i].Key(kiState + s), pollers[i]->State() == kStates[s] ? 1 : 0);
  Family(out, "nuv_sensor_temperature_celsius", "gauge",
         "A probe's last reading, calibrated; only while the sensor is up and "
         "its last poll "
         "brought a valid record.");
  for (std::size_t i = 0; i < pollers.size(); ++i) {
    const TKelvodPoller& p = *pollers[i];
    // Without a fresh valid record the series is missing from the page, so an old temperature is
    // not passed off as a current one.
    if (p.State() != S::ssUp || !p.Stats().LastPollOk) continue;
    const auto& values = p.LastValues();
    for (std::size_t v = 0; v < values.size(); ++v) {
      out += keys_[i].Key(kiProbes + 2 * v);
      AppendHundredths(out, values[v].Hundredths);
      out += '\n';
    }
  }
  Family(out, "nuv_sensor_threshold_state", "gauge",
         "A probe's threshold state: 0 normal, 1 high (above High), -1 low "
         "(below Low); only "
         "for sensors with High or Low, while up and their last poll brought a "
         "valid record.");
  for (std::size_t i = 0; i < pollers.size(); ++i) {
    const TKelvodPoller& p = *pollers[i];
    const auto& states = p.ThresholdStates();
    // The sizes are compared because states is indexed in step with the probes, and the keys exist
    // only for the probes in LastValues.
    if (p.State() != S::ssUp || !p.Stats().LastPollOk || states.size() != p.LastValues().size())
      continue;
    for (std::size_t v = 0; v < states.size(); ++v) {
      if (states[v] == TKelvodThresholdState::tsUnknown) continue;
      Line(out, keys_[i].Key(kiProbes + 2 * v + 1),
           states[v] == TKelvodThresholdState::tsHigh  ? 1
           : states[v] == TKelvodThresholdState::tsLow ? -1
                                                       : 0);
    }
  }
  Family(out, "nuv_sensor_last_success_timestamp_seconds", "gauge",
         "When the sensor's last valid record came, in Unix seconds; 0 before "
         "the first.");
  for (std::size_t i = 0; i < pollers.size(); ++i) {
    const TKelvodPollStats& st = pollers[i]->Stats();
    Line(out, keys_[i].Key(kiLastSuccess), st.LastSuccess ? Seconds(*st.LastSuccess) : 0.0);
  }
  Family(out, "nuv_sensor_polls_total", "counter", "Queries sent to the sensor.");
  for (std::size_t i = 0; i < pollers.size(); ++i)
    Line(out, keys_[i].Key(kiPolls), pollers[i]->Stats().Polls);
  Family(out, "nuv_sensor_readings_total", "counter", "Valid records received from the sensor.");
  for (std::size_t i = 0; i < pollers.size(); ++i)
    Line(out, keys_[i].Key(kiReadings), pollers[i]->Stats().Readings);
  Family(out, "nuv_sensor_errors_total", "counter",
         "Failed polls and connection attempts by kind: refused, reset, "
         "timeout (no reply or no "
         "connection in time), bad_reply, closed (by the peer), lookup (of the "
         "name), other.");
  for (std::size_t i = 0; i < pollers.size(); ++i)
    for (std::size_t f = 0; f < KelvodFailureKinds; ++f)
      Line(out, keys_[i].Key(kiErrors + f), pollers[i]->Stats().Failures[f]);
  Family(out, "nuv_sensor_reply_duration_seconds", "histogram",
         "Time from a query to its valid record.");
  for (std::size_t i = 0; i < pollers.size(); ++i) {
    const TKelvodPollStats& st = pollers[i]->Stats();
    // Histogram buckets of the format are cumulative, while the poller counts each reply in one
    // bucket: counts 2, 3, 1 go out as 2, 5, 6. ReplyBuckets has to be one longer than
    // KelvodReplyBucketsUs, for "+Inf"; the final sum is that bucket and the count, which must
    // agree.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < st.ReplyBuckets.size(); ++b) {
      cumulative += st.ReplyBuckets[b];
      Line(out, keys_[i].Key(kiBucket + b), cumulative);
    }
    Line(out, keys_[i].Key(kiSum), static_cast<double>(st.ReplySumUs) / 1e6);
    Line(out, keys_[i].Key(kiCount), cumulative);
  }

  // The process part is read at most once a second (the count of open descriptors
  // lists /proc/self/fd, which costs more than the rest with many sensors): its values
  // may be up to 1 s old.
  const std::int64_t now = KelvodNowMs();
  // The last test covers a clock that reads less than the stored time; without it the old text
  // would stay until the clock had caught up.
  if (processText_.empty() || now - processAtMs_ >= 1000 || now < processAtMs_) {
    processText_.clear();
    ProcessPart(processText_);
    processAtMs_ = now;
  }
  out += processText_;
  metricsSize_ = out.size();
  return r;
}

// ---- /api/sensors ------------------------------------------------------------------------

TKelvodHttpResponse TKelvodApi::Sensors(const TKelvodHttpRequest& request) {
  using S = TKelvodSensorState;
  const TKelvodTime now = std::chrono::system_clock::now();
  const auto& pollers = service_.Pollers();
  TBody b;
  std::string& out = b.Text;
  out.reserve(400 * pollers.size() + 64);
  out += "{\"time\":";
  // Taken after the key and before the value, so that only the value is left out of the hash.
  std::size_t from = out.size();
  AppendQuoted(out, UtcIsoTime(now));
  b.ClockFrom(from);
  out += ",\"sensors\":[";
  for (std::size_t n = 0; n < pollers.size(); ++n) {
    const TKelvodPoller& p = *pollers[n];
    const TKelvodSensorConfig& c = p.Config();
    const TKelvodPollStats& st = p.Stats();
    out += n ? ",{\"name\":" : "{\"name\":";
    AppendQuoted(out, c.Name);
    out += ",\"server\":";
    AppendQuoted(out, c.Server);
    out += ",\"port\":";
    AppendInt(out, c.PortNum);
    out += ",\"interval\":";
    AppendSeconds(out, c.IntervalMs);
    out += ",\"state\":\"";
    out += KelvodStateName(p.State());
    out += "\",\"reason\":";
    // The reason is shown only in the states stale and down; in the others null goes out even if a
    // text is stored.
    if ((p.State() == S::ssStale || p.State() == S::ssDown) && !st.StateReason.empty())
      AppendQuoted(out, st.StateReason);
    else
      out += "null";
    out += ",\"since\":";
    AppendQuoted(out, UtcIsoTime(st.StateSince));
    out += ",\"last_reading\":";
    if (st.LastSuccess)
      AppendQuoted(out, UtcIsoTime(*st.LastSuccess));
    else
      out += "null";
    out += ",\"age_seconds\":";
    from = out.size();
    if (st.LastSuccess)
      AppendSeconds(out, UnixMs(now) - UnixMs(*st.LastSuccess));
    else
      out += "null";
    b.ClockFrom(from);
    for (const auto& [key, limit] :
         {std::pair{",\"high\":", c.High}, std::pair{",\"low\":", c.Low}}) {
      out += key;
      if (limit)
        AppendHundredths(out, *limit);
      else
        out += "null";
    }
    out += ",\"polls\":";
    // This count is part of the hash, so the tag changes with each poll even when the temperature
    // stays the same; a 304 is possible only between polls.
    AppendInt(out, st.Polls);
    out += ",\"errors\":";
    AppendInt(out, st.FailureCount());
    out += ",\"probes\":[";
    const auto& states = p.ThresholdStates();
    for (std::size_t i = 0; i < p.LastValues().size(); ++i) {
      const TKelvodValue& v = p.LastValues()[i];
      out += i ? ",{\"name\":" : "{\"name\":";
      AppendQuoted(out, v.Probe);
      out += ",\"value\":";
      AppendHundredths(out, v.Hundredths);
      out += ",\"unit\":\"";
      out += kDegrees;
      out += "\",\"threshold\":";
      const TKelvodThresholdState t =
          i < states.size() && (c.High || c.Low) ? states[i] : TKelvodThresholdState::tsUnknown;
      // A sensor without High and Low gets null here, whatever states holds, and so does a probe
      // that has no entry in states.
      out += t == TKelvodThresholdState::tsHigh     ? "\"high\""
             : t == TKelvodThresholdState::tsLow    ? "\"low\""
             : t == TKelvodThresholdState::tsNormal ? "\"normal\""
                                                    : "null";
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return JsonAnswer(request, b);
}

// ---- /api/sensors/NAME/history -----------------------------------------------------------

void TKelvodApi::AddRing(TRows& rows, const TRing& ring, std::int64_t after,
                         const std::vector<std::size_t>& columns, std::int64_t fromMs,
                         std::int64_t toMs) const {
  const std::size_t stride = ring.Probes.size();
  std::vector<std::int32_t> row(rows.Columns());
  // The older minute points go before the recent ones, so the rows come nearly sorted.
  for (const TPoints* points : {&ring.Minutes, &ring.Recent})
    for (std::size_t i = 0; i < points->Times.size(); ++i) {
      const std::int64_t t = points->Times[i];
      // Points up to the newest file row are skipped, since the files already cover that time and
      // the rows would appear twice. When no file gave a row, after is INT64_MIN and the whole
      // ring counts.
      if (t <= after || t < fromMs || t > toMs) continue;
      std::fill(row.begin(), row.end(), kNone);
      for (std::size_t k = 0; k < stride; ++k) row[columns[k]] = points->Values[i * stride + k];
      rows.Add(t, row.data());
    }
}

TKelvodHttpResponse TKelvodApi::History(const TKelvodHttpRequest& request,
                                        const std::string& sensor) {
  const TKelvodPoller* poller = nullptr;
  for (const auto& p : service_.Pollers())
    if (p->Config().Name == sensor) poller = p.get();
  if (poller == nullptr) return JsonError(404, "no sensor named " + sensor);
  const std::string& name = poller->Config().Name;

  std::int64_t toMs = UnixMs(std::chrono::system_clock::now());
  // Without parameters the range is the last 24 hours. from alone runs until now; to alone covers
  // the 24 hours before it, which is why fromMs is set again below once to is known.
  std::int64_t fromMs = toMs - kDayMs;
  std::string text;
  const bool hasFrom = QueryValue(request.Query, "from", text);
  if (hasFrom && !ParseTime(text, fromMs))
    return JsonError(400, "from: not a time (ISO-8601 UTC or Unix seconds): " + text);
  if (QueryValue(request.Query, "to", text)) {
    if (!ParseTime(text, toMs))
      return JsonError(400, "to: not a time (ISO-8601 UTC or Unix seconds): " + text);
    if (!hasFrom) fromMs = toMs - kDayMs;
  }
  if (fromMs > toMs) return JsonError(400, "from is after to");

  // The columns: the sensor's probes now, then those of older files and of the ring.
  std::vector<std::string> probes;
  // Returns the column of a probe and adds one at the end for a new name. Columns are never moved,
  // so indices handed out earlier stay right; equal names share one.
  auto column = [&](const std::string& probe) {
    const auto it = std::find(probes.begin(), probes.end(), probe);
    if (it != probes.end()) return static_cast<std::size_t>(it - probes.begin());
    probes.push_back(probe);
    return probes.size() - 1;
  };
  // The current probes are entered first, so they lead the answer in the sensor's own order even
  // if older files list them otherwise.
  for (const TKelvodValue& v : poller->LastValues()) column(v.Probe);

  // Only the sensor's own folder, and in it only names the history writes.
  std::vector<TDayFileRef> files;
  if (const TKelvodHistory* history = service_.History()) {
    const std::string folder = history->SensorFolder(name);
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        std::int64_t day = 0;
        // Compares whole days since 1970, so files that cannot overlap the range are not opened.
        // fromMs can be negative when "to" lies on the first day of 1970, hence FloorDiv.
        if (KelvodDayOfFileName(e->d_name, day) && day >= FloorDiv(fromMs, kDayMs) &&
            day <= FloorDiv(toMs, kDayMs))
          names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    // readdir gives names in no fixed order; sorting makes the column order, and with it the
    // answer and its ETag, the same each time.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      TDayFileRef f{folder + "/" + n, {}};
      const int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Only the header is read in this pass: returning false stops after the first line. Field 0
      // is the time, so the probes start at 1. Names may be quoted, hence the CSV parser.
      ForEachLine(fd, [&](std::string_view header) {
        const std::vector<std::string> fields = ParseCsvRecord(header);
        for (std::size_t i = 1; i < fields.size(); ++i) f.Columns.push_back(column(fields[i]));
        return false;
      });
      ::close(fd);
      if (!f.Columns.empty()) files.push_back(std::move(f));
    }
  }
  const auto ring = rings_.find(name);
  std::vector<std::size_t> ringColumns;
  if (ring != rings_.end())
    for (const std::string& probe : ring->second.Probes) ringColumns.push_back(column(probe));

  // The width is fixed from here on, so every header and the ring must have been through column
  // before. That is why the files are opened twice.
  TRows rows(probes.size());
  std::vector<std::int32_t> row(probes.size());
  std::int64_t newest = INT64_MIN;  // the newest row of the files in the range
  for (const TDayFileRef& f : files) {
    const int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    bool header = true;
    ForEachLine(fd, [&](std::string_view line) {
      if (std::exchange(header, false)) return true;
      const std::size_t comma = line.find(',');
      std::int64_t t = 0;
      // A line without a comma or with an unreadable time is passed over and reading goes on, so
      // one damaged line does not cost the rest of the file.
      if (comma == std::string_view::npos || !ParseTime(line.substr(0, comma), t) || t < fromMs ||
          t > toMs)
        return true;
      std::fill(row.begin(), row.end(), kNone);
      std::size_t k = 0;
      // Values are plain numbers, so cutting at commas is enough. Fields beyond the header's are
      // ignored, and missing, empty or unreadable ones keep kNone, which becomes null.
      for (std::size_t at = comma + 1; at <= line.size() && k < f.Columns.size(); ++k) {
        std::size_t end = line.find(',', at);
        if (end == std::string_view::npos) end = line.size();
        std::int32_t v = 0;
        if (ParseHundredths(line.substr(at, end - at), v)) row[f.Columns[k]] = v;
        at = end + 1;
      }
      // Only rows inside the range count, since AddRing uses this as the point from which the ring
      // takes over.
      newest = std::max(newest, t);
      rows.Add(t, row.data());
      return true;
    });
    ::close(fd);
  }
  if (ring != rings_.end()) AddRing(rows, ring->second, newest, ringColumns, fromMs, toMs);

  TBody b;
  std::string& out = b.Text;
  out += "{\"sensor\":";
  AppendQuoted(out, name);
  out += ",\"probes\":[";
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (i) out += ',';
    AppendQuoted(out, probes[i]);
  }
  out += "]";
  // The window moves with the clock when it is not given: not part of the tag.
  const std::size_t window = out.size();
  out += ",\"from\":\"" + UtcIsoTime(FromUnixMs(fromMs)) + "\",\"to\":\"" +
         UtcIsoTime(FromUnixMs(toMs)) + "\"";
  b.ClockFrom(window);
  out += ",\"rows\":[";
  const std::vector<std::size_t> order = rows.Order();
  // An estimate, about 30 characters for the time and brackets and 8 for each value; a wrong one
  // costs only a reallocation.
  out.reserve(out.size() + order.size() * (30 + 8 * probes.size()));
  for (std::size_t n = 0; n < order.size(); ++n) {
    out += n ? ",[\"" : "[\"";
    out += UtcIsoTime(FromUnixMs(rows.Time(order[n])));
    out += '"';
    const std::int32_t* values = rows.Values(order[n]);
    for (std::size_t k = 0; k < probes.size(); ++k) {
      out += ',';
      if (values[k] == kNone)
        out += "null";
      else
        AppendHundredths(out, values[k]);
    }
    out += ']';
  }
  out += "]}";
  return JsonAnswer(request, b);
}

}  // namespace nuv
