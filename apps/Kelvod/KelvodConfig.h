// Kelvod's configuration: an ini file with one section per sensor and a [Kelvod]
// section, plus sensors given on the command line, checked in full before anything is
// polled. Temperatures are held in hundredths of a degree, times in milliseconds.
//
//   [Kelvod]
//   History=/var/lib/kelvod     ; folder of the CSV day files; empty: none
//   Retention=30                ; days a day file is kept; 0: for ever
//   Listen=127.0.0.1:9520       ; the HTTP endpoint; empty: none
//   AuthToken=...               ; bearer token for the HTTP endpoint; empty: none
//   AuthMetrics=0               ; 1: /metrics needs the token too
//   TlsCert=... TlsKey=...      ; PEM certificate and key: HTTPS instead of HTTP
//   TlsClientCa=...             ; CA file or folder: clients need a certificate it signed
//   [MQTT]                      ; publishing to a broker; no section (or no Broker): none
//   Broker=127.0.0.1:1883       ; name or dotted address, port 1883 unless given
//   Topic=nuv                   ; topics TOPIC/SENSOR/PROBE and TOPIC/SENSOR/state
//   User=... Password=... ClientId=... Discovery=0
//   BrokerCa=/etc/ssl/certs     ; CA file or folder: TLS to the broker, its name checked
//   [lab]
//   Server=10.0.0.7             ; name or dotted address
//   Port=5200                   ; number or service name
//   Interval=10                 ; seconds between polls, 0.1 and up
//   Timeout=5                   ; seconds a reply (or a connection) may take
//   Name1=inlet                 ; probe names, 1, 2, ... by default
//   Offset1=-0.25               ; degrees added to probe 1
//   High=30                     ; threshold states, with Hysteresis (0.5) to return
//   Low=5
//
// Text is taken as UTF-8: the program sets the process code page to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

inline constexpr int KelvodMaxProbes = 255;

struct TKelvodSensorConfig {
  std::string Name;
  std::string Server;
  std::string Port = "5200";  // as written
  std::uint16_t PortNum = 5200;
  std::uint32_t IntervalMs = 10000;
  std::uint32_t TimeoutMs = 5000;
  // Index i is probe i+1; an empty name means the default ("1", "2", ...).
  std::vector<std::string> Names;
  std::vector<std::int32_t> Offsets;
  std::optional<std::int32_t> High;
  std::optional<std::int32_t> Low;
  std::int32_t Hysteresis = 50;

  // The name and the calibration of probe i (0-based).
  std::string ProbeName(std::size_t i) const;
  std::int32_t ProbeOffset(std::size_t i) const;
  // Same sensor on the wire: a reload keeps such a sensor's connection.
  bool SameEndpoint(const TKelvodSensorConfig& o) const {
    return Server == o.Server && PortNum == o.PortNum;
  }
  friend bool operator==(const TKelvodSensorConfig&, const TKelvodSensorConfig&) = default;
};

// The HTTP endpoint of the [Kelvod] section (or --listen).
struct TKelvodHttpConfig {
  std::string Listen = "127.0.0.1:9520";  // ADDR:PORT; empty: no endpoint
  std::string AuthToken;                  // empty: none asked
  bool AuthMetrics = false;               // /metrics asks for the token too
  std::string TlsCert;                    // PEM certificate (chain) and key: HTTPS; empty: HTTP
  std::string TlsKey;
  std::string TlsClientCa;                // CA file or folder: a client certificate required
  friend bool operator==(const TKelvodHttpConfig&, const TKelvodHttpConfig&) = default;
};

// The [MQTT] section; no Broker: no publishing.
struct TKelvodMqttConfig {
  std::string Broker;  // host or dotted address
  std::uint16_t Port = 1883;
  std::string Topic = "nuv";
  std::string User;
  std::string Password;
  std::string ClientId;
  bool Discovery = false;
  std::string BrokerCa;  // CA file or folder; empty: no TLS
  friend bool operator==(const TKelvodMqttConfig&, const TKelvodMqttConfig&) = default;
};

struct TKelvodConfig {
  std::string File;     // the ini file read, empty when none
  std::string History;  // folder of the day files; empty: no history
  int RetentionDays = 30;
  TKelvodHttpConfig Http;
  TKelvodMqttConfig Mqtt;
  std::vector<TKelvodSensorConfig> Sensors;
  // What is not wrong enough to refuse the file but should be said (a secret in a file
  // others can read).
  std::vector<std::string> Warnings;
};

// A bad file or value: where it is (file, line from 1, 0 when none; section; key) and
// what is wrong with it. Message() holds all of it in one line:
// "<file>:<line>: [<section>] <key>: <detail>".
class EKelvodConfigError : public Exception {
 public:
  EKelvodConfigError(std::string file, int line, std::string section, std::string key,
                     std::string detail);
  const char* ClassName() const noexcept override { return "EKelvodConfigError"; }
  const std::string& File() const { return file_; }
  int Line() const { return line_; }
  const std::string& Section() const { return section_; }
  const std::string& Key() const { return key_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string file_;
  int line_;
  std::string section_;
  std::string key_;
  std::string detail_;
};

// $XDG_CONFIG_HOME/NUV/Kelvod.ini (else ~/.config/NUV/Kelvod.ini); not created.
std::string DefaultKelvodConfigFile();
// $XDG_DATA_HOME/NUV/history (else ~/.local/share/NUV/history); not created.
std::string DefaultKelvodHistoryFolder();

// Reads file (empty: none) and adds the sensors of sensorOptions ("NAME=HOST[:PORT]").
// Raises EKelvodConfigError for the first fault found, and when no sensor is left.
TKelvodConfig LoadKelvodConfig(const std::string& file,
                               const std::vector<std::string>& sensorOptions);

// One --sensor value.
TKelvodSensorConfig ParseSensorOption(const std::string& text);

// ADDR:PORT with a dotted or a bracketed IPv6 address ("[::1]:9520"), or empty (no
// endpoint).
bool ValidListenAddress(const std::string& value);

// HOST[:PORT] into its parts: "[::1]:5200", "[::1]" and "::1" give the host ::1 (an IPv6
// address takes a port only in brackets), "lab:5200" the host lab. hasPort says whether a
// port followed; false for a bracket that is not closed or text after it that is no port.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port, bool& hasPort);

// A decimal number of degrees ("-1.5", "30") in hundredths, rounded; false for anything
// else (exponents, blanks, an empty text).
bool ParseDegrees(const std::string& text, std::int32_t& hundredths);

}  // namespace nuv
