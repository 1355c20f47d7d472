// Kelvod's pollers in-process against scripted sensors on loopback: the states and
// readings they report, in order, with their reasons; reconnecting with back-off; the
// asynchronous name lookup; the timer scheduler and the threshold states.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kelvod/KelvodPoller.h"
#include "ScriptedSensor.h"
#include <nuv/WSocket/WSocket.h>
#include <nuv/platform/messages/Messages.h>

namespace nuv {
namespace {

using test::SimulatorRecord;
using test::TRefusedPort;
using test::TScriptedSensor;
using test::TSensorReply;

using TClock = std::chrono::steady_clock;

// Dispatches the thread's messages until cond() holds or ms have passed.
template <class F>
bool PumpUntil(F cond, int ms) {
  // Measured on the steady clock, so a change of the system time can't shorten or stretch the
  // wait.
  const auto end = TClock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    // Checked again right after dispatching, so an outcome brought by the last messages still
    // counts when the time is just up.
    if (cond()) return true;
    if (TClock::now() >= end) return false;
    // Sleeps on the thread's epoll descriptor until a message source is ready, but for 5 ms at
    // most. That way conditions that depend on something else, such as a sensor's counters, are
    // looked at regularly too.
    pollfd p{GetThreadEpollFd(), POLLIN, 0};
    poll(&p, 1, 5);
  }
  return true;
}

// The condition can't hold, so this runs for the full time. Tests use it to show that nothing more
// is reported.
void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// The events of a poller in a short form: "up", "up after", "down: <reason>",
// "reading 16.06 31.87 16.31", "outlet high".
class TRecorder {
 public:
  void Attach(TKelvodPoller& p) {
    // The handler keeps a pointer to this recorder, which must therefore outlive the events of the
    // poller. Assigning it replaces any handler set before.
    p.OnEvent = [this](TObject*, const TKelvodEvent& e) { Add(e); };
  }
  std::vector<std::string> Events;
  // Compares whole strings, so counting "up" doesn't include "up after".
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& e : Events) n += e == what;
    return n;
  }
  // The events without the readings.
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const auto& e : Events)
      if (e.rfind("reading", 0) != 0) out.push_back(e);
    return out;
  }

 private:
  void Add(const TKelvodEvent& e) {
    std::string s;
    switch (e.Kind) {
      case TKelvodEventKind::ekReading:
        s = "reading";
        for (const auto& v : e.Values) s += " " + FormatHundredths(v.Hundredths);
        break;
      case TKelvodEventKind::ekState:
        // A non-zero AwayMs adds " after" without the duration, which differs from run to run and
        // couldn't be compared exactly.
        s = e.State + (e.Reason.empty() ? "" : ": " + e.Reason) + (e.AwayMs ? " after" : "");
        break;
      case TKelvodEventKind::ekThreshold:
        s = e.Probe + " " + e.State;
        break;
    }
    Events.push_back(s);
  }
};

// With the default arguments a silent sensor goes stale after about 300 ms, the interval plus the
// time-out.
TKelvodSensorConfig Sensor(const std::string& server, int port, std::uint32_t intervalMs = 150,
                           std::uint32_t timeoutMs = 150) {
  TKelvodSensorConfig c;
  c.Name = "lab";
  c.Server = server;
  c.PortNum = static_cast<std::uint16_t>(port);
  c.IntervalMs = intervalMs;
  c.TimeoutMs = timeoutMs;
  return c;
}

// The two records differ in their last value, so a test can tell which of them a reading came
// from.
const std::string kRead5 = "reading 16.06 31.87 16.31";
const std::string kRead6 = "reading 16.06 31.87 16.37";

// The pollers are locals of the test bodies, so they are destroyed before the timers and the
// recorder they refer to.
class KelvodPoller : public ::testing::Test {
 protected:
  TKelvodTimers timers;
  TRecorder rec;
  std::unique_ptr<TKelvodPoller> Make(const TKelvodSensorConfig& c) {
    auto p = std::make_unique<TKelvodPoller>(c, timers);
    rec.Attach(*p);
    return p;
  }
};

TEST_F(KelvodPoller, ReadingsThenStaleForASilentSensorThenUpAgain) {
  TScriptedSensor sensor;
  sensor.Push(SimulatorRecord(5));
  // The second record arrives in two pieces, three bytes at once and the rest 30 ms later. They
  // must be joined into one reading instead of being judged separately as bad replies.
  sensor.Push(TSensorReply{{0, SimulatorRecord(6).substr(0, 3)}, {30, SimulatorRecord(6).substr(3)}});
  auto p = Make(Sensor("127.0.0.1", sensor.Port()));
  p->Start();
  // Silent after two records: stale once Interval + Timeout pass without a record, once.
  ASSERT_TRUE(PumpUntil([&] { return rec.Count("stale: no reply") == 1; }, 3000));
  // Twice the 300 ms after which a sensor goes stale, so a state reported repeatedly would show up
  // here.
  PumpFor(600);
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"up", kRead5, kRead6, "stale: no reply"}));
  EXPECT_EQ(p->State(), TKelvodSensorState::ssStale);
  // Still connected and still asking: the next answer brings it back.
  const int asked = sensor.Queries();
  // Two queries were answered. The others were sent while nothing came back, which shows that
  // polling goes on in the stale state.
  EXPECT_GE(asked, 5);
  sensor.SetFallback(SimulatorRecord(7));
  ASSERT_TRUE(PumpUntil([&] { return rec.Events.size() >= 6; }, 3000));
  EXPECT_EQ(rec.Events[4], "up after");
  EXPECT_EQ(rec.Events[5], "reading 16.06 31.87 16.43");
  // Still the first connection: recovering from stale needs no reconnect.
  EXPECT_EQ(sensor.Connections(), 1);
}

// A loop that gets round to its timers late every time (15 ms asleep between passes)
// keeps the sensor's pace: each poll is due an interval after the one before was due,
// so the lateness does not add up from poll to poll.
TEST_F(KelvodPoller, PollsKeepTheirPaceWhenTheLoopIsLate) {
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  // The time-out of 1 s is far above the lateness made here, so no poll can turn stale and disturb
  // the count.
  auto p = Make(Sensor("127.0.0.1", sensor.Port(), 100, 1000));
  std::vector<TKelvodTime> readings;
  p->OnEvent = [&](TObject*, const TKelvodEvent& e) {
    // Takes the time carried by the event, not the moment the handler runs.
    if (e.Kind == TKelvodEventKind::ekReading) readings.push_back(e.Time);
  };
  p->Start();
  const auto end = TClock::now() + std::chrono::seconds(5);
  // A loop of its own instead of PumpUntil, which would wake as soon as a message source is ready
  // and so hide the lateness.
  while (readings.size() < 21 && TClock::now() < end) {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Must be an ASSERT, because readings[20] is used below.
  ASSERT_EQ(readings.size(), 21u);
  // Twenty intervals; late timers adding up would make it about 150 ms more.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(readings[20] - readings[0]);
  // 21 readings span 20 intervals of 100 ms, which is 2000 ms. The upper bound of 2075 lies well
  // below the 2150 or so that added-up lateness would give.
  EXPECT_GT(span.count(), 2000 - 40);
  EXPECT_LT(span.count(), 2000 + 75);
}

TEST_F(KelvodPoller, RepliesThatAreNoRecordMakeItStaleWithBadReply) {
  const std::string rec5 = SimulatorRecord(5);
  // The rows break the record in different places: markers, count, terminator and length. A
  // complete record followed by one more byte counts as bad too. The row with a zero count passes
  // its length, because a plain literal would end at that byte.
  const struct {
    const char* what;
    TSensorReply reply;
  } cases[] = {
      {"text", {{0, "hello"}}},
      {"count 0xFF", {{0, "\xBB\x82\xFF"}}},
      {"no terminator", {{0, rec5.substr(0, 9) + "\x01"}}},
      {"bytes beyond the record", {{0, rec5 + "\x01"}}},
      {"bad first marker", {{0, "\xBC" + rec5.substr(1)}}},
      {"count 0", {{0, std::string("\xBB\x82\x00\xFF", 4)}}},
      {"cut short", {{0, rec5.substr(0, 6)}}},
  };
  // Every row gets a new sensor and poller. The poller is declared last, so it goes away first and
  // can't report the sensor's end into the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec.Events.clear();
    TScriptedSensor sensor;
    sensor.SetFallback(c.reply);
    auto p = Make(Sensor("127.0.0.1", sensor.Port()));
    p->Start();
    ASSERT_TRUE(PumpUntil([&] { return !rec.Events.empty(); }, 3000));
    PumpFor(100);
    // There is no "up" before it: a connection alone doesn't make a sensor up, that takes a valid
    // record.
    EXPECT_EQ(rec.Events, std::vector<std::string>{"stale: bad reply"});
    // A bad reply doesn't cost the connection.
    EXPECT_EQ(sensor.Connections(), 1);
  }
}

TEST_F(KelvodPoller, APeerThatClosesIsDownThenUpAgainWithTheReadingsMoving) {
  TScriptedSensor sensor;
  sensor.Push(SimulatorRecord(5));
  sensor.Push(TSensorReply{{0, "", true}});  // the next query: the connection closes
  sensor.SetFallback(SimulatorRecord(6));
  auto p = Make(Sensor("127.0.0.1", sensor.Port()));
  const auto start = TClock::now();
  p->Start();
  // Record 6 is given only after the close, so its reading marks the end of the whole cycle.
  ASSERT_TRUE(PumpUntil([&] { return rec.Count(kRead6) >= 1; }, 4000));
  const auto back = TClock::now() - start;
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"up", kRead5, "down: closed by the peer",
                                                   "up after", kRead6}));
  // The first reconnection waits 1 s, +-20%.
  EXPECT_GE(back, std::chrono::milliseconds(800));
  EXPECT_EQ(sensor.Connections(), 2);
}

TEST_F(KelvodPoller, ReconnectsWithGrowingWaitsAndReportsDownOnce) {
  TScriptedSensor sensor;
  sensor.SetFallback(TSensorReply{{0, "", true}});  // every connection closed at its query
  auto p = Make(Sensor("127.0.0.1", sensor.Port()));
  const auto start = TClock::now();
  p->Start();
  // Attempts at 0, 1 s, 3 s, 7 s (each wait +-20%): three by 3.6 s, no fourth by 5.5 s.
  ASSERT_TRUE(PumpUntil([&] { return sensor.Connections() == 3; }, 4500));
  // The first two waits are 1 s and 2 s; each shortened by 20% they make 0.8 + 1.6 = 2.4 s.
  EXPECT_GE(TClock::now() - start, std::chrono::milliseconds(2400));
  // What is left until 5.5 s after the start. The fourth attempt comes after 7 s of waits, at the
  // earliest 7 x 0.8 = 5.6 s, so it can't fall inside this time.
  const auto left = std::chrono::milliseconds(5500) - (TClock::now() - start);
  PumpUntil([&] { return sensor.Connections() > 3; },
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  EXPECT_EQ(sensor.Connections(), 3);
  // No record arrived between the closes, so the sensor never left the down state and the later
  // closes add no event.
  EXPECT_EQ(rec.Events, std::vector<std::string>{"down: closed by the peer"});
}

TEST_F(KelvodPoller, RefusedAndUnknownHostsAreDownWithTheSocketsText) {
  TRefusedPort refused;
  auto a = Make(Sensor("127.0.0.1", refused.Port()));
  a->Start();
  ASSERT_TRUE(PumpUntil([&] { return !rec.Events.empty(); }, 2000));
  // The first wait is at most 1.2 s, so a second attempt falls within these 1.5 s.
  PumpFor(1500);  // a second attempt, refused again, says nothing new
  EXPECT_EQ(rec.Events, std::vector<std::string>{"down: Connection refused (#10061)"});
  // Both pollers report into the same recorder. This one has to stop before the events are
  // cleared, or its retries would mix with those of the second.
  a->Stop();

  rec.Events.clear();
  // Makes the lookup of this name fail without asking a name server. The setting doesn't belong to
  // the fixture, so it is taken back below with 0.
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", WSAHOST_NOT_FOUND);
  auto b = Make(Sensor("nosuchhost.invalid", refused.Port()));
  b->Start();
  ASSERT_TRUE(PumpUntil([&] { return !rec.Events.empty(); }, 2000));
  b->Stop();
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", 0);
  EXPECT_EQ(rec.Events, std::vector<std::string>{"down: Host not found (#11001)"});
}

TEST_F(KelvodPoller, AHostNameIsLookedUpWithoutBlockingAndOnceEndsAtTheFirstOutcome) {
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  auto p = Make(Sensor("localhost", sensor.Port()));
  p->SetOnce(true);
  int finished = 0;
  p->OnFinished = [&](TObject*) { ++finished; };
  p->Start();
  ASSERT_TRUE(PumpUntil([&] { return finished == 1; }, 3000));
  // Two more intervals, in which a poller that went on would send a second query or finish twice.
  PumpFor(300);
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"up", kRead5}));
  EXPECT_EQ(sensor.Queries(), 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(p->LastValues().size(), 3u);

  // Once, a silent sensor is stale at its first time-out.
  rec.Events.clear();
  // No replies are scripted, so this sensor takes the connection and stays silent.
  TScriptedSensor silent;
  auto q = Make(Sensor("127.0.0.1", silent.Port()));
  q->SetOnce(true);
  q->OnFinished = [&](TObject*) { ++finished; };
  q->Start();
  // The counter is shared with the first poller, hence 2.
  ASSERT_TRUE(PumpUntil([&] { return finished == 2; }, 3000));
  EXPECT_EQ(rec.Events, std::vector<std::string>{"stale: no reply"});
  EXPECT_EQ(q->LastReason(), "no reply");
}

TEST_F(KelvodPoller, ProbesAreNamedAndCalibratedAndThresholdsReportEachChange) {
  TScriptedSensor sensor;
  // Probe 1 (offset +14.00): 30.06, 31.37, 30.06, 29.43, then 28.87 on.
  for (const int v : {257, 278, 257, 247}) sensor.Push(test::SensorRecord({v}));
  // The raw values are sixteenths of a degree: 257 is 16.0625, cut to 16.06, and the offset of
  // 14.00 makes it 30.06.
  sensor.SetFallback(test::SensorRecord({238}));
  TKelvodSensorConfig c = Sensor("127.0.0.1", sensor.Port(), 100, 150);
  c.Names = {"inlet"};
  c.Offsets = {1400};
  c.High = 3000;
  // High is left only below 30.00 - 1.00 = 29.00. So 29.43 reports nothing, and 28.87 brings
  // "inlet normal".
  c.Hysteresis = 100;
  auto p = Make(c);
  std::vector<std::string> names;
  // The recorder's handler is copied into inner before OnEvent is replaced, so both see each
  // event.
  p->OnEvent = [&, inner = p->OnEvent](TObject* s, const TKelvodEvent& e) {
    if (e.Kind == TKelvodEventKind::ekReading) names.push_back(e.Values.at(0).Probe);
    inner(s, e);
  };
  p->Start();
  ASSERT_TRUE(PumpUntil([&] { return rec.Events.size() >= 9; }, 3000));
  // More readings may have come in the same pass, so only the first nine events are compared. Six
  // of them are readings, which gives the number of names below.
  rec.Events.resize(9);
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"up", "reading 30.06", "inlet high",
                                                   "reading 31.37", "reading 30.06",
                                                   "reading 29.43", "reading 28.87",
                                                   "inlet normal", "reading 28.87"}));
  names.resize(6);
  EXPECT_EQ(names, std::vector<std::string>(6, "inlet"));
}

TEST(KelvodThresholds, HysteresisHoldsAStateUntilTheValueIsClearOfTheLimit) {
  TKelvodSensorConfig c;
  c.High = 3000;
  c.Low = 500;
  c.Hysteresis = 50;
  using S = TKelvodThresholdState;
  // With a hysteresis of 50, high ends below 2950 and low ends above 550, and the edge values
  // themselves keep the state. A jump past both limits goes straight from high to low, or back,
  // without a normal in between.
  const struct {
    S from;
    std::int32_t v;
    S to;
  } cases[] = {
      {S::tsUnknown, 2000, S::tsNormal}, {S::tsUnknown, 3001, S::tsHigh},
      {S::tsNormal, 3000, S::tsNormal},  {S::tsNormal, 3001, S::tsHigh},
      {S::tsHigh, 2950, S::tsHigh},      {S::tsHigh, 2949, S::tsNormal},
      {S::tsNormal, 499, S::tsLow},      {S::tsLow, 550, S::tsLow},
      {S::tsLow, 551, S::tsNormal},      {S::tsHigh, 400, S::tsLow},
      {S::tsLow, 3100, S::tsHigh},
  };
  for (const auto& k : cases)
    EXPECT_EQ(NextThresholdState(k.from, k.v, c), k.to) << static_cast<int>(k.from) << " " << k.v;
}

TEST(KelvodTimers, FireInDueOrderAndMoveOrStop) {
  TKelvodTimers timers;
  std::vector<int> fired;
  TKelvodTimer a(timers, [&] { fired.push_back(1); });
  TKelvodTimer b(timers, [&] { fired.push_back(2); });
  TKelvodTimer c(timers, [&] { fired.push_back(3); });
  TKelvodTimer d(timers, [&] { fired.push_back(4); });
  // The delays differ from the order of creation, so firing in that order would fail. Moving c to
  // 80 and stopping d leaves b at 20, a at 60 and c at 80, which gives 2, 1, 3.
  a.Start(60);
  b.Start(20);
  c.Start(40);
  d.Start(10);
  c.Start(80);  // moved
  d.Stop();
  // Three and not four: the stopped timer is gone, and the moved one counts once.
  EXPECT_EQ(timers.Count(), 3u);
  ASSERT_TRUE(PumpUntil([&] { return fired.size() == 3; }, 2000));
  EXPECT_EQ(fired, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(timers.Count(), 0u);
  EXPECT_FALSE(a.Running());

  // A timer that sets itself again from its handler waits for the next pass, and many
  // timers due together all fire.
  int again = 0;
  // Captures itself by reference, which is fine because the handler runs after the construction is
  // complete.
  TKelvodTimer self(timers, [&] {
    if (++again < 3) self.Start(0);
  });
  std::vector<std::unique_ptr<TKelvodTimer>> many;
  int manyFired = 0;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(std::make_unique<TKelvodTimer>(timers, [&] { ++manyFired; }));
    // Spreads 1000 timers over the delays 0 to 6 ms, so well over a hundred share each one.
    many.back()->Start(i % 7);
  }
  self.Start(0);
  ASSERT_TRUE(PumpUntil([&] { return again == 3 && manyFired == 1000; }, 2000));
  EXPECT_EQ(timers.Count(), 0u);
}

TEST(KelvodJitter, WithinTwentyPercent) {
  for (const std::uint32_t base : {1000u, 2000u, 60000u}) {
    // The start values lie outside the allowed range on the far side, so the first draw replaces
    // both.
    std::uint32_t lo = base * 2, hi = 0;
    for (int i = 0; i < 500; ++i) {
      const std::uint32_t j = KelvodJitter(base);
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
    EXPECT_GE(lo, base * 8 / 10);
    EXPECT_LE(hi, base * 12 / 10);
    // Of 500 draws for a base of 1000, at least one must fall below 950 and one above 1050. A
    // constant or one-sided jitter would fail here.
    EXPECT_LT(lo, base * 95 / 100);  // it does spread
    EXPECT_GT(hi, base * 105 / 100);
  }
}

}  // namespace
}  // namespace nuv
