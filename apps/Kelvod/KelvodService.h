// The service: every configured sensor's poller on one thread, their events written as
// lines (text or JSON) and their readings to the history, signals taken in the message
// loop (SIGINT/SIGTERM end it, SIGHUP rereads the configuration), and the one-shot
// modes (--once, --check). Every event also feeds the HTTP routes' answers (TKelvodApi);
// when polling goes on (not --once) the HTTP endpoint listens where Http.Listen says and
// streams every event to /events.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Kelvod/KelvodApi.h"
#include "Kelvod/KelvodConfig.h"
#include "Kelvod/KelvodFdWatch.h"
#include "Kelvod/KelvodHistory.h"
#include "Kelvod/KelvodHttp.h"
#include "Kelvod/KelvodMqtt.h"
#include "Kelvod/KelvodOutput.h"
#include "Kelvod/KelvodPoller.h"
#include "Kelvod/KelvodTimers.h"
#include <nuv/WndControl/WndControl.h>
#include <nuv/platform/messages/Messages.h>

namespace nuv {

// Blocks the signals for the calling thread and every thread it starts later; call it
// first in main, before any thread exists, so that only the signal descriptor sees them.
void BlockKelvodSignals(std::initializer_list<int> signals);

// Blocked signals read from a signalfd watched on the thread's epoll: readiness posts a
// message to the component's window, and OnSignal runs from the message loop.
class TKelvodSignals : public TKelvodFdWatch {
 public:
  explicit TKelvodSignals(std::initializer_list<int> signals);
  ~TKelvodSignals() override;
  const char* ClassName() const override { return "TKelvodSignals"; }

  std::function<void(TObject* sender, int signo)> OnSignal;

 private:
  void Ready(std::uint32_t events) override;
  int fd_ = -1;
};

class TKelvodService {
 public:
  using TLineSink = std::function<void(const std::string& line)>;
  // Rereads the configuration for SIGHUP; raises EKelvodConfigError.
  using TReload = std::function<TKelvodConfig()>;
  // Sees every event after it was written out and recorded.
  using TEventListener = std::function<void(const TKelvodEvent& e)>;

  explicit TKelvodService(TKelvodConfig config);
  ~TKelvodService();
  TKelvodService(const TKelvodService&) = delete;
  TKelvodService& operator=(const TKelvodService&) = delete;

  void SetJson(bool on) { json_ = on; }
  // Polls each sensor once; the loop ends when all have an outcome.
  void SetOnce(bool on) { once_ = on; }
  void SetReload(TReload reload) { reload_ = std::move(reload); }
  // Event lines go here (standard output by default) and diagnostics to the other
  // (standard error by default).
  void SetOutput(TLineSink lines, TLineSink diagnostics);
  void AddListener(TEventListener listener) { listeners_.push_back(std::move(listener)); }

  // Takes SIGINT, SIGTERM and SIGHUP through the loop (they must be blocked already).
  void HandleSignals();
  // Starts the pollers, and the HTTP endpoint unless once.
  void Start();
  // Runs the calling thread's message loop until WM_QUIT, then stops every poller and
  // closes the history. The exit status: 0, or with --once 1 when a sensor is not up.
  int Run();
  // Applies a configuration as SIGHUP does.
  void Apply(TKelvodConfig config);
  void Reload();

  const TKelvodConfig& Config() const { return config_; }
  const std::vector<std::unique_ptr<TKelvodPoller>>& Pollers() const { return pollers_; }
  TKelvodHistory* History() const { return history_.get(); }
  TKelvodApi& Api() const { return *api_; }
  // The HTTP endpoint, while it listens.
  TKelvodHttpServer* Http() const { return http_.get(); }
  // The HTTP endpoint's limits (before Start).
  void SetHttpLimits(const TKelvodHttpLimits& limits) { httpLimits_ = limits; }
  // The MQTT client: in continuous mode with a broker configured only.
  TKelvodMqtt* Mqtt() const { return mqtt_.get(); }

 private:
  std::unique_ptr<TKelvodPoller> MakePoller(const TKelvodSensorConfig& c);
  void Event(const TKelvodEvent& e);
  void Finished();
  void Diagnostic(const std::string& text);
  void Warnings();
  void ResetHistory();
  // Listens where Http.Listen says (nothing when empty); a failure is said, and polling
  // goes on without the endpoint.
  void StartHttp();
  void ResetMqtt();

  TKelvodConfig config_;
  TKelvodTimers timers_;
  std::vector<std::unique_ptr<TKelvodPoller>> pollers_;
  std::unique_ptr<TKelvodHistory> history_;
  std::unique_ptr<TKelvodSignals> signals_;
  std::unique_ptr<TKelvodApi> api_;
  std::unique_ptr<TKelvodHttpServer> http_;  // uses api_
  TKelvodHttpLimits httpLimits_ = KelvodHttpLimitsFromEnvironment();
  bool serving_ = false;  // started for continuous polling: the endpoint belongs
  std::unique_ptr<TKelvodMqtt> mqtt_;
  TReload reload_;
  TLineSink lines_;
  TLineSink diagnostics_;
  std::vector<TEventListener> listeners_;
  std::string lastHistoryError_;
  bool json_ = false;
  bool once_ = false;
  std::size_t finished_ = 0;
  bool started_ = false;
};

// One poll of one sensor as a monitoring plugin: prints one status line through lines
// and returns the plugin status (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
int RunKelvodCheck(const TKelvodSensorConfig& sensor, const TKelvodCheckLimits& limits,
                   const TKelvodService::TLineSink& lines, bool handleSignals);

}  // namespace nuv
