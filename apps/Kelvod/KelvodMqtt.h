// Kelvod's readings and states published to an MQTT broker through libmosquitto, on the
// service's thread and without a thread of its own: the client's socket is watched on
// the thread's epoll (readable, and writable while the client has bytes to send) and
// served from the message loop, its keep-alive from a timer once a second.
//
// Topics (TOPIC is the [MQTT] section's Topic; SENSOR and PROBE are the names made safe
// as topic levels by MqttTopicLevel), all retained:
//   TOPIC/status        "online" once connected (QoS 1); "offline" is the will (QoS 1)
//                       and is published before a clean stop's disconnect (QoS 0)
//   TOPIC/SENSOR/PROBE  each reading's calibrated value, "16.06" (QoS 0: the next
//                       reading replaces it); a probe named "state" publishes as
//                       "state_", clear of the state topic
//   TOPIC/SENSOR/state  "up", "stale", "down" at each change (QoS 1)
//   homeassistant/sensor/NODE/SENSOR_PROBE/config   with Discovery=1 (QoS 1): a probe's
//                       discovery message, when it is first seen on a connection
//
// Connecting never blocks the loop: a broker's name goes through the asynchronous
// look-up, then the dotted address is connected without waiting. A failed attempt or a
// lost connection tries again after 1 s, 2 s, 4 s, ... up to 60 s (each +-20%), back to
// 1 s once connected. While the broker is away nothing is queued: the latest value and
// state of each sensor are kept and published again (with the discovery messages) on
// the next connection. Diagnostics, once per episode: "connected to HOST:PORT", "lost
// HOST:PORT: <reason>; retrying" (or "cannot connect to ..." when the episode began
// without a connection). The password is never part of any text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Kelvod/KelvodConfig.h"
#include "Kelvod/KelvodFdWatch.h"
#include "Kelvod/KelvodOutput.h"
#include "Kelvod/KelvodTimers.h"

struct mosquitto;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace nuv {

class TWSocket;

// A name as one topic level: '/', '+', '#', NUL, control characters and bytes that are
// not UTF-8 become '_', so that no name adds a level or a wildcard.
std::string MqttTopicLevel(std::string_view name);
// An id for discovery: every character but [a-zA-Z0-9_-] becomes '_'.
std::string MqttDiscoveryId(std::string_view text);

struct TMqttMessage {
  std::string Topic;
  std::string Payload;
};
// The discovery message of one probe: its config topic and its JSON.
TMqttMessage MqttDiscovery(const TKelvodMqttConfig& config, const std::string& sensor,
                           const std::string& probe);

class TKelvodMqtt : public TKelvodFdWatch {
 public:
  using TDiagnostic = std::function<void(const std::string& text)>;

  // Whether this build has MQTT (libmosquitto was found when it was configured).
  static bool Available();

  // Made on the thread whose loop serves it; raises ENuvException without MQTT.
  TKelvodMqtt(TKelvodMqttConfig config, TKelvodTimers& timers, TDiagnostic diagnostic);
  ~TKelvodMqtt() override;
  const char* ClassName() const override { return "TKelvodMqtt"; }

  const TKelvodMqttConfig& Config() const { return config_; }
  bool Connected() const { return phase_ == phConnected; }

  void Start();
  // Publishes "offline", disconnects and gives the bytes at most a second to leave.
  void Stop();
  // Another [MQTT] section: stops and starts again with it; the same one changes nothing.
  void SetConfig(const TKelvodMqttConfig& config);
  // Forgets the sensors not in the list (after a reload removed them).
  void KeepSensors(const std::vector<TKelvodSensorConfig>& sensors);
  // Every event of the service.
  void Event(const TKelvodEvent& e);

 private:
  enum TPhase : std::uint8_t { phIdle, phLookup, phConnecting, phConnected, phWaiting };
  struct TSensor {
    std::string State;                 // empty until the first state change
    std::vector<TKelvodValue> Values;  // the last reading
  };

  static void OnConnect(mosquitto* m, void* self, int rc);
  static void OnDisconnect(mosquitto* m, void* self, int rc);
  static int OnVerify(int ok, x509_store_ctx_st* store);
  // With BrokerCa: the client's TLS settings, the broker's name checked against its
  // certificate. False, with the reason said, when they cannot be made.
  bool SetUpTls();
  void Ready(std::uint32_t events) override;

  void Attempt();
  void Connect(const std::string& addr);
  // The client's socket on the epoll, as it is now (gone, new, wanting to write).
  void Rewatch();
  // After every call into the client: Rewatch, then what its callbacks reported.
  void Sync();
  void Connected();
  void Failed(std::string reason);
  void TearDown();
  void Flush(int timeoutMs);
  void MiscTimer();
  void RetryTimer();

  void Publish(const std::string& topic, const std::string& payload, int qos);
  void PublishState(const std::string& sensor, const TSensor& s);
  void PublishValues(const std::string& sensor, const TSensor& s);
  std::string Where() const;
  std::string SensorTopic(const std::string& sensor) const;

  TKelvodMqttConfig config_;
  TDiagnostic diagnostic_;
  mosquitto* mosq_ = nullptr;
  ssl_ctx_st* tls_ = nullptr;  // our reference; the client holds its own
  std::string tlsError_;       // why the broker's certificate was refused
  std::unique_ptr<TWSocket> resolver_;
  TKelvodTimer miscTimer_;  // keep-alive, once a second while a client exists
  TKelvodTimer retryTimer_;
  TKelvodTimer deadline_;  // the look-up, or the connection up to the broker's answer
  TPhase phase_ = phIdle;
  std::uint32_t backoffMs_ = 1000;
  bool episodeSaid_ = false;  // the failure of this episode was said

  // What the client's callbacks reported during the last call.
  int connack_ = -1;
  bool dropped_ = false;
  int dropRc_ = 0;
  int dropErrno_ = 0;

  std::map<std::string, TSensor> sensors_;
  std::set<std::pair<std::string, std::string>> announced_;  // on this connection
};

}  // namespace nuv
