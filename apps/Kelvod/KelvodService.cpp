/*
 * Runs a set of sensor pollers on one message loop and passes their events to the history, the
 * line output, MQTT, the API and the HTTP clients. Starting sets up the outputs before the
 * pollers. The loop then runs until a quit message comes from a signal, a broken stdout or, in
 * once mode, the last poller to finish, and the parts are taken down in order. SIGHUP swaps in a
 * new configuration while sensors with the same name and endpoint keep their poller and
 * connection. A single check works without the service: one poller, one outcome, one line and a
 * status.
 */
#include "Kelvod/KelvodService.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

namespace {

sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  return set;
}

void WriteLine(std::FILE* f, const std::string& line) {
  // One line, then flushed: a reader of a pipe sees each event as it happens, and an
  // ending program never leaves half a line.
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  // Nobody reads the events any more (the pipe's reader went): the service ends.
  if (std::fflush(f) != 0 && errno == EPIPE && f == stdout) PostQuitMessage(0);
}

// Changes ASCII letters only, whatever the locale; Apply() uses the result as the key for matching
// sensor names.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The event's name on /events.
const char* EventName(TKelvodEventKind kind) {
  switch (kind) {
    case TKelvodEventKind::ekReading: return "reading";
    case TKelvodEventKind::ekState: return "state";
    case TKelvodEventKind::ekThreshold: return "threshold";
  }
  return "reading";
}

// A broker named in a build without MQTT is a fault of the configuration (--once
// publishes nothing).
void RequireMqtt(const TKelvodConfig& c, bool once) {
  if (!once && !c.Mqtt.Broker.empty() && !TKelvodMqtt::Available())
    throw EKelvodConfigError(c.File, 0, "MQTT", "Broker",
                             "this Kelvod was built without MQTT (libmosquitto-dev was missing)");
}

void RunLoop() {
  MSG msg;
  // GetMessage() gives 0 for the quit message and -1 for an error; both end the loop.
  while (GetMessage(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

}  // namespace

// Threads inherit the mask of the one that starts them, so this has to run before they are
// started; otherwise one of them could take a signal with its default action.
void BlockKelvodSignals(std::initializer_list<int> signals) {
  const sigset_t set = SetOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- TKelvodSignals -------------------------------------------------------------------

TKelvodSignals::TKelvodSignals(std::initializer_list<int> signals) {
  const sigset_t set = SetOf(signals);
  // A signal must be blocked to wait in the descriptor; unblocked, it would have its usual effect,
  // such as ending the program.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw ENuvException(std::string("signalfd: ") + std::strerror(errno));
  if (!Watch(fd_, EPOLLIN)) {
    ::close(fd_);
    throw ENuvException(std::string("watching signals: ") + std::strerror(errno));
  }
}

TKelvodSignals::~TKelvodSignals() {
  Unwatch();
  ::close(fd_);
}

void TKelvodSignals::Ready(std::uint32_t) {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so this takes every waiting signal and the last read fails
  // instead of holding up the message loop.
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (OnSignal) OnSignal(this, static_cast<int>(info.ssi_signo));
}

// ---- TKelvodService -------------------------------------------------------------------

TKelvodService::TKelvodService(TKelvodConfig config)
    : config_(std::move(config)),
      lines_([](const std::string& l) { WriteLine(stdout, l); }),
      diagnostics_([](const std::string& l) { WriteLine(stderr, l); }) {
  ResetHistory();
  for (const TKelvodSensorConfig& c : config_.Sensors) pollers_.push_back(MakePoller(c));
  api_ = std::make_unique<TKelvodApi>(*this);
  AddListener([this](const TKelvodEvent& e) {
    api_->Event(e);
    if (http_) http_->Broadcast(EventName(e.Kind), KelvodJsonLine(e));
  });
}

// The HTTP server was given *api_ and goes first. The pollers go before the history is closed,
// because their events write to it.
TKelvodService::~TKelvodService() {
  http_.reset();
  mqtt_.reset();
  pollers_.clear();
  signals_.reset();
  if (history_) history_->Close();
}

void TKelvodService::SetOutput(TLineSink lines, TLineSink diagnostics) {
  lines_ = std::move(lines);
  diagnostics_ = std::move(diagnostics);
}

// An unchanged folder keeps its open history and takes only the new retention. It reads config_,
// so Apply() calls it after config_ is replaced.
void TKelvodService::ResetHistory() {
  if (config_.History.empty()) {
    history_.reset();
  } else if (!history_ || history_->Folder() != config_.History) {
    history_ = std::make_unique<TKelvodHistory>(config_.History, config_.RetentionDays);
  } else {
    history_->SetRetentionDays(config_.RetentionDays);
  }
}

std::unique_ptr<TKelvodPoller> TKelvodService::MakePoller(const TKelvodSensorConfig& c) {
  auto p = std::make_unique<TKelvodPoller>(c, timers_);
  p->OnEvent = [this](TObject*, const TKelvodEvent& e) { Event(e); };
  p->OnFinished = [this](TObject*) { Finished(); };
  return p;
}

void TKelvodService::HandleSignals() {
  signals_ = std::make_unique<TKelvodSignals>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
  // This runs from the descriptor's event, not in a real signal handler or a poller's handler, so
  // Reload() may allocate memory and destroy pollers.
  signals_->OnSignal = [this](TObject*, int signo) {
    if (signo == SIGHUP)
      Reload();
    else
      PostQuitMessage(0);
  };
}

void TKelvodService::Warnings() {
  for (const std::string& w : config_.Warnings) Diagnostic(w);
}

void TKelvodService::Start() {
  Warnings();
  finished_ = 0;
  serving_ = !once_;
  if (serving_) StartHttp();
  started_ = true;
  ResetMqtt();
  for (const auto& p : pollers_) {
    // Set before Start(), since a look-up that fails at once can finish the poller inside that
    // call.
    p->SetOnce(once_);
    p->Start();
  }
}

void TKelvodService::StartHttp() {
  // The old listener goes first to free its port, as a change of TLS files alone listens on the
  // same address again.
  http_.reset();
  const std::string& listen = config_.Http.Listen;
  if (listen.empty()) return;
  http_ = std::make_unique<TKelvodHttpServer>(*api_, timers_, httpLimits_);
  http_->SetAuth(config_.Http);
  http_->SetDashboardFolder(KelvodDashboardFolder());
  std::string error = http_->SetTls(config_.Http);
  if (error.empty()) error = http_->Listen(listen);
  const bool tls = !config_.Http.TlsCert.empty();
  if (!error.empty()) {
    // The service goes on without HTTP. As http_ is now null, the next Apply() tries again even if
    // the address is the same.
    http_.reset();
    Diagnostic(std::string(tls ? "HTTPS" : "HTTP") + ": cannot listen on " + listen + ": " + error);
    return;
  }
  // The text up to and including the last colon is kept and Port() supplies the number, so
  // "localhost:0" shows the port reported by the server instead of 0.
  Diagnostic(std::string(tls ? "HTTPS on https://" : "HTTP on http://") +
             listen.substr(0, listen.rfind(':') + 1) + std::to_string(http_->Port()) + "/");
}

int TKelvodService::Run() {
  Start();
  RunLoop();
  http_.reset();
  int status = 0;
  for (const auto& p : pollers_) {
    // A single sensor that is not up makes the status 1, which counts only in once mode. Stop()
    // leaves State() as it is.
    if (p->State() != TKelvodSensorState::ssUp) status = 1;
    p->Stop();
  }
  mqtt_.reset();  // "offline", then the disconnect
  if (history_) history_->Close();
  return once_ ? status : 0;
}

void TKelvodService::Event(const TKelvodEvent& e) {
  // The row first: a reading that was shown is in the history, whenever the program
  // is killed.
  if (e.Kind == TKelvodEventKind::ekReading && history_) {
    const std::string err = history_->Record(e.Sensor, e.Time, e.Values);
    // Said once, not once a poll; said again when it changes or after it healed.
    if (err != lastHistoryError_ && !err.empty()) Diagnostic("history: " + err);
    lastHistoryError_ = err;
  }
  lines_(json_ ? KelvodJsonLine(e) : KelvodTextLine(e));
  if (mqtt_) mqtt_->Event(e);
  for (const TEventListener& l : listeners_) l(e);
}

void TKelvodService::Finished() {
  // pollers_ is filled before the first one starts, so a poller that finishes inside Start()
  // cannot end the run early: with three sensors only the third call quits.
  if (++finished_ == pollers_.size()) PostQuitMessage(0);
}

void TKelvodService::Diagnostic(const std::string& text) { diagnostics_("Kelvod: " + text); }

void TKelvodService::Reload() {
  if (!reload_) return;
  try {
    // An error from reload_() or RequireMqtt() comes before Apply() touches a poller, so a bad
    // file leaves the sensors running.
    Apply(reload_());
  } catch (const Exception& e) {
    Diagnostic("reload failed, the running configuration stays: " + e.Message());
  }
}

void TKelvodService::ResetMqtt() {
  RequireMqtt(config_, once_);
  if (once_ || config_.Mqtt.Broker.empty()) {
    mqtt_.reset();
    return;
  }
  if (mqtt_) {
    mqtt_->SetConfig(config_.Mqtt);
  } else {
    mqtt_ = std::make_unique<TKelvodMqtt>(config_.Mqtt, timers_,
                                          [this](const std::string& t) { Diagnostic("MQTT: " + t); });
    mqtt_->Start();
  }
  mqtt_->KeepSensors(config_.Sensors);
}

void TKelvodService::Apply(TKelvodConfig config) {
  RequireMqtt(config, once_);  // before anything changes, as for a bad file
  std::map<std::string, std::unique_ptr<TKelvodPoller>> old;
  // A matched poller leaves this map in the loop below, so what remains afterwards are the removed
  // sensors.
  for (auto& p : pollers_) old[Lower(p->Config().Name)] = std::move(p);
  pollers_.clear();
  int kept = 0, changed = 0, added = 0;
  for (const TKelvodSensorConfig& c : config.Sensors) {
    auto it = old.find(Lower(c.Name));
    // The look-up ignores case but keeping a poller needs the exact name: "Attic" renamed to
    // "attic" is found, yet gets a new poller and counts as changed.
    if (it != old.end() && it->second->Config().Name == c.Name && it->second->Config().SameEndpoint(c)) {
      (it->second->Config() == c ? kept : changed)++;
      it->second->SetConfig(c);
      pollers_.push_back(std::move(it->second));
      old.erase(it);
      continue;
    }
    if (it != old.end()) {
      ++changed;
      if (history_) history_->Forget(it->second->Config().Name);
      old.erase(it);  // stopped by its destructor
    } else {
      ++added;
    }
    pollers_.push_back(MakePoller(c));
    pollers_.back()->SetOnce(once_);
    pollers_.back()->Start();
  }
  const std::size_t removed = old.size();
  for (auto& [name, p] : old)
    if (history_) history_->Forget(p->Config().Name);
  old.clear();
  // Copied because the next line replaces config_, and the old values decide whether the listener
  // restarts or only takes new access settings.
  const TKelvodHttpConfig http = config_.Http;
  config_ = std::move(config);
  Warnings();
  ResetHistory();
  // The listener starts again only for a new address or new TLS files (or when it is not
  // listening).
  if (serving_ && (config_.Http.Listen != http.Listen || config_.Http.TlsCert != http.TlsCert ||
                   config_.Http.TlsKey != http.TlsKey || config_.Http.TlsClientCa != http.TlsClientCa ||
                   !http_))
    StartHttp();
  else if (http_)
    http_->SetAuth(config_.Http);
  if (started_) ResetMqtt();
  Diagnostic("configuration reread: " + std::to_string(kept) + " kept, " +
             std::to_string(changed) + " changed, " + std::to_string(added) + " added, " +
             std::to_string(removed) + " removed");
}

// ---- the plugin -------------------------------------------------------------------------

int RunKelvodCheck(const TKelvodSensorConfig& sensor, const TKelvodCheckLimits& limits,
                   const TKelvodService::TLineSink& lines, bool handleSignals) {
  TKelvodTimers timers;
  TKelvodPoller poller(sensor, timers);
  poller.SetOnce(true);
  poller.OnFinished = [](TObject*) { PostQuitMessage(0); };
  std::unique_ptr<TKelvodSignals> signals;
  if (handleSignals) {
    signals = std::make_unique<TKelvodSignals>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
    signals->OnSignal = [](TObject*, int signo) {
      // SIGHUP is blocked along with the others and then ignored, so it does not end a check.
      if (signo != SIGHUP) PostQuitMessage(0);
    };
  }
  poller.Start();
  RunLoop();
  int status = KelvodCheckUnknown;
  if (poller.State() == TKelvodSensorState::ssUp) {
    status = KelvodCheckStatus(poller.LastValues(), limits);
    lines(KelvodCheckLine(status, poller.LastValues(), limits));
  } else {
    // Finished() is read before Stop(), which puts the phase back to phIdle and would make it
    // false. A loop ended by a signal also finds it false, hence "interrupted".
    lines(KelvodCheckUnknownLine(sensor.Name, poller.Finished() ? poller.LastReason() : "interrupted"));
  }
  poller.Stop();
  return status;
}

}  // namespace nuv
