// Kelvod's metrics and JSON API over a service polling scripted sensors on loopback in
// process: the exposition's grammar, values, escaping and counters (and promtool's
// verdict on it), each failure under its kind, /api/sensors with its ETag, and the
// history from the day files and the ring of recent readings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "Kelvod/KelvodHistory.h"
#include "KelvodApiKit.h"
#include "ScriptedSensor.h"
#include <nuv/WSocket/WSocket.h>

namespace nuv::test {
namespace {

using nuvtest::TempDir;
using nuvtest::WriteFile;

// Calls the API's Metrics, Sensors and History directly with requests built by Get, and parses the
// answers back, the exposition with TExposition and the JSON with ParseJson. Most tests set up
// loopback sensors, build a TApiService over them, start it and Pump until the pollers have
// reached the counts they need. The answers are then compared with the pollers' own statistics and
// readings, with no Pump in between, so both sides describe the same moment. The history tests
// also prepare day files, or feed events by hand to a service that is never started.
constexpr const char* kPromtool = "/usr/bin/promtool";

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty ifNoneMatch sends no header at all, which is the plain, unconditional request.
TKelvodHttpRequest Get(const std::string& query = "", const std::string& ifNoneMatch = "") {
  TKelvodHttpRequest r;
  r.Method = "GET";
  r.Query = query;
  if (!ifNoneMatch.empty()) r.Headers.emplace_back("if-none-match", ifNoneMatch);
  return r;
}

// The name must match in case as well. The pointer leads into r, so the response has to outlive
// its use; nullptr means there is no such header.
const std::string* Header(const TKelvodHttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers)
    if (k == name) return &v;
  return nullptr;
}

// A sensor that resets each connection (an RST, not a close) at its first query.
class TResettingSensor {
 public:
  TResettingSensor() : fd_(sensor_detail::BindLoopback(port_)) {
    ::listen(fd_, 8);
    // Started in the body, once all members are initialised, since the thread reads fd_ and stop_
    // straight away.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short wait bounds how long an idle loop takes to notice stop_; a blocking accept
        // would leave the destructor hanging in join.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        pollfd q{c, POLLIN, 0};
        char buf[16];
        // Waits up to two seconds for the query, so that the connection is reset after the client
        // has sent something and not while it is still connecting.
        if (::poll(&q, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
        // Lingering switched on with a time of zero makes close drop the connection with an RST in
        // place of the usual orderly end.
        const linger now{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(c);
      }
    });
  }
  // The thread uses fd_ until it has been joined, so the socket is closed only after that.
  ~TResettingSensor() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  // Has to stay declared before fd_: members are initialised in this order, and a later "= 0"
  // would wipe the port that BindLoopback stored.
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the exposition ------------------------------------------------------------------------

// Three sensors: "lab\"1\\" up (odd probe names, calibrated, one probe low, one high, one
// normal), "quiet" up once and then stale, "gone" refused and so down.
struct TThreeSensors {
  TScriptedSensor lab, quiet;
  TRefusedPort refused;
  // Declared after the sensors, so it is destroyed first and the service is gone before the ports
  // it polls.
  std::unique_ptr<TApiService> s;
  static inline const std::string kLab = "lab\"1\\";
  // The last name ends in the byte FF, which can't occur in UTF-8; the others hold a quote, a
  // backslash and a line feed, which the exposition must escape.
  static inline const std::vector<std::string> kProbes{"in\"let\\", "out\nlet", "\xC3\xA9t\xFF"};

  TThreeSensors() {
    lab.SetFallback(SimulatorRecord(5));  // 16.06 31.87 16.31
    // One record and no fallback: the first query is answered and the later ones run into the
    // time-out, which is what turns the sensor stale.
    quiet.Push(SimulatorRecord(5));
    TKelvodSensorConfig c = ApiSensor(kLab, lab.Port());
    c.Names = kProbes;
    // In hundredths of a degree and for the first probe only: 16.06 - 1.00 = 15.06.
    c.Offsets = {-100};
    c.High = 3000;
    // Limits are in hundredths too, and apply to the calibrated value: 15.06 is below 16.00, while
    // the raw 16.06 would not be. 31.87 is above 30.00, and 16.31 lies between the two.
    c.Low = 1600;
    s = std::make_unique<TApiService>(std::vector<TKelvodSensorConfig>{
        c, ApiSensor("quiet", quiet.Port()), ApiSensor("gone", refused.Port())});
    s->service->Start();
    const TKelvodPoller& l = s->Poller(kLab);
    const TKelvodPoller& q = s->Poller("quiet");
    const TKelvodPoller& g = s->Poller("gone");
    // EXPECT, as the fatal ASSERT macros can't be used in a constructor. If the wait runs out, the
    // test is marked failed but still goes on with whatever state was reached.
    EXPECT_TRUE(Pump(
        [&] {
          // The quiet one's stale mark and its first time-out fall due together: both.
          const auto timeouts =
              q.Stats().Failures[static_cast<std::size_t>(TKelvodFailure::fkTimeout)];
          return l.Stats().Readings >= 3 && q.State() == TKelvodSensorState::ssStale &&
                 timeouts >= 1 && g.State() == TKelvodSensorState::ssDown;
        },
        5000));
  }
};

TEST(KelvodMetrics, TheExpositionHoldsEachSensorsStateValuesCountersAndHistogram) {
  TThreeSensors t;
  const TKelvodHttpResponse r = t.s->api->Metrics(Get());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  const TExposition x(r.Body);
  // Compared with an empty list, not just tested for emptiness, so a failure prints the grammar
  // errors themselves.
  EXPECT_EQ(x.Errors, std::vector<std::string>{}) << r.Body;
  const std::map<std::string, std::string> types{
      {"nuv_sensor_up", "gauge"},
      {"nuv_sensor_state", "gauge"},
      {"nuv_sensor_temperature_celsius", "gauge"},
      {"nuv_sensor_threshold_state", "gauge"},
      {"nuv_sensor_last_success_timestamp_seconds", "gauge"},
      {"nuv_sensor_polls_total", "counter"},
      {"nuv_sensor_readings_total", "counter"},
      {"nuv_sensor_errors_total", "counter"},
      {"nuv_sensor_reply_duration_seconds", "histogram"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  // Comparing the whole map means that a metric added, dropped or given another type fails here
  // until the table is changed with it.
  EXPECT_EQ(x.Types, types);

  const std::string lab = TThreeSensors::kLab;
  const struct {
    std::string sensor;
    const char* state;
  } states[] = {{lab, "up"}, {"quiet", "stale"}, {"gone", "down"}};
  for (const auto& k : states) {
    SCOPED_TRACE(k.sensor);
    EXPECT_EQ(x.One("nuv_sensor_up", {{"sensor", k.sensor}}), k.state == std::string("up") ? 1 : 0);
    // Every state has its own sample for each sensor: 1 for the current one and 0 for the other
    // three.
    for (const char* s : {"starting", "up", "stale", "down"})
      EXPECT_EQ(x.One("nuv_sensor_state", {{"sensor", k.sensor}, {"state", s}}),
                s == std::string(k.state) ? 1 : 0)
          << s;
    // A kind that has not occurred must still have its sample, so that a counter begins at zero
    // and does not appear with its first failure.
    for (const char* kind :
         {"refused", "reset", "timeout", "bad_reply", "closed", "lookup", "other"})
      EXPECT_FALSE(
          std::isnan(x.One("nuv_sensor_errors_total", {{"sensor", k.sensor}, {"kind", kind}})))
          << kind;
  }

  // Only the sensor that is up has temperatures and threshold states; the labels come
  // back unescaped, a byte that is no UTF-8 as U+FFFD.
  const auto temps = x.Find("nuv_sensor_temperature_celsius");
  ASSERT_EQ(temps.size(), 3u) << r.Body;
  // The second byte sequence of the last name, C3 A9, is valid and stays; only the FF becomes EF
  // BF BD.
  const std::vector<std::string> probes{"in\"let\\", "out\nlet", "\xC3\xA9t\xEF\xBF\xBD"};
  const double values[] = {15.06, 31.87, 16.31};
  // -1 is below the low limit, 1 above the high one, and 0 neither.
  const double thresholds[] = {-1, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(x.One("nuv_sensor_temperature_celsius", {{"sensor", lab}, {"probe", probes[i]}}),
              values[i]);
    EXPECT_EQ(x.One("nuv_sensor_threshold_state", {{"sensor", lab}, {"probe", probes[i]}}),
              thresholds[i]);
  }
  EXPECT_EQ(x.Find("nuv_sensor_threshold_state").size(), 3u);

  // Counters and times.
  const double readings = x.One("nuv_sensor_readings_total", {{"sensor", lab}});
  EXPECT_GE(readings, 3);
  EXPECT_GE(x.One("nuv_sensor_polls_total", {{"sensor", lab}}), readings);
  // At most one query can be waiting for its answer when the metrics are taken, and this sensor
  // has no time-outs, so polls lead readings by one at the most.
  EXPECT_LE(x.One("nuv_sensor_polls_total", {{"sensor", lab}}), readings + 1);
  EXPECT_EQ(x.One("nuv_sensor_errors_total", {{"sensor", lab}, {"kind", "timeout"}}), 0);
  EXPECT_GE(x.One("nuv_sensor_errors_total", {{"sensor", "quiet"}, {"kind", "timeout"}}), 1);
  EXPECT_EQ(x.One("nuv_sensor_readings_total", {{"sensor", "quiet"}}), 1);
  EXPECT_GE(x.One("nuv_sensor_errors_total", {{"sensor", "gone"}, {"kind", "refused"}}), 1);
  // A refused connection never gets as far as a query, so it counts as an error but not as a poll.
  EXPECT_EQ(x.One("nuv_sensor_polls_total", {{"sensor", "gone"}}), 0);
  const double now = NowSeconds();
  EXPECT_NEAR(x.One("nuv_sensor_last_success_timestamp_seconds", {{"sensor", lab}}), now, 2);
  // Wider than for lab, because the only reading of this sensor dates from before the wait for its
  // stale mark and time-out.
  EXPECT_NEAR(x.One("nuv_sensor_last_success_timestamp_seconds", {{"sensor", "quiet"}}), now, 5);
  // Zero stands for "never": the sample is there even without a success.
  EXPECT_EQ(x.One("nuv_sensor_last_success_timestamp_seconds", {{"sensor", "gone"}}), 0);

  // The histogram: cumulative buckets ending in +Inf, which is the count of valid records.
  for (const std::string& sensor : {lab, std::string("gone")}) {
    // "gone" has no readings at all, so it checks that an empty histogram is still complete and
    // consistent.
    SCOPED_TRACE(sensor);
    const auto buckets = x.Find("nuv_sensor_reply_duration_seconds_bucket", {{"sensor", sensor}});
    // One bucket for each bound in the table, and one more for +Inf.
    ASSERT_EQ(buckets.size(), KelvodReplyBucketsUs.size() + 1);
    // Starting at 0 also requires the first bound to be positive. The loop takes the buckets in
    // the order Find returns them: bounds must rise strictly, while counts may stay level.
    double le = 0, last = 0;
    for (const TSample& b : buckets) {
      const double bound = b.Labels.at("le") == "+Inf" ? INFINITY : std::stod(b.Labels.at("le"));
      EXPECT_GT(bound, le);
      EXPECT_GE(b.Value, last);
      le = bound;
      last = b.Value;
    }
    EXPECT_EQ(buckets.back().Labels.at("le"), "+Inf");
    const double count = x.One("nuv_sensor_reply_duration_seconds_count", {{"sensor", sensor}});
    const double sum = x.One("nuv_sensor_reply_duration_seconds_sum", {{"sensor", sensor}});
    EXPECT_EQ(last, count);
    EXPECT_EQ(count, x.One("nuv_sensor_readings_total", {{"sensor", sensor}}));
    EXPECT_LE(sum, count * 0.15);  // each within the time-out
    // Either both are zero, as for "gone", or both are positive.
    EXPECT_EQ(sum > 0, count > 0);
  }

  // The process.
  EXPECT_GT(x.One("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(x.One("process_virtual_memory_bytes"), x.One("process_resident_memory_bytes"));
  // Standard input, output and error make three already; the sensors' sockets come on top.
  EXPECT_GT(x.One("process_open_fds"), 3);
  EXPECT_GE(x.One("process_max_fds"), x.One("process_open_fds"));
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                     static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  // The API runs inside the test process, so getrusage measures the same process. It is read a
  // little after the metrics were made, hence the tolerance.
  EXPECT_NEAR(x.One("process_cpu_seconds_total"), cpu, 0.05);
  EXPECT_LE(x.One("process_start_time_seconds"), now + 1);
  EXPECT_GT(x.One("process_start_time_seconds"), now - 3600);
}

TEST(KelvodMetrics, PromtoolAcceptsTheExposition) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  TThreeSensors t;
  TempDir dir;
  WriteFile(dir.Path("metrics.txt"), t.s->api->Metrics(Get()).Body);
  // The shell is there for the redirection; exec puts promtool in its place, so WaitExit sees
  // promtool's own exit status.
  TProcess p("/bin/sh", {"-c", std::string("exec ") + kPromtool + " check metrics < " +
                                   dir.Path("metrics.txt")});
  EXPECT_EQ(p.WaitExit(20000), 0) << p.Out() << p.Err();
  // No output is wanted either, so a mere lint remark fails the test as well.
  EXPECT_EQ(p.Out() + p.Err(), "");
}

TEST(KelvodMetrics, EachFailureIsCountedUnderItsKind) {
  TRefusedPort refused;
  TScriptedSensor closing, silent, garbage;
  closing.SetFallback(TSensorReply{{0, "", true}});
  garbage.SetFallback("hello");
  TResettingSensor resetting;
  // Makes the lookup of this one name fail inside the socket layer, so the test does not depend on
  // the machine's resolver.
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", WSAHOST_NOT_FOUND);
  const struct {
    const char* sensor;
    int port;
    TKelvodFailure kind;
  } cases[] = {
      {"refused", refused.Port(), TKelvodFailure::fkRefused},
      {"closing", closing.Port(), TKelvodFailure::fkClosed},
      {"resetting", resetting.Port(), TKelvodFailure::fkReset},
      {"silent", silent.Port(), TKelvodFailure::fkTimeout},
      {"garbage", garbage.Port(), TKelvodFailure::fkBadReply},
      {"lookup", refused.Port(), TKelvodFailure::fkLookup},
  };
  std::vector<TKelvodSensorConfig> sensors;
  for (const auto& k : cases) sensors.push_back(ApiSensor(k.sensor, k.port));
  // Relies on the lookup case being the last in the table. Its port is a valid number, but is
  // never tried because the name fails first.
  sensors.back().Server = "nosuchhost.invalid";
  TApiService s(sensors);
  s.service->Start();
  // The outcome is kept and asserted only after the clean-up below, so a time-out can't leave the
  // scripted lookup failure in place for later tests.
  const bool all = Pump(
      [&] {
        for (const auto& p : s.service->Pollers())
          if (p->Stats().FailureCount() == 0) return false;
        return true;
      },
      5000);
  // Stopped before the name is let go: no retry may ask the machine's resolver.
  for (const auto& p : s.service->Pollers()) p->Stop();
  winsock::TestSetHostLookupFailure("nosuchhost.invalid", 0);
  ASSERT_TRUE(all);
  const TExposition x(s.api->Metrics(Get()).Body);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sensor);
    const TKelvodPollStats& st = s.Poller(k.sensor).Stats();
    // Goes through all kinds, not just the expected one: a failure booked under two kinds, or
    // under another kind on a retry, is caught too.
    for (std::size_t kind = 0; kind < KelvodFailureKinds; ++kind) {
      const char* name = KelvodFailureName(static_cast<TKelvodFailure>(kind));
      if (kind == static_cast<std::size_t>(k.kind))
        EXPECT_GE(st.Failures[kind], 1u) << name;
      else
        EXPECT_EQ(st.Failures[kind], 0u) << name;
      EXPECT_EQ(x.One("nuv_sensor_errors_total", {{"sensor", k.sensor}, {"kind", name}}),
                static_cast<double>(st.Failures[kind]));
    }
  }
}

TEST(KelvodMetrics, CountersSurviveAReloadForTheSensorsThatStay) {
  TScriptedSensor a, b;
  a.SetFallback(SimulatorRecord(5));
  b.SetFallback(SimulatorRecord(6));
  TApiService s({ApiSensor("a", a.Port()), ApiSensor("b", b.Port())});
  s.service->Start();
  ASSERT_TRUE(Pump([&] { return s.Poller("a").Stats().Readings >= 3; }, 3000));
  // Nothing is pumped between this and the metrics after Apply, so the two counts can be compared
  // for equality.
  const double before =
      TExposition(s.api->Metrics(Get()).Body).One("nuv_sensor_polls_total", {{"sensor", "a"}});
  EXPECT_GE(before, 3);

  // "a" stays with another interval, "b" goes, "c" comes.
  TKelvodConfig next;
  // "c" takes over the port of "b", which shows that counters belong to the sensor's name: the
  // same address under a new name starts from zero.
  next.Sensors = {ApiSensor("a", a.Port(), 200), ApiSensor("c", b.Port())};
  s.service->Apply(next);
  const TExposition x(s.api->Metrics(Get()).Body);
  EXPECT_EQ(x.Errors, std::vector<std::string>{});
  EXPECT_EQ(x.One("nuv_sensor_polls_total", {{"sensor", "a"}}), before);
  EXPECT_EQ(x.One("nuv_sensor_polls_total", {{"sensor", "c"}}), 0);
  EXPECT_EQ(x.One("nuv_sensor_errors_total", {{"sensor", "c"}, {"kind", "refused"}}), 0);
  // A sensor that was removed leaves no samples behind, not even with a value of 0.
  EXPECT_EQ(x.Find("nuv_sensor_up", {{"sensor", "b"}}).size(), 0u);
}

// ---- /api/sensors ------------------------------------------------------------------------

TEST(KelvodSensorsApi, EachSensorsFieldsAndAnETagThatHoldsUntilSomethingChanges) {
  TScriptedSensor lab;
  lab.SetFallback(SimulatorRecord(5));
  TRefusedPort refused;
  TKelvodSensorConfig c = ApiSensor("lab", lab.Port());
  c.Names = {"inlet"};
  c.High = 3000;
  TApiService s({c, ApiSensor("gone", refused.Port(), 2500, 1000)});
  s.service->Start();
  ASSERT_TRUE(Pump(
      [&] {
        return s.Poller("lab").Stats().Readings >= 2 &&
               s.Poller("gone").State() == TKelvodSensorState::ssDown;
      },
      3000));

  const TKelvodHttpResponse r = s.api->Sensors(Get());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/json");
  const auto json = ParseJson(r.Body);
  ASSERT_TRUE(json) << r.Body;
  // Times carry exactly three decimals and a Z, for UTC.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(json->At("time").String, iso));
  const auto& sensors = json->At("sensors").Array;
  ASSERT_EQ(sensors.size(), 2u);

  const TJson& l = sensors[0];
  EXPECT_EQ(l.At("name").String, "lab");
  EXPECT_EQ(l.At("server").String, "127.0.0.1");
  EXPECT_EQ(l.At("port").Number, lab.Port());
  // Given in seconds: the poller's 150 ms becomes 0.15, just as 2500 below becomes 2.5.
  EXPECT_EQ(l.At("interval").Number, 0.15);
  EXPECT_EQ(l.At("state").String, "up");
  EXPECT_EQ(l.At("reason").Kind, TJson::jNull);
  EXPECT_TRUE(std::regex_match(l.At("since").String, iso));
  // Both strings name the latest reading, so the comparison holds only because nothing is pumped
  // between the request and this line.
  EXPECT_EQ(l.At("last_reading").String, s.Readings("lab").back().At("time").String);
  EXPECT_EQ(l.At("age_seconds").Kind, TJson::jNumber);
  EXPECT_GE(l.At("age_seconds").Number, 0);
  EXPECT_LT(l.At("age_seconds").Number, 1);
  // The limit of 3000 hundredths comes out in degrees; the low limit was not set and is null.
  EXPECT_EQ(l.At("high").Number, 30);
  EXPECT_EQ(l.At("low").Kind, TJson::jNull);
  EXPECT_EQ(l.At("polls").Number, static_cast<double>(s.Poller("lab").Stats().Polls));
  EXPECT_EQ(l.At("errors").Number, 0);
  const auto& probes = l.At("probes").Array;
  ASSERT_EQ(probes.size(), 3u);
  // Only the first probe was given a name, so the others go by their position, counted from 1.
  // With no low limit, 16.06 and 16.31 are normal and 31.87 is over 30.
  const struct {
    const char* name;
    double value;
    const char* threshold;
  } want[] = {{"inlet", 16.06, "normal"}, {"2", 31.87, "high"}, {"3", 16.31, "normal"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(probes[i].At("name").String, want[i].name);
    EXPECT_EQ(probes[i].At("value").Number, want[i].value);
    // The degree sign in UTF-8, then C. The literal is split because C is a hex digit, and "\xB0C"
    // would be read as one escape.
    EXPECT_EQ(probes[i].At("unit").String,
              "\xC2\xB0"
              "C");
    EXPECT_EQ(probes[i].At("threshold").String, want[i].threshold);
  }

  const TJson& g = sensors[1];
  EXPECT_EQ(g.At("state").String, "down");
  EXPECT_EQ(g.At("reason").String, "Connection refused (#10061)");
  EXPECT_EQ(g.At("interval").Number, 2.5);
  EXPECT_EQ(g.At("last_reading").Kind, TJson::jNull);
  EXPECT_EQ(g.At("age_seconds").Kind, TJson::jNull);
  EXPECT_EQ(g.At("high").Kind, TJson::jNull);
  EXPECT_EQ(g.At("polls").Number, 0);
  EXPECT_GE(g.At("errors").Number, 1);
  // The API gives one number for the errors, the sum over the kinds that the metrics list
  // separately.
  EXPECT_EQ(g.At("errors").Number, static_cast<double>(s.Poller("gone").Stats().FailureCount()));
  EXPECT_EQ(g.At("probes").Array.size(), 0u);

  // The clock alone moves the time and the ages, not the tag: 304 for a tag that
  // matches, alone, in a list, or as "*".
  const std::string* tag = Header(r, "ETag");
  ASSERT_TRUE(tag);
  // W/ marks a weak tag: answers with the same tag may differ in bytes, as these do in their times
  // and ages.
  EXPECT_TRUE(std::regex_match(*tag, std::regex(R"(W/"[0-9a-f]{16}")")));
  // Long enough for the millisecond times in the answer to move on, while no reading can come in
  // because nothing is pumped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // substr(2) cuts off the W/. The comparison is weak, so the tag matches with or without that
  // mark.
  for (const std::string& match : {*tag, "\"x\", " + *tag, tag->substr(2), std::string("*")}) {
    const TKelvodHttpResponse again = s.api->Sensors(Get("", match));
    EXPECT_EQ(again.Status, 304) << match;
    EXPECT_EQ(again.Body, "");
    // A 304 has no body but still repeats the tag.
    ASSERT_TRUE(Header(again, "ETag"));
    EXPECT_EQ(*Header(again, "ETag"), *tag);
  }
  EXPECT_EQ(s.api->Sensors(Get("", "\"x\"")).Status, 200);
  // A new reading changes it.
  const auto polls = s.Poller("lab").Stats().Readings;
  ASSERT_TRUE(Pump([&] { return s.Poller("lab").Stats().Readings > polls; }, 2000));
  const TKelvodHttpResponse changed = s.api->Sensors(Get("", *tag));
  EXPECT_EQ(changed.Status, 200);
  EXPECT_NE(*Header(changed, "ETag"), *tag);
}

// ---- /api/sensors/NAME/history -------------------------------------------------------------

std::int64_t Today() {
  // Whole days since 1 January 1970 in UTC, which is the day DayTime counts from.
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

TKelvodTime DayTime(std::int64_t day, int seconds) {
  return TKelvodTime{} + std::chrono::days(day) + std::chrono::seconds(seconds);
}

std::string Unix(TKelvodTime t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The rows of a history answer as "time v1 v2 ..." ("-" for null).
std::vector<std::string> Rows(const TJson& answer) {
  // Values go back to hundredths by rounding, not by truncation: a decimal such as 16.06 has no
  // exact double, and times 100 it may fall just short of 1606. The null cells are kept as "-", so
  // a value in the wrong column shows up.
  std::vector<std::string> out;
  for (const TJson& r : answer.At("rows").Array) {
    std::string s = r.Array.at(0).String;
    for (std::size_t i = 1; i < r.Array.size(); ++i)
      s += " " + (r.Array[i].Kind == TJson::jNull ? std::string("-")
                                                  : FormatHundredths(static_cast<std::int32_t>(
                                                        std::lround(r.Array[i].Number * 100))));
    out.push_back(s);
  }
  return out;
}

// Uses EXPECT because a function that returns a value can't use ASSERT. On a bad answer the caller
// gets a null value, whose lookups give empty results and not a crash.
TJson Answer(const TKelvodHttpResponse& r) {
  EXPECT_EQ(r.Status, 200) << r.Body;
  auto json = ParseJson(r.Body);
  EXPECT_TRUE(json) << r.Body;
  return json ? *json : TJson{};
}

TEST(KelvodHistoryApi, RowsComeFromTheDayFilesOnceEachWithTheRingAddingNothingTwice) {
  TempDir dir;
  const std::int64_t yesterday = Today() - 1;
  {
    // Lives only in this block, so the history object is gone before the test appends to its files
    // and the service reads them.
    TKelvodHistory h(dir.Dir(), 0);
    for (int i = 0; i < 3; ++i)
      h.Record("lab", DayTime(yesterday, 3600 + i), {{"inlet", 1600 + i}, {"2", 3000}, {"3", 100}});
    // Other probes that day: their rows go to a file of their own.
    h.Record("lab", DayTime(yesterday, 7200), {{"old", -50}});
    h.Record("lab", DayTime(yesterday, 7201), {{"old", -75}});
    // Another sensor with a probe of the same name at the same time: the value 99.99 must not turn
    // up in the answer for "lab".
    h.Record("other", DayTime(yesterday, 3600), {{"inlet", 9999}});
  }
  // The first ten characters of the ISO time are the date, which begins the name of each day file.
  const std::string day = dir.Dir() + "/lab/" + UtcIsoTime(DayTime(yesterday, 0)).substr(0, 10);
  {
    // The second file of that day, which holds the rows of the "old" probe.
    std::ofstream torn(day + "-2.csv", std::ios::binary | std::ios::app);
    // A row cut off in the middle of its value. It must be left out entirely, not read as -1, so
    // the expected rows below don't have it.
    torn << UtcIsoTime(DayTime(yesterday, 7202)) << ",-1";  // no line end
  }
  // Names the history never writes are never read.
  const std::string row = "time,inlet\r\n" + UtcIsoTime(DayTime(yesterday, 5)) + ",1.00\r\n";
  // The row is well formed and inside the window, so reading either of these files would add a row
  // at five seconds past midnight.
  WriteFile(dir.Dir() + "/lab/notes.csv", row);
  WriteFile(day + ".csv.bak", row);

  TScriptedSensor lab;
  lab.SetFallback(SimulatorRecord(5));
  TKelvodSensorConfig c = ApiSensor("lab", lab.Port());
  c.Names = {"inlet"};
  TApiService s({c}, dir.Dir());
  s.service->Start();
  ASSERT_TRUE(Pump([&] { return s.Readings("lab").size() >= 3; }, 3000));

  const TJson a = Answer(s.api->History(Get("from=" + Unix(DayTime(yesterday, 0))), "lab"));
  EXPECT_EQ(a.At("sensor").String, "lab");
  std::vector<std::string> probes;
  for (const TJson& p : a.At("probes").Array) probes.push_back(p.String);
  // The union of the columns of all files, in order of first appearance. Each row is filled up
  // with nulls to this width, so "old" is null for the earlier rows and the others are null for
  // its own.
  EXPECT_EQ(probes, (std::vector<std::string>{"inlet", "2", "3", "old"}));
  EXPECT_EQ(a.At("from").String, UtcIsoTime(DayTime(yesterday, 0)));
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i)
    want.push_back(UtcIsoTime(DayTime(yesterday, 3600 + i)) + " " + FormatHundredths(1600 + i) +
                   " 30.00 1.00 -");
  want.push_back(UtcIsoTime(DayTime(yesterday, 7200)) + " - - - -0.50");
  want.push_back(UtcIsoTime(DayTime(yesterday, 7201)) + " - - - -0.75");
  // The live readings come last and once each, though the same reading may be known from both a
  // file and the ring.
  for (const TJson& e : s.Readings("lab"))
    want.push_back(e.At("time").String + " 16.06 31.87 16.31 -");
  EXPECT_EQ(Rows(a), want);

  // The same answer again: 304 for its tag.
  const TKelvodHttpResponse first =
      s.api->History(Get("from=" + Unix(DayTime(yesterday, 0))), "lab");
  // Neither request has an end time, and the first one's tag still matches on the second.
  const TKelvodHttpResponse again =
      s.api->History(Get("from=" + Unix(DayTime(yesterday, 0)), *Header(first, "ETag")), "lab");
  EXPECT_EQ(again.Status, 304);
  EXPECT_EQ(again.Body, "");
}

TEST(KelvodHistoryApi, WithoutFilesTheRingAnswersWithinItsBounds) {
  TRefusedPort refused;
  TApiService s({ApiSensor("lab", refused.Port())});  // not started: only the events below
  // Cut to a whole second, so that the seconds given by Unix and the ISO times name the readings
  // exactly.
  const std::int64_t end = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() /
                           1000 * 1000;
  // Six hours more than the ring should keep, so that the dropping of old readings is tested as
  // well.
  const std::int64_t start = end - 30 * 3600 * 1000;  // 30 hours, a reading each 10 s
  TKelvodEvent e;
  e.Sensor = "lab";
  for (std::int64_t t = start; t <= end; t += 10000) {
    e.Time = TKelvodTime{} + std::chrono::milliseconds(t);
    // The first value is the number of the reading: the one 70 s after the start has 7, which the
    // answer shows as 0.07, and from which the loop below gets its time back.
    e.Values = {{"inlet", static_cast<std::int32_t>((t - start) / 10000)}, {"2", 7}};
    s.api->Event(e);
  }
  const TJson a = Answer(s.api->History(Get("from=0"), "lab"));
  const auto& rows = a.At("rows").Array;
  ASSERT_GT(rows.size(), 24u * 60);
  // One row for each minute of a day, one more for a minute cut in two at the edge, and the 31
  // readings that five minutes at 10 s hold, both ends included.
  EXPECT_LE(rows.size(), 24u * 60 + 1 + 31);
  std::int64_t last = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string time = rows[i].Array.at(0).String;
    // The reading's value says when it was taken.
    const std::int64_t t =
        start + static_cast<std::int64_t>(std::lround(rows[i].Array.at(1).Number * 100)) * 10000;
    // Proves that thinning keeps whole readings: a time joined to the value of another reading
    // would not agree.
    EXPECT_EQ(time, UtcIsoTime(TKelvodTime{} + std::chrono::milliseconds(t)));
    EXPECT_EQ(rows[i].Array.at(2).Number, 0.07);
    EXPECT_GE(t, end - 24 * 3600 * 1000);    // nothing older than a day
    if (i > 0 && t < end - 5 * 60 * 1000) {  // beyond 5 minutes, one a minute at most
      EXPECT_NE(t / 60000, last / 60000) << time;
    }
    // Begins one reading inside the five minutes, so that the reading before it is recent too and
    // the step must be exactly 10 s.
    if (t >= end - 5 * 60 * 1000 + 10000) {  // every recent one
      EXPECT_EQ(t - last, 10000) << time;
    }
    last = t;
  }
  EXPECT_EQ(last, end);

  // A window given as ISO times, and after a change of probes only the new ones.
  const std::string from = UtcIsoTime(TKelvodTime{} + std::chrono::milliseconds(end - 60000));
  const std::string to = UtcIsoTime(TKelvodTime{} + std::chrono::milliseconds(end - 30000));
  // The readings at 60, 50, 40 and 30 s before the end: both limits of the window belong to it.
  EXPECT_EQ(
      Answer(s.api->History(Get("from=" + from + "&to=" + to), "lab")).At("rows").Array.size(), 4u);
  e.Time = TKelvodTime{} + std::chrono::milliseconds(end + 10000);
  e.Values = {{"outlet", 1}};
  s.api->Event(e);
  // The end is given because the new event lies up to ten seconds ahead of the clock. Although the
  // window starts at 0, the rows of the former probes are gone.
  const TJson b = Answer(s.api->History(Get("from=0&to=" + Unix(e.Time)), "lab"));
  EXPECT_EQ(Rows(b), std::vector<std::string>{UtcIsoTime(e.Time) + " 0.01"});
}

TEST(KelvodHistoryApi, AnAnswerOfManyRowsIsThinnedEvenlyToTheLimit) {
  TempDir dir;
  const std::int64_t day = Today() - 1;
  // The day file is written by hand here, so the sensor's directory must be made first.
  std::filesystem::create_directories(dir.Dir() + "/lab");
  std::string csv = "time,inlet\r\n";
  // One row a second from midnight, the last at 06:56:39, so the time of day in a row is also its
  // place in the file.
  const int n = 25000;
  for (int i = 0; i < n; ++i) csv += UtcIsoTime(DayTime(day, i)) + ",1.00\r\n";
  WriteFile(dir.Dir() + "/lab/" + UtcIsoTime(DayTime(day, 0)).substr(0, 10) + ".csv", csv);
  TRefusedPort refused;
  TApiService s({ApiSensor("lab", refused.Port())}, dir.Dir());
  const TJson a = Answer(s.api->History(
      Get("from=" + Unix(DayTime(day, 0)) + "&to=" + Unix(DayTime(day, 86399))), "lab"));
  const std::vector<std::string> rows = Rows(a);
  ASSERT_EQ(rows.size(), TKelvodApi::kMaxHistoryRows);
  std::vector<std::int64_t> seconds;
  for (const std::string& r : rows) {
    // Fixed positions in the ISO time: hours at 11, minutes at 14, seconds at 17.
    const int h = std::stoi(r.substr(11, 2)), m = std::stoi(r.substr(14, 2)),
              sec = std::stoi(r.substr(17, 2));
    seconds.push_back(h * 3600 + m * 60 + sec);
  }
  // Both ends of the data must survive the thinning, to within a few rows.
  EXPECT_LE(seconds.front(), 4);
  EXPECT_GE(seconds.back(), n - 5);
  for (std::size_t i = 1; i < seconds.size(); ++i) {
    // Simply cutting the list to the limit would leave steps of 1 s, and dropping a block would
    // leave one large gap; both fail here.
    EXPECT_GE(seconds[i] - seconds[i - 1], 2) << i;
    EXPECT_LE(seconds[i] - seconds[i - 1], 4) << i;
  }
}

TEST(KelvodHistoryApi, UnknownSensorsAndBadTimesAreRefused) {
  TRefusedPort refused;
  TApiService s({ApiSensor("lab", refused.Port())});
  // Sensor names must match exactly, including case, and a path is just an unknown name. Times may
  // be a date, an ISO time with Z or Unix seconds, the latter two with a fraction. Days that don't
  // exist, trailing characters and an end before the start give 400, while empty values are
  // accepted like absent ones.
  const struct {
    const char* sensor;
    const char* query;
    int status;
  } cases[] = {
      {"nope", "", 404},
      {"../lab", "", 404},
      {"LAB", "", 404},
      {"lab", "from=yesterday", 400},
      {"lab", "from=2026-13-01", 400},
      {"lab", "from=2026-02-30", 400},
      {"lab", "from=2026-12-25T25:00Z", 400},
      {"lab", "from=2026-12-25T10:00", 400},
      {"lab", "from=2026-12-25T10:00:00.Z", 400},
      {"lab", "from=12abc", 400},
      {"lab", "from=-5", 400},
      {"lab", "from=1013-12-24", 400},  // outside the clock's range
      {"lab", "to=999999999999", 400},
      {"lab", "to=2026-12-25x", 400},
      {"lab", "from=2026-12-26&to=2026-12-25", 400},
      {"lab", "from=2026-12-25T10%3A00%3A00Z&to=2026-12-25T10:00:00.5Z", 200},
      {"lab", "from=2026-12-25&to=1798200000.25", 200},
      {"lab", "from=&to=", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.sensor) + "?" + k.query);
    const TKelvodHttpResponse r = s.api->History(Get(k.query), k.sensor);
    EXPECT_EQ(r.Status, k.status);
    EXPECT_EQ(r.ContentType, "application/json");
    const auto json = ParseJson(r.Body);
    ASSERT_TRUE(json) << r.Body;
    // Refusals are JSON as well, with an error text in place of the rows. A 200 always has a rows
    // array here, though this service has no readings.
    EXPECT_EQ(json->At(k.status == 200 ? "rows" : "error").Kind,
              k.status == 200 ? TJson::jArray : TJson::jString);
  }
  // A date alone means its midnight in UTC. The end is noon of the same day plus a quarter of a
  // second, and the fraction has to come back as 250 ms.
  const TJson a = Answer(s.api->History(Get("from=2026-12-25&to=1798200000.25"), "lab"));
  EXPECT_EQ(a.At("from").String, "2026-12-25T00:00:00.000Z");
  EXPECT_EQ(a.At("to").String,
            UtcIsoTime(TKelvodTime{} + std::chrono::milliseconds(1798200000250)));
}

}  // namespace
}  // namespace nuv::test
