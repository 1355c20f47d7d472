/*
 * Polls one sensor over a TCP connection that stays open between queries, and turns replies,
 * silence and lost connections into events and statistics. An attempt runs from look-up to
 * connection to the first query. After that each judged reply or missed deadline arranges the next
 * query, while a lost connection arranges a new attempt after a growing wait. Socket and timer
 * callbacks test phase_ before they act, so a change of phase is what makes late ones harmless;
 * state_ is kept apart from it as the view given to the outside. Event handlers run in the middle
 * of these methods and may call Stop(), so phase_ is read again after events are sent.
 */
#include "Kelvod/KelvodPoller.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include <nuv/WSocket/WSocket.h>
#include "sensor/SensorRecord.h"
#include "sensor/SensorReply.h"

namespace nuv {

namespace {

// The base waits between connection attempts. KelvodJitter() moves each by up to a fifth, so the
// real waits run from 800 ms to 72 s.
constexpr std::uint32_t kFirstBackoffMs = 1000;
constexpr std::uint32_t kMaxBackoffMs = 60000;
constexpr const char* kNoReply = "no reply";
constexpr const char* kBadReply = "bad reply";

}  // namespace

const char* KelvodStateName(TKelvodSensorState s) {
  switch (s) {
    case TKelvodSensorState::ssUp: return "up";
    case TKelvodSensorState::ssStale: return "stale";
    case TKelvodSensorState::ssDown: return "down";
    case TKelvodSensorState::ssStarting: break;
  }
  return "starting";
}

// A passed limit is tested before the holds, so a jump from above High to below Low changes the
// state at once. With only High set to 3000 and a Hysteresis of 50, 3001 turns high, 2950 still
// holds it and 2949 is normal.
TKelvodThresholdState NextThresholdState(TKelvodThresholdState current, std::int32_t v,
                                         const TKelvodSensorConfig& c) {
  using S = TKelvodThresholdState;
  if (c.High && v > *c.High) return S::tsHigh;
  if (c.Low && v < *c.Low) return S::tsLow;
  if (current == S::tsHigh && c.High && v >= *c.High - c.Hysteresis) return S::tsHigh;
  if (current == S::tsLow && c.Low && v <= *c.Low + c.Hysteresis) return S::tsLow;
  return S::tsNormal;
}

const char* KelvodFailureName(TKelvodFailure f) {
  switch (f) {
    case TKelvodFailure::fkRefused: return "refused";
    case TKelvodFailure::fkReset: return "reset";
    case TKelvodFailure::fkTimeout: return "timeout";
    case TKelvodFailure::fkBadReply: return "bad_reply";
    case TKelvodFailure::fkClosed: return "closed";
    case TKelvodFailure::fkLookup: return "lookup";
    case TKelvodFailure::fkOther: break;
  }
  return "other";
}

TKelvodFailure KelvodFailureOf(int winsockError) {
  switch (winsockError) {
    case WSAECONNREFUSED: return TKelvodFailure::fkRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED: return TKelvodFailure::fkReset;
    case WSAETIMEDOUT: return TKelvodFailure::fkTimeout;
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:
    case WSANO_DATA: return TKelvodFailure::fkLookup;
    default: return TKelvodFailure::fkOther;
  }
}

std::uint64_t TKelvodPollStats::FailureCount() const {
  std::uint64_t n = 0;
  for (const std::uint64_t f : Failures) n += f;
  return n;
}

std::uint32_t KelvodJitter(std::uint32_t baseMs) {
  // One engine per thread, seeded at its first call; the process id goes in so that processes
  // started in the same millisecond do not wait in step.
  thread_local std::minstd_rand rng(static_cast<std::uint32_t>(KelvodNowMs()) ^
                                    static_cast<std::uint32_t>(::getpid()) * 2654435761u);
  std::uniform_int_distribution<std::uint32_t> spread(baseMs - baseMs / 5, baseMs + baseMs / 5);
  return spread(rng);
}

// done runs before this returns when host is an address or DnsLookup() throws, so a caller must
// have set its own state before the call. The stored handler refers to socket and may not outlive
// it.
void KelvodLookup(TWSocket& socket, const std::string& host, TKelvodLookupDone done) {
  if (IsDottedQuad(host) || HasIPv6Form(host)) {
    done(host, "");
    return;
  }
  socket.OnDnsLookupDone = [&socket, done](TObject*, WORD err) {
    if (err != 0)
      done("", SocketErrorText(err));
    else
      done(socket.DnsResult(), "");
  };
  try {
    socket.DnsLookup(host);
  } catch (const Exception& e) {
    done("", e.Message());
  }
}

TKelvodPoller::TKelvodPoller(TKelvodSensorConfig config, TKelvodTimers& timers)
    : config_(std::move(config)),
      socket_(std::make_unique<TWSocket>(nullptr)),
      pollTimer_(timers, [this] { PollTimer(); }),
      deadline_(timers, [this] { DeadlineTimer(); }),
      staleTimer_(timers, [this] { StaleTimer(); }) {
  stats_.StateSince = std::chrono::system_clock::now();
  socket_->OnSessionConnected = [this](TObject*, WORD e) { SocketSessionConnected(e); };
  socket_->OnDataAvailable = [this](TObject*, WORD) { SocketDataAvailable(); };
  socket_->OnSessionClosed = [this](TObject*, WORD e) { SocketSessionClosed(e); };
}

// Stop() first brings the timers and the connection to rest. The handlers hold this, so they are
// cleared before the members go and the socket's own destruction cannot call back into the poller.
TKelvodPoller::~TKelvodPoller() {
  Stop();
  socket_->OnDnsLookupDone = nullptr;
  socket_->OnSessionConnected = nullptr;
  socket_->OnDataAvailable = nullptr;
  socket_->OnSessionClosed = nullptr;
}

// The held states were judged by the old limits, so new limits start each probe as unknown again.
// Timers already running keep their times; a new interval or timeout counts from the next time one
// is set.
void TKelvodPoller::SetConfig(const TKelvodSensorConfig& config) {
  if (config.High != config_.High || config.Low != config_.Low ||
      config.Hysteresis != config_.Hysteresis)
    thresholds_.clear();
  config_ = config;
}

void TKelvodPoller::Start() {
  // A finished poller starts again only after Stop() has put it back to phIdle.
  if (phase_ != phIdle) return;
  Attempt();
}

void TKelvodPoller::Stop() { Rest(phIdle); }

void TKelvodPoller::Rest(TPhase phase) {
  phase_ = phase;
  querying_ = false;
  pollTimer_.Stop();
  deadline_.Stop();
  staleTimer_.Stop();
  CloseSocket();
}

// A socket Exception ends here because the destructor comes this way through Stop(), and Lost()
// still has to report the state and set the next attempt.
void TKelvodPoller::CloseSocket() {
  // The caller has left the phase the socket's events are taken in: a close or a
  // cancelled look-up that reports itself now is not taken for the sensor's doing.
  try {
    socket_->CancelDnsLookup();
    if (socket_->State() != wsClosed) socket_->Close();
  } catch (const Exception&) {
  }
}

// ---- connecting ---------------------------------------------------------------------

void TKelvodPoller::Attempt() {
  reply_.clear();
  querying_ = false;
  // One deadline covers look-up and connection together: with a TimeoutMs of 5000, a look-up that
  // takes 3000 leaves 2000 to connect.
  deadline_.Start(config_.TimeoutMs);
  // Set before the call, since a numeric address calls back at once and the callback gives up in
  // any other phase.
  phase_ = phLookup;
  KelvodLookup(*socket_, config_.Server, [this](const std::string& addr, const std::string& error) {
    if (phase_ != phLookup) return;
    if (error.empty())
      ConnectTo(addr);
    else
      Lost(TKelvodFailure::fkLookup, error);
  });
}

void TKelvodPoller::ConnectTo(const std::string& addr) {
  phase_ = phConnecting;
  try {
    socket_->SetProto("tcp");
    socket_->SetPort(std::to_string(config_.PortNum));
    socket_->SetSocketFamily(HasIPv6Form(addr) ? sfIPv6 : sfIPv4);
    socket_->SetAddr(addr);
    socket_->SetLineMode(false);
    socket_->Connect();
  } catch (const Exception& e) {
    Lost(TKelvodFailure::fkOther, e.Message());
  }
}

void TKelvodPoller::SocketSessionConnected(WORD err) {
  if (phase_ != phConnecting) return;
  if (err != 0) {
    Lost(KelvodFailureOf(err), SocketErrorText(err));
    return;
  }
  phase_ = phConnected;
  staleTimer_.Start(static_cast<std::int64_t>(config_.IntervalMs) + config_.TimeoutMs);
  SendQuery(KelvodNowMs());
}

// Lost() moves to phWaiting before it closes the socket, so a close reported after a failure is
// ignored here and not counted a second time.
void TKelvodPoller::SocketSessionClosed(WORD err) {
  if (phase_ != phConnected && phase_ != phConnecting) return;
  if (err != 0)
    Lost(KelvodFailureOf(err), SocketErrorText(err));
  else
    Lost(TKelvodFailure::fkClosed, "closed by the peer");
}

// ---- polling --------------------------------------------------------------------------

void TKelvodPoller::SendQuery(std::int64_t dueMs) {
  reply_.clear();
  querying_ = true;
  queryDueMs_ = dueMs;
  querySentMs_ = KelvodNowMs();
  querySentAt_ = std::chrono::steady_clock::now();
  deadline_.StartAt(querySentMs_ + config_.TimeoutMs);
  try {
    socket_->SendStr(std::string(SensorQuery));
    ++stats_.Polls;
  } catch (const Exception& e) {
    Lost(TKelvodFailure::fkOther, e.Message());
  }
}

// With an interval of 10000, a query due at 50000 but sent at 50020 is followed by one due at
// 60000. If that moment has already passed, the next query is due now and the missed ones are not
// made up.
void TKelvodPoller::NextQuery() {
  querying_ = false;
  deadline_.Stop();
  // An interval after the query was due, not after it went out: a timer that fired late
  // (a busy loop, the thread timer's shortest wait) does not push every later poll back.
  pollTimer_.StartAt(std::max(KelvodNowMs(), queryDueMs_ + config_.IntervalMs));
}

void TKelvodPoller::SocketDataAvailable() {
  // One buffer for every poller of the thread: a reply is a few bytes.
  thread_local char buffer[1024];
  // Read before the tests, so that bytes nobody waits for are taken off the socket and do not
  // become the start of the next reply.
  const int n = socket_->Receive(buffer, static_cast<int>(sizeof buffer));
  if (n <= 0 || phase_ != phConnected) return;
  if (!querying_) return;  // after the reply was judged: late, or not asked for
  reply_.append(buffer, static_cast<std::size_t>(n));
  switch (JudgeReply(reply_, false)) {
    case rvWait:
      return;
    case rvReady: {
      std::uint8_t count = 0;
      if (CheckRecord(reply_, TRecordForm::rfWithTerminator, count) == rcOk)
        Valid();
      else
        PollFailed(kBadReply);
      return;
    }
    case rvImpossible:
      PollFailed(kBadReply);
      return;
  }
}

void TKelvodPoller::Valid() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - querySentAt_)
                      .count();
  // The bounds are inclusive: 1000 us goes to index 0, 1001 to index 1, and a time above 5000000
  // to index 12, the extra last bucket.
  const auto bucket =
      std::lower_bound(KelvodReplyBucketsUs.begin(), KelvodReplyBucketsUs.end(), us);
  ++stats_.ReplyBuckets[static_cast<std::size_t>(bucket - KelvodReplyBucketsUs.begin())];
  stats_.ReplySumUs += static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0));
  ++stats_.Readings;
  stats_.LastPollOk = true;
  const auto count = static_cast<std::uint8_t>(reply_[2]);
  const std::vector<std::int32_t> readings = DecodeReadings(reply_, count);
  lastValues_.resize(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    lastValues_[i].Probe = config_.ProbeName(i);
    // The offset goes in here, so the event, the thresholds and LastValues() share the corrected
    // value.
    lastValues_[i].Hundredths = readings[i] + config_.ProbeOffset(i);
  }
  badSinceValid_ = false;
  backoffMs_ = kFirstBackoffMs;
  lastReason_.clear();
  staleTimer_.Start(static_cast<std::int64_t>(config_.IntervalMs) + config_.TimeoutMs);
  if (state_ != TKelvodSensorState::ssUp) SetState(TKelvodSensorState::ssUp, "");
  TKelvodEvent e;
  e.Kind = TKelvodEventKind::ekReading;
  e.Values = lastValues_;
  Emit(e);
  Thresholds(lastValues_);
  if (phase_ != phConnected) return;  // a handler stopped the poller
  if (once_) {
    Finish();
    return;
  }
  NextQuery();
}

// Outside once mode a failed poll changes neither the connection nor the state. The stale timer is
// not restarted here, so it runs out and changes the state if no valid record comes in time.
void TKelvodPoller::PollFailed(const std::string& reason) {
  ++stats_.Failures[static_cast<std::size_t>(reason == kBadReply ? TKelvodFailure::fkBadReply
                                                                 : TKelvodFailure::fkTimeout)];
  stats_.LastPollOk = false;
  badSinceValid_ = badSinceValid_ || reason == kBadReply;
  lastReason_ = reason;
  if (once_) {
    SetState(TKelvodSensorState::ssStale, reason);
    Finish();
    return;
  }
  NextQuery();
}

void TKelvodPoller::Thresholds(const std::vector<TKelvodValue>& values) {
  if (!config_.High && !config_.Low) return;
  thresholds_.resize(values.size(), TKelvodThresholdState::tsUnknown);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TKelvodThresholdState was = thresholds_[i];
    const TKelvodThresholdState now = NextThresholdState(was, values[i].Hundredths, config_);
    thresholds_[i] = now;
    // The first reading within the limits is no change worth a line.
    if (now == was || (was == TKelvodThresholdState::tsUnknown && now == TKelvodThresholdState::tsNormal))
      continue;
    TKelvodEvent e;
    e.Kind = TKelvodEventKind::ekThreshold;
    e.Probe = values[i].Probe;
    e.Value = values[i].Hundredths;
    e.State = now == TKelvodThresholdState::tsHigh  ? "high"
              : now == TKelvodThresholdState::tsLow ? "low"
                                                    : "normal";
    // NextThresholdState() gives high or low only when that limit is set, so the optional read
    // here holds a value.
    e.Limit = now == TKelvodThresholdState::tsHigh  ? *config_.High
              : now == TKelvodThresholdState::tsLow ? *config_.Low
                                                    : 0;
    Emit(e);
  }
}

// ---- failures ---------------------------------------------------------------------------

void TKelvodPoller::Lost(TKelvodFailure kind, const std::string& reason) {
  ++stats_.Failures[static_cast<std::size_t>(kind)];
  stats_.LastPollOk = false;
  phase_ = phWaiting;
  querying_ = false;
  lastReason_ = reason;
  deadline_.Stop();
  staleTimer_.Stop();
  CloseSocket();
  if (state_ != TKelvodSensorState::ssDown) SetState(TKelvodSensorState::ssDown, reason);
  if (phase_ != phWaiting) return;  // a handler stopped the poller
  if (once_) {
    Finish();
    return;
  }
  // The base doubles after the wait is set: 1000, 2000, 4000 and so on to 32000, then 60000,
  // because 64000 is cut to the limit. Only a valid record sets it back; a connection alone does
  // not.
  pollTimer_.Start(KelvodJitter(backoffMs_));
  backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
}

void TKelvodPoller::Finish() {
  Rest(phFinished);
  if (OnFinished) OnFinished(this);
}

void TKelvodPoller::PollTimer() {
  if (phase_ == phConnected)
    SendQuery(pollTimer_.Due());
  else if (phase_ == phWaiting)
    Attempt();
}

void TKelvodPoller::DeadlineTimer() {
  switch (phase_) {
    case phLookup:
      Lost(TKelvodFailure::fkLookup, "name lookup of " + config_.Server + " timed out");
      break;
    case phConnecting:
      Lost(TKelvodFailure::fkTimeout, SocketErrorText(WSAETIMEDOUT));
      break;
    case phConnected:
      // A reply cut short counts as bad and complete silence as a timeout; the connection stays in
      // both cases.
      if (querying_) PollFailed(reply_.empty() ? kNoReply : kBadReply);
      break;
    default:
      break;
  }
}

// badSinceValid_ stands for the polls already judged and the bytes in reply_ for the one still
// open, so either is enough for "bad reply".
void TKelvodPoller::StaleTimer() {
  if (phase_ != phConnected || state_ == TKelvodSensorState::ssStale) return;
  SetState(TKelvodSensorState::ssStale,
           badSinceValid_ || (querying_ && !reply_.empty()) ? kBadReply : kNoReply);
}

// ---- events ---------------------------------------------------------------------------

void TKelvodPoller::SetState(TKelvodSensorState s, const std::string& reason) {
  const std::int64_t now = KelvodNowMs();
  TKelvodEvent e;
  e.Kind = TKelvodEventKind::ekState;
  e.State = KelvodStateName(s);
  e.Reason = reason;
  if (s == TKelvodSensorState::ssUp) {
    // awaySinceMs_ keeps its first value through down and stale, so AwayMs covers the whole gap:
    // down at 1000, stale at 4000 and up at 9000 gives 8000. Going straight from starting to up
    // leaves AwayMs unset.
    if (awaySinceMs_ >= 0) e.AwayMs = now - awaySinceMs_;
    awaySinceMs_ = -1;
  } else if (awaySinceMs_ < 0) {
    awaySinceMs_ = now;
  }
  state_ = s;
  Emit(e);
}

// The statistics take the event's own time and are updated before OnEvent, so a handler that reads
// Stats() finds them in step with the event it was given.
void TKelvodPoller::Emit(TKelvodEvent& e) {
  e.Time = std::chrono::system_clock::now();
  e.Sensor = config_.Name;
  if (e.Kind == TKelvodEventKind::ekState) {
    stats_.StateSince = e.Time;
    stats_.StateReason = e.Reason;
  }
  if (e.Kind == TKelvodEventKind::ekReading) stats_.LastSuccess = e.Time;
  if (OnEvent) OnEvent(this, e);
}

}  // namespace nuv
