// Kelvod's events and their one-line forms: text for a person (local time), JSON lines
// for scripts (UTC time, numbers as numbers), and the monitoring-plugin status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

using TKelvodTime = std::chrono::system_clock::time_point;

enum class TKelvodEventKind : std::uint8_t { ekReading, ekState, ekThreshold };

struct TKelvodValue {
  std::string Probe;
  std::int32_t Hundredths = 0;  // calibrated
  friend bool operator==(const TKelvodValue&, const TKelvodValue&) = default;
};

struct TKelvodEvent {
  TKelvodEventKind Kind = TKelvodEventKind::ekReading;
  TKelvodTime Time;
  std::string Sensor;
  std::vector<TKelvodValue> Values;  // ekReading
  // ekState: "up", "stale", "down"; ekThreshold: "high", "low", "normal".
  std::string State;
  std::string Reason;                  // stale and down
  std::optional<std::int64_t> AwayMs;  // up after stale or down: how long it was away
  std::string Probe;                   // ekThreshold
  std::int32_t Value = 0;              // ekThreshold: the reading
  std::int32_t Limit = 0;              // ekThreshold high or low: the limit crossed
};

// Hundredths as a decimal number with two decimals: 1606 "16.06", -6 "-0.06".
std::string FormatHundredths(std::int32_t hundredths);
void AppendHundredths(std::string& out, std::int32_t hundredths);
// "2026-12-25T10:15:03.120" in local time, and "2026-12-25T09:15:03.120Z" in UTC.
std::string LocalIsoTime(TKelvodTime t);
std::string UtcIsoTime(TKelvodTime t);
// s as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonQuoted(std::string_view s);
// The length of the UTF-8 sequence at s[i], 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view s, std::size_t i);

// "2026-12-25T10:15:03.120 lab inlet=16.06°C outlet=31.87°C", "... lab down: <reason>",
// "... lab up after 12.3 s", "... lab outlet high: 31.87°C above 30.00°C".
std::string KelvodTextLine(const TKelvodEvent& e);
// {"time":"...Z","sensor":"lab","event":"reading","values":{"inlet":16.06}} and the like.
std::string KelvodJsonLine(const TKelvodEvent& e);

// The plugin's thresholds, in hundredths: above Warn or Crit, below LowWarn or LowCrit.
struct TKelvodCheckLimits {
  std::optional<std::int32_t> Warn, Crit, LowWarn, LowCrit;
};
inline constexpr int KelvodCheckOk = 0;
inline constexpr int KelvodCheckWarning = 1;
inline constexpr int KelvodCheckCritical = 2;
inline constexpr int KelvodCheckUnknown = 3;
// The worst status of the values.
int KelvodCheckStatus(const std::vector<TKelvodValue>& values, const TKelvodCheckLimits& limits);
// "TEMP OK - inlet 16.06 C | inlet=16.06;30;35".
std::string KelvodCheckLine(int status, const std::vector<TKelvodValue>& values,
                            const TKelvodCheckLimits& limits);
// "TEMP UNKNOWN - lab: Connection refused (#10061)".
std::string KelvodCheckUnknownLine(const std::string& sensor, const std::string& reason);

}  // namespace nuv
