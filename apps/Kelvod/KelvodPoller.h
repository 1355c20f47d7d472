// One sensor's poller: a TWSocket kept connected between polls, its state machine and
// its timers. It never blocks: a host name goes through the socket's asynchronous
// lookup, the connection and every reply through the socket's events, and waits
// through the shared timer scheduler.
//
// States a user sees (each change is one ekState event):
// - up: a valid record came within Interval + Timeout; "up" again after stale or down
//   carries how long the sensor was away.
// - stale: connected, but no valid record for Interval + Timeout; reason "no reply" or
//   "bad reply". The poller stays connected and keeps asking.
// - down: the connection was refused, reset or closed, timed out, or the name did not
//   resolve; reason is the socket's error text. It reconnects after 1 s, 2 s, 4 s, ...
//   up to 60 s, each wait +-20%, back to 1 s after the next valid record.
// Every valid record is one ekReading event; with High or Low set, each probe's change
// between high, low and normal (with Hysteresis) is one ekThreshold event.
//
// Handlers may not destroy the poller; a set of pollers frees one from its own loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kelvod/KelvodConfig.h"
#include "Kelvod/KelvodOutput.h"
#include "Kelvod/KelvodTimers.h"
#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/StringList.h>
#include <nuv/platform/rtl/Types.h>

namespace nuv {

class TWSocket;

enum class TKelvodSensorState : std::uint8_t { ssStarting, ssUp, ssStale, ssDown };
const char* KelvodStateName(TKelvodSensorState s);

enum class TKelvodThresholdState : std::uint8_t { tsUnknown, tsNormal, tsHigh, tsLow };
// The state after value v: high above High, low below Low; a high state holds until v
// falls below High - hysteresis, a low one until v rises above Low + hysteresis.
TKelvodThresholdState NextThresholdState(TKelvodThresholdState current, std::int32_t v,
                                         const TKelvodSensorConfig& c);

// The reconnect delay after the given base: base +-20%.
std::uint32_t KelvodJitter(std::uint32_t baseMs);

// What a poll or a connection attempt failed of.
enum class TKelvodFailure : std::uint8_t {
  fkRefused,   // connection refused
  fkReset,     // reset (or aborted) by the peer
  fkTimeout,   // no reply, or no connection, within Timeout
  fkBadReply,  // a reply that is no valid record
  fkClosed,    // closed by the peer
  fkLookup,    // the name did not resolve (or not in time)
  fkOther,
};
inline constexpr std::size_t KelvodFailureKinds = 7;
// "refused", "reset", "timeout", "bad_reply", "closed", "lookup", "other".
const char* KelvodFailureName(TKelvodFailure f);
// The kind of a Winsock error that ended or refused a connection.
TKelvodFailure KelvodFailureOf(int winsockError);

// Upper bounds of the reply-time histogram's buckets in microseconds; +Inf follows.
inline constexpr std::array<std::int64_t, 12> KelvodReplyBucketsUs{
    1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000};

// A poller's statistics since it was made, updated in place (a reload that keeps the
// sensor keeps its poller and so these).
struct TKelvodPollStats {
  std::uint64_t Polls = 0;     // queries sent
  std::uint64_t Readings = 0;  // valid records received
  std::array<std::uint64_t, KelvodFailureKinds> Failures{};
  // Times from a query to its valid record: a count per bucket (not cumulative), the
  // last one beyond the last bound; and their sum.
  std::array<std::uint64_t, KelvodReplyBucketsUs.size() + 1> ReplyBuckets{};
  std::uint64_t ReplySumUs = 0;
  std::optional<TKelvodTime> LastSuccess;  // the last valid record's event time
  TKelvodTime StateSince;                  // when the current state began
  std::string StateReason;                 // the stale or down reason of that state
  bool LastPollOk = false;                 // the last poll judged brought a valid record

  std::uint64_t FailureCount() const;
};
// The first step of a connection to host: done(address, "") at once for a dotted
// address, else when the socket's asynchronous look-up ends; done("", reason) when it
// failed. It takes the socket's OnDnsLookupDone; a caller that moved on meanwhile
// ignores the call (CancelDnsLookup drops one that has not come yet).
using TKelvodLookupDone = std::function<void(const std::string& addr, const std::string& error)>;
void KelvodLookup(TWSocket& socket, const std::string& host, TKelvodLookupDone done);

class TKelvodPoller : public TObject {
 public:
  using TEventHandler = std::function<void(TObject* sender, const TKelvodEvent& e)>;

  TKelvodPoller(TKelvodSensorConfig config, TKelvodTimers& timers);
  ~TKelvodPoller() override;
  const char* ClassName() const override { return "TKelvodPoller"; }

  const TKelvodSensorConfig& Config() const { return config_; }
  // A new configuration for the same endpoint: the connection stays.
  void SetConfig(const TKelvodSensorConfig& config);
  TKelvodSensorState State() const { return state_; }
  // Once: the first outcome (a valid record, a failed poll, a failed connection) is the
  // last; then OnFinished fires and the poller rests.
  bool Once() const { return once_; }
  void SetOnce(bool on) { once_ = on; }
  bool Finished() const { return phase_ == phFinished; }
  // The reason of the last failed poll or connection (empty when none).
  const std::string& LastReason() const { return lastReason_; }
  const std::vector<TKelvodValue>& LastValues() const { return lastValues_; }
  // Per probe of LastValues(), with High or Low set; empty until a reading was judged.
  const std::vector<TKelvodThresholdState>& ThresholdStates() const { return thresholds_; }
  const TKelvodPollStats& Stats() const { return stats_; }

  void Start();
  void Stop();

  TEventHandler OnEvent;
  TNotifyEvent OnFinished;

 private:
  enum TPhase : std::uint8_t { phIdle, phLookup, phConnecting, phConnected, phWaiting, phFinished };

  void Attempt();
  void ConnectTo(const std::string& addr);
  // dueMs: when the query was due (the next one is due an interval later).
  void SendQuery(std::int64_t dueMs);
  void NextQuery();
  void Valid();
  void PollFailed(const std::string& reason);
  void Lost(TKelvodFailure kind, const std::string& reason);
  void Finish();
  // Stops the timers and the socket and leaves the poller in the given phase.
  void Rest(TPhase phase);
  void CloseSocket();
  void SetState(TKelvodSensorState s, const std::string& reason);
  void Emit(TKelvodEvent& e);
  void Thresholds(const std::vector<TKelvodValue>& values);

  void SocketSessionConnected(WORD err);
  void SocketDataAvailable();
  void SocketSessionClosed(WORD err);
  void PollTimer();
  void DeadlineTimer();
  void StaleTimer();

  TKelvodSensorConfig config_;
  std::unique_ptr<TWSocket> socket_;
  TKelvodTimer pollTimer_;   // the next query, or the next connection attempt
  TKelvodTimer deadline_;    // the look-up, the connection or the reply runs out
  TKelvodTimer staleTimer_;  // no valid record for Interval + Timeout
  TPhase phase_ = phIdle;
  TKelvodSensorState state_ = TKelvodSensorState::ssStarting;
  bool once_ = false;
  bool querying_ = false;       // a query is out, its reply not judged yet
  bool badSinceValid_ = false;  // a reply since the last valid record was not one
  std::string reply_;
  std::int64_t queryDueMs_ = 0;
  std::int64_t querySentMs_ = 0;
  std::chrono::steady_clock::time_point querySentAt_;  // for the reply time, finer
  std::int64_t awaySinceMs_ = -1;  // when the state left up; -1 while up or starting
  std::uint32_t backoffMs_ = 1000;
  std::string lastReason_;
  std::vector<TKelvodValue> lastValues_;
  std::vector<TKelvodThresholdState> thresholds_;
  TKelvodPollStats stats_;
};

}  // namespace nuv
