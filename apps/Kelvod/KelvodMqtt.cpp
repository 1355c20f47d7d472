#include "Kelvod/KelvodMqtt.h"

#include <nuv/WSocket/WSocket.h>
#include <nuv/WSocket/WSocketResolve.h>

#ifdef NUV_KELVOD_MQTT

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Kelvod/KelvodPoller.h"

namespace nuv {

namespace {

constexpr std::uint32_t kFirstBackoffMs = 1000;
constexpr std::uint32_t kMaxBackoffMs = 60000;
constexpr int kKeepAliveS = 30;
constexpr int kConnectTimeoutMs = 10000;  // the look-up, or TCP and CONNECT up to CONNACK
constexpr int kMiscMs = 1000;
constexpr int kStopFlushMs = 1000;
constexpr int kValueQos = 0;
constexpr int kStateQos = 1;
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// The level of a sensor's state: a probe of that name publishes under kStateLevel + "_".
constexpr std::string_view kStateLevel = "state";

std::string ClientError(int rc, int err) {
  return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(err))
                              : std::string(mosquitto_strerror(rc));
}

// Length of the sequence a UTF-8 lead byte starts, 0 for a byte that starts none.
std::size_t SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string MqttTopicLevel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    const std::size_t n = SequenceLength(b);
    // The client library's own rule for one code point: it refuses a topic with a
    // malformed sequence, NUL, a control character or a non-character.
    const bool ok =
        n != 0 && i + n <= name.size() && b != '/' && b != '+' && b != '#' &&
        mosquitto_validate_utf8(name.data() + i, static_cast<int>(n)) == MOSQ_ERR_SUCCESS;
    if (!ok) {
      out += '_';
      ++i;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

std::string MqttDiscoveryId(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      c = '_';
  return out;
}

namespace {

std::string ProbeLevel(std::string_view probe) {
  std::string level = MqttTopicLevel(probe);
  if (level == kStateLevel) level += '_';
  return level;
}

}  // namespace

TMqttMessage MqttDiscovery(const TKelvodMqttConfig& config, const std::string& sensor,
                           const std::string& probe) {
  const std::string node =
      MqttDiscoveryId(config.ClientId.empty() ? "kelvod_" + config.Topic : config.ClientId);
  const std::string object = MqttDiscoveryId(sensor) + "_" + MqttDiscoveryId(probe);
  const std::string stateTopic =
      config.Topic + "/" + MqttTopicLevel(sensor) + "/" + ProbeLevel(probe);
  TMqttMessage m;
  m.Topic = "homeassistant/sensor/" + node + "/" + object + "/config";
  m.Payload =
      "{\"name\":" + JsonQuoted(probe) + ",\"unique_id\":" + JsonQuoted(node + "_" + object) +
      ",\"state_topic\":" + JsonQuoted(stateTopic) +
      ",\"unit_of_measurement\":\"°C\",\"device_class\":\"temperature\","
      "\"state_class\":\"measurement\",\"availability_topic\":" +
      JsonQuoted(config.Topic + "/status") + ",\"payload_available\":\"" + kOnline +
      "\",\"payload_not_available\":\"" + kOffline + "\",\"device\":{\"identifiers\":[" +
      JsonQuoted(node + "_" + MqttDiscoveryId(sensor)) + "],\"name\":" + JsonQuoted(sensor) + "}}";
  return m;
}

// ---- TKelvodMqtt ----------------------------------------------------------------------

bool TKelvodMqtt::Available() { return true; }

TKelvodMqtt::TKelvodMqtt(TKelvodMqttConfig config, TKelvodTimers& timers, TDiagnostic diagnostic)
    : config_(std::move(config)),
      diagnostic_(std::move(diagnostic)),
      resolver_(std::make_unique<TWSocket>(nullptr)),
      miscTimer_(timers, [this] { MiscTimer(); }),
      retryTimer_(timers, [this] { RetryTimer(); }),
      deadline_(timers, [this] {
        if (phase_ == phLookup)
          Failed("name lookup of " + config_.Broker + " timed out");
        else if (phase_ == phConnecting)
          Failed("no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
      }) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
}

TKelvodMqtt::~TKelvodMqtt() {
  Stop();
  resolver_->OnDnsLookupDone = nullptr;
}

void TKelvodMqtt::Start() {
  if (phase_ != phIdle) return;
  backoffMs_ = kFirstBackoffMs;
  episodeSaid_ = false;
  Attempt();
}

void TKelvodMqtt::Stop() {
  if (phase_ == phConnected && mosq_ != nullptr) {
    // QoS 0: sent at once, not queued behind QoS 1 messages still waiting for their
    // acknowledgement; the broker takes it before the DISCONNECT that follows.
    Publish(config_.Topic + "/status", kOffline, 0);
    mosquitto_disconnect(mosq_);
    Flush(kStopFlushMs);
  }
  TearDown();
  retryTimer_.Stop();
  phase_ = phIdle;
}

void TKelvodMqtt::SetConfig(const TKelvodMqttConfig& config) {
  if (config == config_) return;
  const bool running = phase_ != phIdle;
  Stop();
  config_ = config;
  if (running) Start();
}

void TKelvodMqtt::KeepSensors(const std::vector<TKelvodSensorConfig>& sensors) {
  std::set<std::string> names;
  for (const TKelvodSensorConfig& s : sensors) names.insert(s.Name);
  std::erase_if(sensors_, [&](const auto& kv) { return names.count(kv.first) == 0; });
  std::erase_if(announced_, [&](const auto& sp) { return names.count(sp.first) == 0; });
}

void TKelvodMqtt::Event(const TKelvodEvent& e) {
  if (e.Kind == TKelvodEventKind::ekThreshold) return;
  TSensor& s = sensors_[e.Sensor];
  if (e.Kind == TKelvodEventKind::ekReading)
    s.Values = e.Values;
  else
    s.State = e.State;
  if (phase_ != phConnected) return;  // published on the next connection
  if (e.Kind == TKelvodEventKind::ekReading)
    PublishValues(e.Sensor, s);
  else
    PublishState(e.Sensor, s);
  Sync();
}

// ---- connecting -----------------------------------------------------------------------

void TKelvodMqtt::Attempt() {
  deadline_.Start(kConnectTimeoutMs);
  phase_ = phLookup;
  // The client library's own connect would look a name up and wait for it.
  KelvodLookup(*resolver_, config_.Broker,
               [this](const std::string& addr, const std::string& error) {
                 if (phase_ != phLookup) return;
                 if (error.empty())
                   Connect(addr);
                 else
                   Failed(error);
               });
}

void TKelvodMqtt::Connect(const std::string& addr) {
  phase_ = phConnecting;
  connack_ = -1;
  dropped_ = false;
  mosq_ = mosquitto_new(config_.ClientId.empty() ? nullptr : config_.ClientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    Failed(errno == EINVAL ? "the client id is not valid" : std::strerror(errno));
    return;
  }
  mosquitto_threaded_set(mosq_, false);
  mosquitto_connect_callback_set(mosq_, &OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &OnDisconnect);
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.User.empty())
    rc = mosquitto_username_pw_set(mosq_, config_.User.c_str(),
                                   config_.Password.empty() ? nullptr : config_.Password.c_str());
  const std::string status = config_.Topic + "/status";
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_will_set(mosq_, status.c_str(), static_cast<int>(std::strlen(kOffline)),
                            kOffline, kStateQos, true);
  if (rc == MOSQ_ERR_SUCCESS && !config_.BrokerCa.empty() && !SetUpTls()) return;
  // A dotted address: no look-up; the connection is only begun, CONNECT waits in the
  // client until the socket is writable.
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_bind_async(mosq_, addr.c_str(), config_.Port, kKeepAliveS, nullptr);
  const int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    Failed(ClientError(rc, err));
    return;
  }
  Sync();
}

bool TKelvodMqtt::SetUpTls() {
  // The client would check the certificate against the dotted address it is given, as
  // the name was looked up here; so the context is ours, with the configured name (or
  // address) as the one to match, and the client adds nothing to it.
  tls_ = SSL_CTX_new(TLS_client_method());
  std::string why;
  if (tls_ == nullptr) {
    why = "cannot make a TLS context";
  } else {
    struct stat st{};
    const bool folder = ::stat(config_.BrokerCa.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_options(tls_, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_app_data(tls_, this);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, &OnVerify);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls_);
    in6_addr ip{};
    const bool literal = inet_pton(AF_INET, config_.Broker.c_str(), &ip) == 1 ||
                         inet_pton(AF_INET6, config_.Broker.c_str(), &ip) == 1;
    if (SSL_CTX_load_verify_locations(tls_, folder ? nullptr : config_.BrokerCa.c_str(),
                                      folder ? config_.BrokerCa.c_str() : nullptr) != 1)
      why = "cannot read the CA " + config_.BrokerCa;
    else if ((literal ? X509_VERIFY_PARAM_set1_ip_asc(param, config_.Broker.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, config_.Broker.c_str(), 0)) != 1)
      why = "cannot check the certificate against " + config_.Broker;
    else if (mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_) != MOSQ_ERR_SUCCESS ||
             mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS)
      why = "the client library takes no TLS settings";
  }
  ERR_clear_error();
  if (why.empty()) return true;
  Failed(why);
  return false;
}

int TKelvodMqtt::OnVerify(int ok, x509_store_ctx_st* store) {
  if (ok == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<TKelvodMqtt*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                              : nullptr;
  if (self != nullptr && self->tlsError_.empty())
    self->tlsError_ = std::string("the broker's certificate: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  return 0;
}

void TKelvodMqtt::OnConnect(mosquitto*, void* self, int rc) {
  static_cast<TKelvodMqtt*>(self)->connack_ = rc;
}

void TKelvodMqtt::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* m = static_cast<TKelvodMqtt*>(self);
  m->dropErrno_ = errno;
  m->dropped_ = true;
  m->dropRc_ = rc;
}

void TKelvodMqtt::Rewatch() {
  const int fd = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
  // The client closed its socket inside the call: off the epoll before any other socket
  // of this thread can get the number.
  if (fd != WatchedFd()) Unwatch();
  if (fd < 0) return;
  if (!Watch(fd, EPOLLIN | (mosquitto_want_write(mosq_) ? EPOLLOUT : 0u)))
    Failed(std::string("watching the socket: ") + std::strerror(errno));
}

void TKelvodMqtt::Sync() {
  Rewatch();
  if (mosq_ == nullptr) return;
  if (phase_ == phConnecting && connack_ > 0) {
    Failed(mosquitto_connack_string(connack_));
    return;
  }
  if (WatchedFd() < 0) {
    Failed(dropped_ ? ClientError(dropRc_, dropErrno_)
                    : std::string(mosquitto_strerror(MOSQ_ERR_CONN_LOST)));
    return;
  }
  if (phase_ == phConnecting && connack_ == 0) {
    Connected();
    Rewatch();
  }
}

void TKelvodMqtt::Connected() {
  connack_ = -1;
  phase_ = phConnected;
  deadline_.Stop();
  backoffMs_ = kFirstBackoffMs;
  episodeSaid_ = false;
  if (diagnostic_) diagnostic_("connected to " + Where());
  miscTimer_.Start(kMiscMs);
  announced_.clear();
  Publish(config_.Topic + "/status", kOnline, kStateQos);
  for (const auto& [name, s] : sensors_) {
    PublishValues(name, s);
    PublishState(name, s);
  }
}

void TKelvodMqtt::Failed(std::string reason) {
  // The client library says only "A TLS error occurred"; the check that refused the
  // certificate says why, whichever call met the failure.
  if (!tlsError_.empty()) reason = tlsError_;
  const bool lost = phase_ == phConnected;
  TearDown();
  phase_ = phWaiting;
  // The client library's texts end with a full stop; here the reason goes on.
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  if (!episodeSaid_ && diagnostic_)
    diagnostic_((lost ? "lost " : "cannot connect to ") + Where() + ": " + reason + "; retrying");
  episodeSaid_ = true;
  retryTimer_.Start(KelvodJitter(backoffMs_));
  backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
}

void TKelvodMqtt::TearDown() {
  deadline_.Stop();
  miscTimer_.Stop();
  try {
    resolver_->CancelDnsLookup();
  } catch (const Exception&) {
  }
  Unwatch();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = nullptr;
  tlsError_.clear();
  connack_ = -1;
  dropped_ = false;
  announced_.clear();
}

void TKelvodMqtt::Flush(int timeoutMs) {
  const std::int64_t end = KelvodNowMs() + timeoutMs;
  while (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) {
    const std::int64_t left = end - KelvodNowMs();
    pollfd p{mosquitto_socket(mosq_), POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) return;
  }
}

// ---- the loop -------------------------------------------------------------------------

void TKelvodMqtt::Ready(std::uint32_t events) {
  // A connection that failed before its first byte: over TLS the client goes on waiting
  // for a handshake that never comes, so the failure is taken here. Its error may be
  // gone already (the client's first write used it up when the refusal was at once).
  if (mosq_ != nullptr && phase_ == phConnecting && (events & (EPOLLERR | EPOLLHUP)) != 0) {
    const int fd = mosquitto_socket(mosq_);
    int err = 0;
    socklen_t len = sizeof err;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      Failed(std::strerror(err));
      return;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      Failed("the connection failed before the TLS handshake");
      return;
    }
  }
  if (mosq_ != nullptr && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
    mosquitto_loop_read(mosq_, 1);
    Sync();
  }
  if (mosq_ != nullptr && (events & (EPOLLOUT | EPOLLERR)) != 0 && mosquitto_want_write(mosq_)) {
    mosquitto_loop_write(mosq_, 1);
    Sync();
  }
}

void TKelvodMqtt::MiscTimer() {
  if (mosq_ == nullptr) return;
  mosquitto_loop_misc(mosq_);  // PINGREQ when due; closes a connection the broker left
  Sync();
  if (mosq_ != nullptr) miscTimer_.Start(kMiscMs);
}

void TKelvodMqtt::RetryTimer() {
  if (phase_ == phWaiting) Attempt();
}

// ---- publishing -----------------------------------------------------------------------

void TKelvodMqtt::Publish(const std::string& topic, const std::string& payload, int qos) {
  if (mosq_ == nullptr || phase_ != phConnected) return;
  // A failure of the connection shows on its socket; nothing is kept for a retry: the
  // next connection publishes the latest of everything.
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    qos, true);
}

void TKelvodMqtt::PublishState(const std::string& sensor, const TSensor& s) {
  if (!s.State.empty())
    Publish(SensorTopic(sensor) + "/" + std::string(kStateLevel), s.State, kStateQos);
}

void TKelvodMqtt::PublishValues(const std::string& sensor, const TSensor& s) {
  for (const TKelvodValue& v : s.Values) {
    if (config_.Discovery && announced_.insert({sensor, v.Probe}).second) {
      const TMqttMessage d = MqttDiscovery(config_, sensor, v.Probe);
      Publish(d.Topic, d.Payload, kStateQos);
    }
    Publish(SensorTopic(sensor) + "/" + ProbeLevel(v.Probe), FormatHundredths(v.Hundredths),
            kValueQos);
  }
}

std::string TKelvodMqtt::Where() const {
  const std::string& b = config_.Broker;
  return (HasIPv6Form(b) ? "[" + b + "]" : b) + ":" + std::to_string(config_.Port);
}

std::string TKelvodMqtt::SensorTopic(const std::string& sensor) const {
  return config_.Topic + "/" + MqttTopicLevel(sensor);
}

}  // namespace nuv

#else  // without libmosquitto: the service refuses a broker before it makes one

namespace nuv {

bool TKelvodMqtt::Available() { return false; }

TKelvodMqtt::TKelvodMqtt(TKelvodMqttConfig config, TKelvodTimers& timers, TDiagnostic diagnostic)
    : config_(std::move(config)),
      diagnostic_(std::move(diagnostic)),
      miscTimer_(timers, nullptr),
      retryTimer_(timers, nullptr),
      deadline_(timers, nullptr) {
  throw ENuvException("this Kelvod was built without MQTT (libmosquitto-dev was not found)");
}
TKelvodMqtt::~TKelvodMqtt() = default;
void TKelvodMqtt::Ready(std::uint32_t) {}
void TKelvodMqtt::Start() {}
void TKelvodMqtt::Stop() {}
void TKelvodMqtt::SetConfig(const TKelvodMqttConfig&) {}
void TKelvodMqtt::KeepSensors(const std::vector<TKelvodSensorConfig>&) {}
void TKelvodMqtt::Event(const TKelvodEvent&) {}

}  // namespace nuv

#endif
