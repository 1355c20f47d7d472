/*
 * Turns an ini file and the --sensor options into one checked TKelvodConfig, or throws
 * EKelvodConfigError naming the file, line, section and key at fault. LoadKelvodConfig drives it:
 * ScanIni finds where each section and key stands, the ini object supplies the values, and
 * ForEachKey joins the two and hands each pair to the reader of its kind of section. Readers check
 * single values as they meet them and rules across keys once the section is done. The sensors of
 * the options are added last, through the same setters and the same test for duplicates.
 */
#include "Kelvod/KelvodConfig.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <nuv/IniFiles/IniFiles.h>
#include <nuv/WSocket/WSocket.h>
#include <nuv/platform/rtl/CodePages.h>

namespace nuv {

namespace {

// Both names are compared without regard to case and are reserved: a section so named is never
// read as a sensor, and ParseSensorOption refuses them as sensor names.
constexpr const char* kServiceSection = "Kelvod";
constexpr const char* kMqttSection = "MQTT";

// Changes ASCII letters only. The bytes of UTF-8 letters beyond ASCII stay as they are, so names
// that differ only in the case of such a letter count as different.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Strips blanks and control characters at both ends. The cast to unsigned char matters: with a
// signed char, UTF-8 bytes from 0x80 up would be negative and be cut off as well.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

// Where each section and key of an ini file stands. The ini object keeps no line
// numbers, so the text is scanned here by the same rules the object reads it with.
struct TScanKey {
  // Trimmed but spelled as in the file, so that errors show what the user wrote; comparisons go
  // through Lower.
  std::string Key;
  int Line;
};
struct TScanSection {
  std::string Name;
  int Line;
  // In file order, duplicates included; ForEachKey is what refuses those. Values are not kept
  // here.
  std::vector<TScanKey> Keys;
};

// The file as UTF-8 text (a UTF-16 file by its byte-order mark is converted).
std::string TextOf(const std::string& bytes) {
  // The first byte only suggests the byte order; the second must complete the mark, FF FE for
  // little-endian or FE FF for big-endian. Otherwise the bytes are taken as UTF-8 below.
  if (bytes.size() >= 2 && (static_cast<unsigned char>(bytes[0]) == 0xFF ||
                            static_cast<unsigned char>(bytes[0]) == 0xFE)) {
    const bool le = static_cast<unsigned char>(bytes[0]) == 0xFF;
    if (static_cast<unsigned char>(bytes[1]) == (le ? 0xFE : 0xFF)) {
      std::u16string units;
      // Starts behind the mark and takes whole pairs only, so an odd last byte is dropped. With FF
      // FE 41 00 the one pair is a = 0x41, b = 0x00, which gives the unit 0x0041, "A".
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(le ? (b << 8 | a) : (a << 8 | b));
      }
      std::string out;
      WideToMultiByte(CP_UTF8, units, out);
      return out;
    }
  }
  // The UTF-8 mark has to go, or it would stick to the first line, and a "[Section]" there would
  // no longer begin with '['.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
  return bytes;
}

// Walks the text line by line and records each section header and key with its line number. Throws
// for a line within a section that is neither blank, a comment, a header nor key=value, so a
// typing error is reported and not skipped.
std::vector<TScanSection> ScanIni(const std::string& file, const std::string& text) {
  std::vector<TScanSection> sections;
  int line = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    // Counted before any line is skipped, so blank and comment lines count too and the numbers
    // match those of an editor.
    ++line;
    const std::string t = Trim(std::string_view(text).substr(at, end - at));
    // CR LF, LF or a lone CR ends a line.
    at = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']' && t.size() >= 2) {
      sections.push_back({Trim(std::string_view(t).substr(1, t.size() - 2)), line, {}});
      continue;
    }
    if (sections.empty()) continue;  // lines before the first section are not read
    // The first '=' divides key and value, so a value may itself hold '='. A line with no '=' and
    // one with nothing before it both end up with an empty key and are refused.
    const std::size_t eq = t.find('=');
    const std::string key = eq == std::string::npos ? std::string() : Trim(t.substr(0, eq));
    if (key.empty())
      throw EKelvodConfigError(file, line, sections.back().Name, "",
                               "not a key=value line: '" + t + "'");
    sections.back().Keys.push_back({key, line});
  }
  return sections;
}

// Parses whole texts only; from_chars takes no sign "+" and no blanks, both refused.
bool ParseNumber(const std::string& text, double& v) {
  // Exponents are refused by their letter, as from_chars would accept "1e3". It would also accept
  // "inf" and "nan", which the isfinite test below turns away.
  if (text.empty() || text.find_first_of("eE") != std::string::npos) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  const auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e && std::isfinite(v);
}

// Takes digits only, so signs, blanks and fractions are refused; leading zeros pass. At most 18
// digits are let through, which always fit a long long, so stoll cannot throw for overflow. v may
// be changed even when the answer is false, because the range is tested last.
bool ParseWhole(const std::string& text, long long lo, long long hi, long long& v) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  v = std::stoll(text);
  return v >= lo && v <= hi;
}

// Reads seconds and gives milliseconds: "0.25" becomes 250. The small allowance below min keeps a
// bound such as 0.1 from being refused over floating-point rounding. ms is left alone when the
// text is refused, so a default in it survives.
bool ParseSeconds(const std::string& text, double min, double max, std::uint32_t& ms) {
  double v = 0;
  if (!ParseNumber(text, v) || v < min - 1e-9 || v > max) return false;
  ms = static_cast<std::uint32_t>(std::llround(v * 1000));
  return true;
}

// The limit of 64 counts bytes, not letters, and any byte from 0x80 up passes, so UTF-8 letters
// are allowed. With no '/' and no '.' in front, a name can be neither a path nor "..".
bool ValidSensorName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 64) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Looser than a sensor's name: blanks, punctuation and UTF-8 are allowed, while control
// characters, line breaks among them, are not.
bool ValidProbeName(const std::string& name) {
  if (name.empty()) return false;
  for (const char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
  return true;
}

// "Name12" with prefix "name": 12. 0 when the key is not prefix + a probe number.
int ProbeIndex(const std::string& key, const char* prefix) {
  // The prefix must be given in lower case, since only the key is lowered before the two are
  // compared.
  const std::size_t n = std::strlen(prefix);
  // A leading zero is refused, so "Name1" and "Name01" cannot both mean probe 1 and slip past the
  // test for duplicate keys, which compares spellings.
  if (key.size() <= n || Lower(key.substr(0, n)) != prefix || key[n] == '0') return 0;
  long long v = 0;
  return ParseWhole(key.substr(n), 1, KelvodMaxProbes, v) ? static_cast<int>(v) : 0;
}

// The location of one value while a sensor is read, for the error it may raise.
struct TWhere {
  std::string File;
  // 0 where there is no line to name, as for a --sensor option; the message then leaves it out.
  int Line;
  std::string Section;
  std::string Key;
  // Being noreturn, it lets callers go on after a failed check as if the value were good, without
  // a return of their own.
  [[noreturn]] void Fail(const std::string& detail) const {
    throw EKelvodConfigError(File, Line, Section, Key, detail);
  }
};

// Takes a number or a service name such as "http". PortNum gets the number to use, and Port keeps
// the text as it was given.
void SetPort(TKelvodSensorConfig& s, const std::string& value, const TWhere& at) {
  long long v = 0;
  if (ParseWhole(value, 1, 65535, v)) {
    s.PortNum = static_cast<std::uint16_t>(v);
  } else {
    // Only a text that begins with a letter is looked up as a service. "0" or "70000", which
    // ParseWhole has just refused, therefore fails as a bad port and is not tried as a name.
    const bool name = !value.empty() && std::isalpha(static_cast<unsigned char>(value[0]));
    int resolved = 0;
    try {
      // A failed lookup throws a general Exception; it is turned into a configuration error here
      // so that the user sees the file and line.
      if (name) resolved = ResolvePort(value, "tcp");
    } catch (const Exception&) {
      at.Fail("unknown service name '" + value + "'");
    }
    if (!name || resolved <= 0 || resolved > 65535)
      at.Fail("'" + value + "' is not a port (1 to 65535, or a service name)");
    s.PortNum = static_cast<std::uint16_t>(resolved);
  }
  s.Port = value;
}

void SetServer(TKelvodSensorConfig& s, const std::string& value, const TWhere& at) {
  // An IPv6 address may come as "[::1]" and is kept without its brackets. A bracket still there
  // afterwards is refused, as are blanks and '/', which a pasted URL would bring.
  const std::string host = Unbracketed(value);
  if (host.empty() || host.find_first_of(" \t/[]") != std::string::npos)
    at.Fail("'" + value + "' is not a host name or address");
  s.Server = host;
}

void SetDegrees(std::int32_t& field, const std::string& value, const TWhere& at) {
  if (!ParseDegrees(value, field)) at.Fail("'" + value + "' is not a number of degrees");
}

// Stores one NameN or OffsetN. Keys may come in any order and leave gaps: Name3 alone makes names
// three long with two empty entries, which ProbeName later answers as "1" and "2". The two lists
// grow separately and may differ in length.
void SetProbe(std::vector<std::string>& names, std::vector<std::int32_t>& offsets, int index,
              bool isName, const std::string& value, const TWhere& at) {
  // Keys count probes from 1, the vectors from 0. ProbeIndex gives at least 1 for a key that
  // matches, so this cannot wrap.
  const auto i = static_cast<std::size_t>(index - 1);
  if (isName) {
    if (!ValidProbeName(value)) at.Fail("a probe name must not be empty or hold control characters");
    if (names.size() <= i) names.resize(i + 1);
    names[i] = value;
  } else {
    if (offsets.size() <= i) offsets.resize(i + 1, 0);
    SetDegrees(offsets[i], value, at);
  }
}

// Checks what only the whole sensor shows.
void FinishSensor(const TKelvodSensorConfig& s, const TWhere& section,
                  const std::map<std::string, int>& lines) {
  // Builds the place of an error from the key's own line, or from the section's line when the key
  // was not given, as with a missing Server.
  auto at = [&](const char* key) {
    const auto it = lines.find(Lower(key));
    return TWhere{section.File, it != lines.end() ? it->second : section.Line, section.Section, key};
  };
  if (s.Server.empty()) at("Server").Fail("missing: every sensor needs its Server");
  // Tested only when both limits are set. Equal limits are refused too.
  if (s.High && s.Low && *s.Low >= *s.High) at("Low").Fail("must be below High");
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < s.Names.size(); ++i) {
    // Empty entries are gaps left by SetProbe, not names given twice.
    if (s.Names[i].empty()) continue;
    // seen maps a name to the index of the first probe that has it, so the message can point to
    // that probe. Unlike sensor names, probe names are compared with regard to case.
    const auto [it, fresh] = seen.emplace(s.Names[i], i);
    if (!fresh)
      at(("Name" + std::to_string(i + 1)).c_str())
          .Fail("probe " + std::to_string(it->second + 1) + " has the name '" + s.Names[i] +
                "' already");
  }
}

// Calls take(at, key in lower case, value) for each key of the section, in file order;
// a key given twice is refused. Returns the line of each key, by its lower-case name.
template <class F>
std::map<std::string, int> ForEachKey(TNuvUtf8IniFile& ini, const std::string& file,
                                      const TScanSection& sec, F take) {
  std::map<std::string, int> lines;
  for (const TScanKey& k : sec.Keys) {
    const TWhere at{file, k.Line, sec.Name, k.Key};
    // Lower-case names make "Port" and "port" the same key. The test comes before the value is
    // read, as a lookup by name could not tell two such lines apart.
    const auto [it, fresh] = lines.emplace(Lower(k.Key), k.Line);
    if (!fresh) at.Fail("given twice (first at line " + std::to_string(it->second) + ")");
    take(at, Lower(k.Key), ini.ReadString(sec.Name, k.Key, ""));
  }
  return lines;
}

// Reads one sensor section. Keys that are absent leave the defaults of TKelvodSensorConfig in
// place; a key that is not known is an error, so a misspelt one cannot pass unnoticed.
TKelvodSensorConfig ReadSensor(TNuvUtf8IniFile& ini, const std::string& file,
                               const TScanSection& sec) {
  TKelvodSensorConfig s;
  s.Name = sec.Name;
  const TWhere section{file, sec.Line, sec.Name, ""};
  if (!ValidSensorName(sec.Name))
    section.Fail("a sensor name is letters, digits, '.', '_' and '-' (not first a '.')");
  const auto lines = ForEachKey(ini, file, sec, [&](const TWhere& at, const std::string& key,
                                                   const std::string& value) {
    if (key == "server") {
      SetServer(s, value, at);
    } else if (key == "port") {
      SetPort(s, value, at);
    } else if (key == "interval") {
      if (!ParseSeconds(value, 0.1, 86400, s.IntervalMs))
        at.Fail("'" + value + "' is not a number of seconds from 0.1 to 86400");
    } else if (key == "timeout") {
      if (!ParseSeconds(value, 0.1, 3600, s.TimeoutMs))
        at.Fail("'" + value + "' is not a number of seconds from 0.1 to 3600");
    } else if (key == "high" || key == "low") {
      // Goes through a local because High and Low are optional: assigning the parsed number is
      // what marks the limit as set, which FinishSensor relies on.
      std::int32_t v = 0;
      SetDegrees(v, value, at);
      (key == "high" ? s.High : s.Low) = v;
    } else if (key == "hysteresis") {
      SetDegrees(s.Hysteresis, value, at);
      if (s.Hysteresis < 0) at.Fail("must not be negative");
    } else if (const int n = ProbeIndex(at.Key, "name")) {
      // ProbeIndex gives 0 for no match, so a key such as "Name0", or one with a number above
      // KelvodMaxProbes, falls through to the unknown-key error.
      SetProbe(s.Names, s.Offsets, n, true, value, at);
    } else if (const int o = ProbeIndex(at.Key, "offset")) {
      SetProbe(s.Names, s.Offsets, o, false, value, at);
    } else {
      at.Fail("unknown key (a sensor takes Server, Port, Interval, Timeout, NameN, OffsetN, "
              "High, Low, Hysteresis)");
    }
  });
  // Has to wait until all keys are read, since they may stand in any order: Low can come before
  // High.
  FinishSensor(s, section, lines);
  return s;
}

void SetFlag(bool& flag, const std::string& value, const TWhere& at) {
  if (value == "0" || value == "1")
    flag = value == "1";
  else
    at.Fail("'" + value + "' is not 0 or 1");
}

// Empty is a valid value here, as ValidListenAddress accepts it.
void SetListen(TKelvodHttpConfig& http, const std::string& value, const TWhere& at) {
  if (!ValidListenAddress(value))
    at.Fail("'" + value + "' is not ADDR:PORT (a dotted or [IPv6] address and a port), nor empty");
  http.Listen = value;
}

// A file (or, with folder, a CA folder) the program can read: checked when the file is
// read, so that a mistyped path is refused at the start and not at each use.
std::string ReadablePath(const std::string& value, bool folder, const TWhere& at) {
  struct stat st{};
  // stat follows symbolic links, so a link to a readable file passes. The kind is tested as well
  // as the access, since a folder can be readable too and is welcome only where folder is set.
  if (value.empty() || ::stat(value.c_str(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || (folder && S_ISDIR(st.st_mode))) || ::access(value.c_str(), R_OK) != 0)
    at.Fail("'" + value + "' is not a readable " + (folder ? "CA file or folder" : "file"));
  return value;
}

void ReadService(TNuvUtf8IniFile& ini, const std::string& file, const TScanSection& sec,
                 TKelvodConfig& config) {
  ForEachKey(ini, file, sec, [&](const TWhere& at, const std::string& key, const std::string& value) {
    long long v = 0;
    if (key == "history") {
      // Taken as it stands, replacing the default folder that LoadKelvodConfig set beforehand.
      config.History = value;
    } else if (key == "retention") {
      if (!ParseWhole(value, 0, 36500, v)) at.Fail("'" + value + "' is not a number of days");
      config.RetentionDays = static_cast<int>(v);
    } else if (key == "listen") {
      SetListen(config.Http, value, at);
    } else if (key == "authtoken") {
      config.Http.AuthToken = value;
    } else if (key == "authmetrics") {
      SetFlag(config.Http.AuthMetrics, value, at);
    } else if (key == "tlscert") {
      config.Http.TlsCert = ReadablePath(value, false, at);
    } else if (key == "tlskey") {
      config.Http.TlsKey = ReadablePath(value, false, at);
    } else if (key == "tlsclientca") {
      config.Http.TlsClientCa = ReadablePath(value, true, at);
    } else {
      at.Fail("unknown key (the [Kelvod] section takes History, Retention, Listen, AuthToken, "
              "AuthMetrics, TlsCert, TlsKey, TlsClientCa)");
    }
  });
  // These rules span several keys and are tested after the loop, so the order of the keys in the
  // file does not matter. Errors name the section's line, as no single key is at fault.
  const TKelvodHttpConfig& h = config.Http;
  const TWhere section{file, sec.Line, sec.Name, ""};
  // True when exactly one of the two is given.
  if (h.TlsCert.empty() != h.TlsKey.empty())
    section.Fail("TlsCert and TlsKey go together: HTTPS needs both, plain HTTP neither");
  if (!h.TlsClientCa.empty() && h.TlsCert.empty())
    section.Fail("TlsClientCa needs TlsCert and TlsKey (client certificates are an HTTPS matter)");
}

// Fills config.Mqtt from the [MQTT] section. Keys that are absent keep the defaults of
// TKelvodMqttConfig.
void ReadMqtt(TNuvUtf8IniFile& ini, const std::string& file, const TScanSection& sec,
              TKelvodConfig& config) {
  TKelvodMqttConfig& m = config.Mqtt;
  ForEachKey(ini, file, sec, [&](const TWhere& at, const std::string& key, const std::string& value) {
    if (key == "broker") {
      std::string host;
      std::string port;
      bool hasPort = false;
      if (!SplitHostPort(value, host, port, hasPort))
        at.Fail("'" + value + "' is not HOST or HOST:PORT");
      // Without a port in the value, m.Port keeps its default. Unlike a sensor's Port, this one
      // must be a number; service names are not looked up.
      if (hasPort) {
        long long v = 0;
        if (!ParseWhole(port, 1, 65535, v)) at.Fail("'" + value + "' is not HOST or HOST:PORT");
        m.Port = static_cast<std::uint16_t>(v);
      }
      if (host.empty() || host.find_first_of(" \t/") != std::string::npos)
        at.Fail("'" + value + "' is not HOST or HOST:PORT");
      m.Broker = host;
    } else if (key == "topic") {
      // A topic level may not hold the wildcards, and the base is not empty.
      if (value.empty() || value.find_first_of("+#") != std::string::npos || value.front() == '/' ||
          value.back() == '/')
        at.Fail("'" + value + "' is not a topic (no '+', '#', no '/' at either end)");
      m.Topic = value;
    } else if (key == "user") {
      m.User = value;
    } else if (key == "password") {
      m.Password = value;
    } else if (key == "clientid") {
      m.ClientId = value;
    } else if (key == "discovery") {
      SetFlag(m.Discovery, value, at);
    } else if (key == "brokerca") {
      m.BrokerCa = ReadablePath(value, true, at);
    } else {
      at.Fail("unknown key (the [MQTT] section takes Broker, Topic, User, Password, ClientId, "
              "Discovery, BrokerCa)");
    }
  });
}

// A secret in a file that others may read is said, not refused.
void WarnOfSecrets(const std::string& file, TKelvodConfig& config) {
  // Without a secret in the configuration the file's permissions do not matter, and no warning is
  // given.
  if (config.Http.AuthToken.empty() && config.Mqtt.Password.empty()) return;
  // Any permission bit for the group or for others counts: mode 0640 brings the warning, 0600 does
  // not. If stat fails, nothing is said.
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    config.Warnings.push_back(file + " holds a secret (AuthToken or Password) and others may read it; "
                                     "chmod 600 it");
}

// Every sensor passes through here, from the file or from an option, so a name is unique over
// both, without regard to ASCII case. An option cannot replace a sensor of the file; it is refused
// as a duplicate.
void AddSensor(TKelvodConfig& config, TKelvodSensorConfig s, const TWhere& at) {
  for (const TKelvodSensorConfig& o : config.Sensors)
    if (SameName(o.Name, s.Name)) at.Fail("duplicate sensor '" + s.Name + "'");
  config.Sensors.push_back(std::move(s));
}

std::string EnvFolder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Only an absolute path is accepted from the variable; when it is unset, empty or relative, the
  // folder under HOME is used.
  if (v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + fallback;
}

}  // namespace

EKelvodConfigError::EKelvodConfigError(std::string file, int line, std::string section,
                                       std::string key, std::string detail)
    : Exception(""),
      file_(std::move(file)),
      line_(line),
      section_(std::move(section)),
      key_(std::move(key)),
      detail_(std::move(detail)) {
  // Built from the members, since the parameters have been moved from by now. Parts that are empty
  // or 0 are left out; a full message reads "/etc/k.ini:12: [Attic] Low: must be below High".
  std::string m;
  if (!file_.empty()) m += file_ + (line_ > 0 ? ":" + std::to_string(line_) : "") + ": ";
  if (!section_.empty()) m += "[" + section_ + "] ";
  if (!key_.empty()) m += key_ + ": ";
  SetMessage(m + detail_);
}

// i counts from 0, while the name made up for an unnamed probe counts from 1 as the keys do: index
// 2 without a name gives "3".
std::string TKelvodSensorConfig::ProbeName(std::size_t i) const {
  return i < Names.size() && !Names[i].empty() ? Names[i] : std::to_string(i + 1);
}

// In hundredths of a degree, as ParseDegrees makes them; probes past the end of the list have no
// offset.
std::int32_t TKelvodSensorConfig::ProbeOffset(std::size_t i) const {
  return i < Offsets.size() ? Offsets[i] : 0;
}

std::string DefaultKelvodConfigFile() { return EnvFolder("XDG_CONFIG_HOME", "/.config") + "/NUV/Kelvod.ini"; }

std::string DefaultKelvodHistoryFolder() {
  return EnvFolder("XDG_DATA_HOME", "/.local/share") + "/NUV/history";
}

// Splits HOST, HOST:PORT, [IPv6] or [IPv6]:PORT. It looks at the form only: host may come back
// empty and port may be any text, which callers check. port is left alone when there is none.
// False means a bracket without its close, or one followed by something other than ':'.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port, bool& hasPort) {
  hasPort = false;
  std::size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < text.size() && text[close + 1] != ':') return false;
    // For "[::1]:80" the bracket closes at 4 and the colon stands at 5; for "[::1]" there is no
    // port.
    colon = close + 1 < text.size() ? close + 1 : std::string::npos;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    colon = text.find(':');
  }
  // With no colon found, the count is npos and substr takes the whole text.
  host = Unbracketed(text.substr(0, colon));
  if (colon != std::string::npos) {
    // "host:" gives an empty port with hasPort set, so callers refuse it and do not fall back to a
    // default.
    port = text.substr(colon + 1);
    hasPort = true;
  }
  return true;
}

bool ValidListenAddress(const std::string& value) {
  if (value.empty()) return true;
  std::string host;
  std::string port;
  bool hasPort = false;
  long long n = 0;
  // Receives the parsed address, which is not used; 16 bytes are enough for either family.
  unsigned char a[16];
  // The address of a port is bracketed when it is an IPv6 one.
  return SplitHostPort(value, host, port, hasPort) && hasPort && ParseWhole(port, 1, 65535, n) &&
         inet_pton(HasIPv6Form(host) ? AF_INET6 : AF_INET, host.c_str(), a) == 1 &&
         (value.front() == '[') == HasIPv6Form(host);
}

bool ParseDegrees(const std::string& text, std::int32_t& hundredths) {
  double v = 0;
  // The bound also keeps the result within 32 bits: 100000 degrees are 10,000,000 hundredths.
  if (!ParseNumber(text, v) || std::fabs(v) > 100000) return false;
  // Rounded to the nearest hundredth, not cut off: "21.5" gives 2150 and "-0.126" gives -13. The
  // field is written only on success.
  hundredths = static_cast<std::int32_t>(std::llround(v * 100));
  return true;
}

TKelvodSensorConfig ParseSensorOption(const std::string& text) {
  const TWhere at{"--sensor " + text, 0, "", ""};
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) at.Fail("expected NAME=HOST:PORT");
  TKelvodSensorConfig s;
  s.Name = text.substr(0, eq);
  if (!ValidSensorName(s.Name) || SameName(s.Name, kServiceSection) ||
      SameName(s.Name, kMqttSection))
    at.Fail("a sensor name is letters, digits, '.', '_' and '-' (not first a '.')");
  std::string host;
  std::string port;
  bool hasPort = false;
  if (!SplitHostPort(text.substr(eq + 1), host, port, hasPort)) at.Fail("expected NAME=HOST:PORT");
  // A port given here may also be a service name, since SetPort takes both. Without one the
  // defaults of TKelvodSensorConfig stay.
  if (hasPort) SetPort(s, port, TWhere{at.File, 0, "", "Port"});
  SetServer(s, host, TWhere{at.File, 0, "", "Server"});
  return s;
}

// An empty file name means that there is no file, and the sensors come from the options alone.
// Throws at the first error, so a caller gets either a whole configuration or none.
TKelvodConfig LoadKelvodConfig(const std::string& file,
                               const std::vector<std::string>& sensorOptions) {
  TKelvodConfig config;
  config.File = file;
  // Set before the file is read, so that a History key can replace it.
  config.History = DefaultKelvodHistoryFolder();
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) throw EKelvodConfigError(file, 0, "", "", std::strerror(errno));
    // Every line is checked for its form here, before any value is read.
    const std::vector<TScanSection> sections = ScanIni(file, TextOf(bytes.str()));
    // Names first: the ini object reads a name given twice from its last section only.
    std::map<std::string, int> seen;
    for (const TScanSection& sec : sections)
      if (!seen.emplace(Lower(sec.Name), sec.Line).second)
        TWhere{file, sec.Line, sec.Name, ""}.Fail(
            (SameName(sec.Name, kServiceSection) ? std::string("the section is given twice")
                                                 : "duplicate sensor '" + sec.Name + "'") +
            " (first at line " + std::to_string(seen[Lower(sec.Name)]) + ")");
    TNuvUtf8IniFile ini(file, true);
    for (const TScanSection& sec : sections) {
      if (SameName(sec.Name, kServiceSection))
        ReadService(ini, file, sec, config);
      else if (SameName(sec.Name, kMqttSection))
        ReadMqtt(ini, file, sec, config);
      else
        AddSensor(config, ReadSensor(ini, file, sec), TWhere{file, sec.Line, sec.Name, ""});
    }
  }
  if (!file.empty()) WarnOfSecrets(file, config);
  // After the file, so that these sensors come last in config.Sensors and a clash is reported
  // against the option.
  for (const std::string& option : sensorOptions)
    AddSensor(config, ParseSensorOption(option), TWhere{"--sensor " + option, 0, "", ""});
  if (config.Sensors.empty())
    throw EKelvodConfigError(file, 0, "", "",
                             "no sensors to poll (give each a section, or use --sensor "
                             "NAME=HOST:PORT)");
  return config;
}

}  // namespace nuv
