// Ombrix's optional behaviour, all of it off unless the command line asks for it: the
// readings it reports (--probes, --temperature, --drift) and the faults it plays
// (--fault), so that every state a client can be in is reproducible on demand.
//
// The form hands each query to TOmbrixFaults when one exists; without one it answers as
// it always has. Replies that must wait (split, delay) and the ends of connections that
// follow them run on timers, never blocking the loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nuv/platform/rtl/Classes.h>

namespace nuv {

class TOmbrixForm;
class TOmbrixClient;
class TTimer;

// The most probes a simulated sensor has.
inline constexpr int OmbrixMaxProbes = 8;
// The pause between the pieces of a split reply.
inline constexpr int OmbrixSplitPauseMs = 50;
// The time between the last reply and a reset (reset-after): the peer reads the reply
// first, since a reset makes its system drop what it has not read yet.
inline constexpr int OmbrixResetPauseMs = 200;
inline constexpr int OmbrixRefuseMs = 5000;
inline constexpr int OmbrixRefuseEveryMs = 10000;

enum class TOmbrixFaultKind : std::uint8_t {
  fkSplit,       // each reply in pieces, OmbrixSplitPauseMs apart
  fkDelay,       // each reply Ms after its query
  fkSilent,      // queries are never answered
  fkGarbage,     // queries are answered with bytes that are no record
  fkResetAfter,  // the connection is reset after Count replies
  fkCloseAfter,  // the connection is closed after Count replies
  fkRefuse,      // the listener stops for Ms after every EveryMs of listening
};

struct TOmbrixFault {
  TOmbrixFaultKind Kind = TOmbrixFaultKind::fkSplit;
  int Ms = 0;
  int Count = 0;
  int EveryMs = 0;
};

// KIND[:ARG] as --fault takes it: split, delay:MS, silent, garbage, reset-after:N,
// close-after:N, refuse[:MS[:EVERY]]. Throws std::invalid_argument with the reason.
TOmbrixFault ParseOmbrixFault(const std::string& text);
const char* OmbrixFaultName(TOmbrixFaultKind kind);

struct TOmbrixOptions {
  int Probes = 0;  // 1 to OmbrixMaxProbes; 0: not given (the three of the fixed record)
  std::optional<double> Temperature;  // degrees
  bool Drift = false;
  std::vector<TOmbrixFault> Faults;

  bool Any() const { return CustomReadings() || !Faults.empty(); }
  bool CustomReadings() const { return Probes != 0 || Temperature || Drift; }
  const TOmbrixFault* Find(TOmbrixFaultKind kind) const;
  // Adds a fault; throws std::invalid_argument when it is given twice or cannot go
  // with one given before.
  void AddFault(const TOmbrixFault& fault);
};

// Parses --probes and --temperature values; throw std::invalid_argument with the reason.
int ParseOmbrixProbes(const std::string& text);
double ParseOmbrixTemperature(const std::string& text);

// The readings in sixteenths of a degree, seconds after the start, with the form's
// counter byte. Without --temperature and --drift the fixed values of the plain record
// (the third moving with the counter) and fixed values for probes 4 to 8; with
// --temperature every probe starts from it; --drift adds to each probe a slow curve of
// its own, within 1.4 degrees of its base.
std::vector<std::int16_t> OmbrixReadings(const TOmbrixOptions& options, double seconds,
                                         std::uint8_t counter);
// The drift of probe index (0-based) at the time, in degrees.
double OmbrixDrift(int index, double seconds);
// The reply record of these readings.
std::string OmbrixRecord(const std::vector<std::int16_t>& readings);
// Bytes that are no record: 1 to 16 random bytes without 0xBB and 0xFF, then 0xFF, so
// that no framing finds a record in them, and one that frames by 0xFF sees a line.
std::string OmbrixGarbage(std::minstd_rand& rng);
// Where a reply is cut for split: the markers, the rest up to the terminator, the
// terminator (two pieces when shorter than three bytes).
std::vector<std::string> OmbrixSplit(const std::string& reply);

class TOmbrixFaults : public TComponent {
 public:
  TOmbrixFaults(TOmbrixForm* form, TOmbrixOptions options);
  ~TOmbrixFaults() override;
  const char* ClassName() const override { return "TOmbrixFaults"; }

  const TOmbrixOptions& Options() const { return options_; }

  // The server listens: shows what is simulated and starts the refuse schedule.
  void Started();
  // The client's last line is the query.
  void Answer(TOmbrixClient* client);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  enum TAction : std::uint8_t { aNone, aReplyDone, aReset };
  struct TPending {
    TComponent* Client;
    std::string Bytes;
    TAction Action;
  };
  struct TClientState {
    int Replies = 0;
    bool Ending = false;      // reset or closed: nothing more goes out
    std::int64_t LastDueMs = 0;  // when the last piece queued goes out
  };

  std::int64_t NowMs() const;
  TClientState& StateOf(TOmbrixClient* client);
  // Sends what is due, then sets the timer for what is not.
  void RunDue();
  void ReplyDone(TOmbrixClient* client, TClientState& state);
  void Reset(TOmbrixClient* client, const TClientState& state);
  void ArmRefuse(int ms);
  void RefuseTimer();

  TOmbrixForm* form_;
  TOmbrixOptions options_;
  std::int64_t startMs_;
  std::minstd_rand rng_;
  std::map<TComponent*, TClientState> clients_;
  std::multimap<std::int64_t, TPending> pending_;
  TTimer* sendTimer_;
  TTimer* refuseTimer_ = nullptr;
  bool refusing_ = false;
};

}  // namespace nuv
