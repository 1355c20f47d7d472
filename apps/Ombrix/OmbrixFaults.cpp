/*
 * Turns the fault and reading options into typed settings and plays them out on the simulator's
 * connections. At run time Answer builds a reply, cuts it into pieces if asked, and queues them in
 * pending_ under their due times; RunDue sends what is due and sets one timer for the next piece.
 * ReplyDone counts finished replies and ends a connection when its limit is reached. Per-client
 * state lives in clients_ and goes, with the queued pieces, when Notification reports the client's
 * removal. Refusing runs apart from this, on a timer that closes and reopens the server in turn.
 */
#include "Ombrix/OmbrixFaults.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Ombrix/Ombrix1.h"
#include <nuv/WSocket/WSocket.h>
#include "forms/Timer.h"

namespace nuv {

namespace {

// Without --temperature: the plain record's three (the third moves with the counter
// unless the readings drift), then probes 4 to 8. No byte of these is 0x82, 0xBB or 0xFF.
constexpr std::int16_t kFixedSixteenths[OmbrixMaxProbes] = {257, 510, 256, 360, 308, 396, 200, 432};
constexpr double kMinTemperature = -273;
constexpr double kMaxTemperature = 300;
constexpr long long kMaxMs = 3600000;
constexpr long long kMaxCount = 1000000;
constexpr double kTwoPi = 6.283185307179586;

// Shown when a fault name is unknown. A new kind needs an entry here, in kFaultNames, in FaultLine
// and in the switch of ParseOmbrixFault.
constexpr const char* kFaultList =
    "split, delay:MS, silent, garbage, reset-after:N, close-after:N, refuse[:MS[:EVERY]]";

struct TFaultName {
  const char* Name;
  TOmbrixFaultKind Kind;
};
constexpr TFaultName kFaultNames[] = {
    {"split", TOmbrixFaultKind::fkSplit},
    {"delay", TOmbrixFaultKind::fkDelay},
    {"silent", TOmbrixFaultKind::fkSilent},
    {"garbage", TOmbrixFaultKind::fkGarbage},
    {"reset-after", TOmbrixFaultKind::fkResetAfter},
    {"close-after", TOmbrixFaultKind::fkCloseAfter},
    {"refuse", TOmbrixFaultKind::fkRefuse},
};

// A whole number from 1 to max, or nothing.
std::optional<int> WholeNumber(const std::string& text, long long max) {
  long long v = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign, and the test for the end rejects a tail:
  // "250ms" stops at the 'm'. A number too large for long long comes back as an error; 0 and
  // negative numbers fail v < 1.
  const auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end || v < 1 || v > max) return std::nullopt;
  return static_cast<int>(v);
}

int WholeArg(const std::string& kind, const std::string& what, const std::string& text,
             long long max) {
  const std::optional<int> v = WholeNumber(text, max);
  if (!v)
    throw std::invalid_argument("--fault " + kind + ": '" + text + "' is not " + what +
                                " from 1 to " + std::to_string(max));
  return *v;
}

// Keeps empty parts and returns at least one, so parts[0] exists for any input: "refuse:500" gives
// "refuse" and "500", "refuse:" gives "refuse" and an empty part.
std::vector<std::string> SplitAt(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1)
    parts.push_back(text.substr(at, next - at));
  parts.push_back(text.substr(at));
  return parts;
}

// Rounds to the nearest sixteenth and limits the result to what 16 bits hold: 21.53 degrees is
// 344.48 sixteenths and becomes 344.
std::int16_t ToSixteenths(double degrees) {
  const long v = std::lround(degrees * 16.0);
  return static_cast<std::int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX));
}

std::string Degrees(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string FaultLine(const TOmbrixFault& f) {
  const std::string name = std::string("Fault: ") + OmbrixFaultName(f.Kind) + ": ";
  switch (f.Kind) {
    case TOmbrixFaultKind::fkSplit:
      return name + "each reply in pieces, " + std::to_string(OmbrixSplitPauseMs) + " ms apart";
    case TOmbrixFaultKind::fkDelay:
      return name + "each reply " + std::to_string(f.Ms) + " ms after its query";
    case TOmbrixFaultKind::fkSilent:
      return name + "queries are never answered";
    case TOmbrixFaultKind::fkGarbage:
      return name + "queries are answered with bytes that are no record";
    case TOmbrixFaultKind::fkResetAfter:
      return name + "each connection is reset after " + std::to_string(f.Count) + " replies";
    case TOmbrixFaultKind::fkCloseAfter:
      return name + "each connection is closed after " + std::to_string(f.Count) + " replies";
    case TOmbrixFaultKind::fkRefuse:
      return name + "not listening for " + std::to_string(f.Ms) + " ms after every " +
             std::to_string(f.EveryMs) + " ms of listening";
  }
  return name;
}

}  // namespace

// ---- options --------------------------------------------------------------------------

const char* OmbrixFaultName(TOmbrixFaultKind kind) {
  for (const TFaultName& n : kFaultNames)
    if (n.Kind == kind) return n.Name;
  return "?";
}

// Splits at the colons, finds the kind by its exact name, then checks the number of arguments
// before reading them. "delay:250" has one argument and gives Ms = 250; "silent:1" throws, as
// silent takes none.
TOmbrixFault ParseOmbrixFault(const std::string& text) {
  const std::vector<std::string> parts = SplitAt(text, ':');
  const std::string& kind = parts[0];
  const TFaultName* found = nullptr;
  for (const TFaultName& n : kFaultNames)
    if (kind == n.Name) found = &n;
  if (found == nullptr)
    throw std::invalid_argument("--fault: '" + text + "' is not a fault (" + kFaultList + ")");
  TOmbrixFault f;
  f.Kind = found->Kind;
  const std::size_t args = parts.size() - 1;
  auto expect = [&](std::size_t least, std::size_t most, const char* form) {
    if (args < least || args > most)
      throw std::invalid_argument("--fault " + kind + ": give it as " + form + ", not '" + text +
                                  "'");
  };
  switch (f.Kind) {
    case TOmbrixFaultKind::fkSplit:
    case TOmbrixFaultKind::fkSilent:
    case TOmbrixFaultKind::fkGarbage:
      expect(0, 0, found->Name);
      break;
    case TOmbrixFaultKind::fkDelay:
      expect(1, 1, "delay:MS");
      f.Ms = WholeArg(kind, "a number of milliseconds", parts[1], kMaxMs);
      break;
    case TOmbrixFaultKind::fkResetAfter:
    case TOmbrixFaultKind::fkCloseAfter:
      expect(1, 1, f.Kind == TOmbrixFaultKind::fkResetAfter ? "reset-after:N" : "close-after:N");
      f.Count = WholeArg(kind, "a number of replies", parts[1], kMaxCount);
      break;
    case TOmbrixFaultKind::fkRefuse:
      expect(0, 2, "refuse[:MS[:EVERY]]");
      // Values left out fall back to the defaults, but an empty one does not count as left out:
      // "refuse::2000" throws on its empty MS.
      f.Ms = args >= 1 ? WholeArg(kind, "a number of milliseconds", parts[1], kMaxMs) : OmbrixRefuseMs;
      f.EveryMs =
          args >= 2 ? WholeArg(kind, "a number of milliseconds", parts[2], kMaxMs) : OmbrixRefuseEveryMs;
      break;
  }
  return f;
}

const TOmbrixFault* TOmbrixOptions::Find(TOmbrixFaultKind kind) const {
  for (const TOmbrixFault& f : Faults)
    if (f.Kind == kind) return &f;
  return nullptr;
}

// Each pair is tested both ways round, because the faults may be given in either order. The new
// one is stored after all the tests, so a throw leaves the list as it was. Refuse goes with every
// other kind.
void TOmbrixOptions::AddFault(const TOmbrixFault& fault) {
  using K = TOmbrixFaultKind;
  const std::string name = OmbrixFaultName(fault.Kind);
  if (Find(fault.Kind) != nullptr) throw std::invalid_argument("--fault " + name + " given twice");
  auto answers = [](K k) {
    return k == K::fkSplit || k == K::fkDelay || k == K::fkGarbage || k == K::fkResetAfter ||
           k == K::fkCloseAfter;
  };
  for (const TOmbrixFault& f : Faults) {
    const std::string other = OmbrixFaultName(f.Kind);
    if ((fault.Kind == K::fkSilent && answers(f.Kind)) || (f.Kind == K::fkSilent && answers(fault.Kind)))
      throw std::invalid_argument("--fault silent answers nothing: it does not go with " +
                                  (fault.Kind == K::fkSilent ? other : name));
    if ((fault.Kind == K::fkResetAfter && f.Kind == K::fkCloseAfter) ||
        (fault.Kind == K::fkCloseAfter && f.Kind == K::fkResetAfter))
      throw std::invalid_argument(
          "--fault reset-after and close-after both end the connection: give one");
  }
  Faults.push_back(fault);
}

int ParseOmbrixProbes(const std::string& text) {
  // Rejecting 0 leaves Probes = 0 free to mean that no number was given; the upper limit keeps
  // OmbrixReadings inside kFixedSixteenths.
  const std::optional<int> v = WholeNumber(text, OmbrixMaxProbes);
  if (!v)
    throw std::invalid_argument("--probes: '" + text + "' is not a number from 1 to " +
                                std::to_string(OmbrixMaxProbes));
  return *v;
}

double ParseOmbrixTemperature(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v, std::chars_format::fixed);
  // The negated comparisons also reject NaN, which from_chars can read and which would pass a test
  // of v < min || v > max. The fixed format takes no exponent: "1e2" stops at the 'e' and is
  // refused.
  if (text.empty() || r.ec != std::errc() || r.ptr != end || !(v >= kMinTemperature) ||
      !(v <= kMaxTemperature))
    throw std::invalid_argument("--temperature: '" + text + "' is not a number of degrees from -273 to 300");
  return v;
}

// ---- readings -------------------------------------------------------------------------

double OmbrixDrift(int index, double seconds) {
  // Two slow sines, periods of minutes, of their own for each probe; every other probe
  // runs against the first.
  const double slow = 240.0 + 20.0 * index;
  // Probe 0 swings with periods of 240 s and 80 s, probe 7 with 380 s and 150 s. The amplitudes
  // 1.0 and 0.4 keep the drift within 1.4 degrees either way.
  const double fast = 80.0 + 10.0 * index;
  const double phase = 0.3 * (index % 3);
  const double sign = index % 2 == 0 ? 1.0 : -1.0;
  return sign * (1.0 * std::sin(kTwoPi * seconds / slow + phase) +
                 0.4 * std::sin(kTwoPi * seconds / fast + 2.0 * phase));
}

// Works in sixteenths of a degree. With neither a temperature nor drift the third reading adds the
// counter, as the plain record does: a counter of 5 gives 256 + 5 = 261. A given temperature is
// the same for each probe, 20 degrees being 320, until drift is added.
std::vector<std::int16_t> OmbrixReadings(const TOmbrixOptions& options, double seconds,
                                         std::uint8_t counter) {
  const int n = options.Probes != 0 ? options.Probes : 3;
  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double sixteenths = options.Temperature ? *options.Temperature * 16.0 : kFixedSixteenths[i];
    if (!options.Temperature && !options.Drift && i == 2) sixteenths += counter;
    if (options.Drift) sixteenths += OmbrixDrift(i, seconds) * 16.0;
    out.push_back(ToSixteenths(sixteenths / 16.0));
  }
  return out;
}

// A record is 0xBB, 0x82, the count, two bytes per reading with the high one first, and 0xFF, so
// 2n + 4 bytes: 257, 510 and 261 give BB 82 03 01 01 01 FE 01 05 FF.
std::string OmbrixRecord(const std::vector<std::int16_t>& readings) {
  std::string r{'\xBB', '\x82', static_cast<char>(readings.size())};
  for (const std::int16_t v : readings) {
    const auto u = static_cast<std::uint16_t>(v);
    r += static_cast<char>(u >> 8);
    r += static_cast<char>(u & 0xFF);
  }
  r += '\xFF';
  return r;
}

std::string OmbrixGarbage(std::minstd_rand& rng) {
  std::uniform_int_distribution<int> length(1, 16);
  // 0x00 to 0xFE without 0xBB: 254 values.
  std::uniform_int_distribution<int> value(0, 0xFD);
  std::string g;
  for (int n = length(rng); n > 0; --n) {
    int b = value(rng);
    // Steps over 0xBB: a draw of 0xBA stays, 0xBB becomes 0xBC and 0xFD becomes 0xFE. The bytes
    // therefore hold no record start, and 0xFF comes only at the end.
    if (b >= 0xBB) ++b;
    g += static_cast<char>(b);
  }
  g += '\xFF';
  return g;
}

// Cuts after the first two bytes and before the last: ten bytes go as 2, 7 and 1. With three bytes
// the middle piece would be empty, so they go as 2 and 1.
std::vector<std::string> OmbrixSplit(const std::string& reply) {
  const std::size_t n = reply.size();
  if (n < 2) return {reply};
  if (n < 4) return {reply.substr(0, n - 1), reply.substr(n - 1)};
  return {reply.substr(0, 2), reply.substr(2, n - 3), reply.substr(n - 1)};
}

// ---- the resetting client --------------------------------------------------------------

void TOmbrixClient::ResetConnection() {
  if (State() != wsConnected) return;
  // Linger on with no time: the close drops what is unsent and answers with a reset.
  SetLingerOnOff(wsLingerOn);
  SetLingerTimeout(0);
  ApplyLinger();
  InternalClose(false, 0);
}

// ---- the faults at run time ------------------------------------------------------------

TOmbrixFaults::TOmbrixFaults(TOmbrixForm* form, TOmbrixOptions options)
    : TComponent(form), form_(form), options_(std::move(options)), rng_(5200) {
  SetName("OmbrixFaults");
  startMs_ = NowMs();
  sendTimer_ = new TTimer(this);
  sendTimer_->SetEnabled(false);
  sendTimer_->OnTimer = [this](TObject*) { RunDue(); };
  // refuseTimer_ exists only with the refuse fault. Started tests for it, and RefuseTimer can
  // therefore use the result of Find without a null test.
  if (options_.Find(TOmbrixFaultKind::fkRefuse) != nullptr) {
    refuseTimer_ = new TTimer(this);
    refuseTimer_->SetEnabled(false);
    refuseTimer_->OnTimer = [this](TObject*) { RefuseTimer(); };
  }
}

TOmbrixFaults::~TOmbrixFaults() = default;

// Steady time, so a change of the system clock neither delays a queued piece nor makes the drift
// jump.
std::int64_t TOmbrixFaults::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TOmbrixFaults::Started() {
  if (options_.CustomReadings()) {
    const int n = options_.Probes != 0 ? options_.Probes : 3;
    std::string line = "Readings: " + std::to_string(n) + " probes, ";
    line += options_.Temperature ? Degrees(*options_.Temperature) + " degrees" : "fixed values";
    if (options_.Drift) line += ", drifting";
    form_->Display(line);
  }
  for (const TOmbrixFault& f : options_.Faults) form_->Display(FaultLine(f));
  if (refuseTimer_ != nullptr) ArmRefuse(options_.Find(TOmbrixFaultKind::fkRefuse)->EveryMs);
}

// Makes the state at a client's first query. FreeNotification has the client's destruction
// reported to Notification; without it clients_ and pending_ would keep a dangling pointer.
TOmbrixFaults::TClientState& TOmbrixFaults::StateOf(TOmbrixClient* client) {
  const auto [it, added] = clients_.try_emplace(client);
  if (added) {
    FreeNotification(client);
    // Each piece goes out when it is due, not when the previous one has been acknowledged.
    const int one = 1;
    WSocket_Guarded_setsockopt(client->HSocket(), IPPROTO_TCP, TCP_NODELAY,
                               reinterpret_cast<const char*>(&one), sizeof one);
  }
  return it->second;
}

void TOmbrixFaults::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (clients_.erase(component) == 0) return;
  // Drops the pieces still queued for it, so that RunDue does not meet a freed client.
  std::erase_if(pending_, [component](const auto& p) { return p.second.Client == component; });
}

void TOmbrixFaults::Answer(TOmbrixClient* client) {
  using K = TOmbrixFaultKind;
  TClientState& state = StateOf(client);
  if (state.Ending || options_.Find(K::fkSilent) != nullptr) return;
  const std::string reply =
      options_.Find(K::fkGarbage) != nullptr
          ? OmbrixGarbage(rng_)
          : OmbrixRecord(OmbrixReadings(options_, static_cast<double>(NowMs() - startMs_) / 1000.0,
                                        form_->CounterByte()));
  const TOmbrixFault* delay = options_.Find(K::fkDelay);
  const std::vector<std::string> pieces =
      options_.Find(K::fkSplit) != nullptr ? OmbrixSplit(reply) : std::vector<std::string>{reply};
  // After the pieces still due for this client, so that replies keep their order.
  std::int64_t due = std::max(NowMs() + (delay != nullptr ? delay->Ms : 0), state.LastDueMs);
  // With delay:100, split and a pause of P ms, a query at 1000 queues pieces for 1100, 1100 + P
  // and 1100 + 2P. The next reply may start at that last time, so pending_ must keep equal times
  // in the order added. Only the last piece carries aReplyDone, so a split reply counts once.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) due += OmbrixSplitPauseMs;
    pending_.emplace(due, TPending{client, pieces[i], i + 1 == pieces.size() ? aReplyDone : aNone});
  }
  state.LastDueMs = due;
  RunDue();
}

void TOmbrixFaults::RunDue() {
  while (!pending_.empty() && pending_.begin()->first <= NowMs()) {
    // Taken out of the queue before it is sent, because ReplyDone may add to pending_ and a
    // client's removal may erase from it.
    const TPending p = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    const auto it = clients_.find(p.Client);
    auto* client = dynamic_cast<TOmbrixClient*>(p.Client);
    if (it == clients_.end() || client == nullptr || client->State() != wsConnected) continue;
    // Has to come before the test of Ending: ReplyDone sets Ending when it queues the reset, and
    // that test would swallow it.
    if (p.Action == aReset) {
      Reset(client, it->second);
      continue;
    }
    if (it->second.Ending) continue;
    try {
      client->Send(p.Bytes.data(), static_cast<int>(p.Bytes.size()));
      if (p.Action == aReplyDone) ReplyDone(client, it->second);
    } catch (const Exception& e) {
      it->second.Ending = true;
      form_->Display("Fault: cannot send to " + client->GetPeerAddr() + ": " + e.Message());
    }
  }
  sendTimer_->SetEnabled(false);
  if (pending_.empty()) return;
  // The front piece may have fallen due since the loop stopped. The minimum of 1 ms keeps a
  // negative wait from turning into a huge unsigned interval.
  const std::int64_t wait = std::max<std::int64_t>(1, pending_.begin()->first - NowMs());
  sendTimer_->SetInterval(static_cast<UINT>(wait));
  sendTimer_->SetEnabled(true);
}

// With reset-after:2 the first reply leaves Replies at 1 and the second ends the connection. Once
// Ending is set, further queries get no answer and pieces still queued are dropped.
void TOmbrixFaults::ReplyDone(TOmbrixClient* client, TClientState& state) {
  ++state.Replies;
  if (const TOmbrixFault* reset = options_.Find(TOmbrixFaultKind::fkResetAfter);
      reset != nullptr && state.Replies >= reset->Count) {
    state.Ending = true;
    // The reset waits a little, because it discards whatever is still unsent, which could be the
    // reply just counted.
    pending_.emplace(NowMs() + OmbrixResetPauseMs, TPending{client, "", aReset});
  }
  if (const TOmbrixFault* close = options_.Find(TOmbrixFaultKind::fkCloseAfter);
      close != nullptr && state.Replies >= close->Count) {
    state.Ending = true;
    form_->Display("Fault: closing client " + client->GetPeerAddr() + " after " +
                   std::to_string(state.Replies) + " replies");
    client->Close();
  }
}

void TOmbrixFaults::Reset(TOmbrixClient* client, const TClientState& state) {
  form_->Display("Fault: resetting client " + client->GetPeerAddr() + " after " +
                 std::to_string(state.Replies) + " replies");
  try {
    client->ResetConnection();
  } catch (const Exception& e) {
    form_->Display("Fault: cannot reset " + client->GetPeerAddr() + ": " + e.Message());
  }
}

// ---- refusing -----------------------------------------------------------------------------

void TOmbrixFaults::ArmRefuse(int ms) {
  refuseTimer_->SetEnabled(false);
  refuseTimer_->SetInterval(static_cast<UINT>(ms));
  refuseTimer_->SetEnabled(true);
}

// Switches between two spans, with refusing_ as the state. With refuse:500:2000 the server listens
// for 2000 ms, is closed for 500 ms, then listens again; each path arms the timer for the span
// that follows.
void TOmbrixFaults::RefuseTimer() {
  const TOmbrixFault& f = *options_.Find(TOmbrixFaultKind::fkRefuse);
  TWSocketServer* server = form_->WSocketServer1;
  if (!refusing_) {
    const int n = server->ClientCount();
    form_->Display("Fault: not listening for " + std::to_string(f.Ms) + " ms; closing " +
                   std::to_string(n) + " clients");
    refusing_ = true;
    try {
      server->Close();
      // From the last to the first, as a closed client may leave the list and shift those after
      // it.
      for (int i = n - 1; i >= 0; --i)
        if (TWSocketClient* c = server->Client(i)) c->Close();
    } catch (const Exception& e) {
      form_->Display("Fault: " + e.Message());
    }
    ArmRefuse(f.Ms);
    return;
  }
  try {
    server->SetProto("tcp");
    server->SetPort(form_->ListenPort());
    server->SetSocketFamily(form_->ListenFamily());
    server->SetAddr(form_->ListenAddr());
    server->Listen();
  } catch (const Exception& e) {
    form_->Display(std::string("Fault: cannot listen again: ") + e.ClassName() + ": " +
                   e.Message() + "; trying again in " + std::to_string(f.Ms) + " ms");
    // refusing_ is still true, so the next tick tries to listen again instead of closing.
    ArmRefuse(f.Ms);
    return;
  }
  refusing_ = false;
  form_->Display("Fault: listening again");
  ArmRefuse(f.EveryMs);
}

}  // namespace nuv
