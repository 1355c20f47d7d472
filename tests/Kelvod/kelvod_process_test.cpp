// The Kelvod program as a process on loopback: against scripted sensors, refused ports
// and Ombrix processes (one per behaviour); its lines, JSON, CSV files, exit statuses
// and signals.
//
// A new kind of sensor fault is one more row of the table in
// EveryFaultOfOmbrixShowsItsStatesOnceInOrderWithTheirReasons: a name and the Ombrix
// fault options that play it, then the states it must show.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "MiniJson.h"
#include "ScriptedSensor.h"
#include "Streams/TempDir.h"
#include "ombrix_process.h"

namespace nuv::test {
namespace {

using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

// Name serves as the section header in the ini file, as the sensor's name in the output and as its
// folder under the history.
struct TSensorEntry {
  std::string Name;
  int Port;
  std::string Extra;  // more key=value lines for its section
};

// An ini file for the sensors on 127.0.0.1, polled every intervalS, time-out timeoutS.
std::string ConfigText(const std::vector<TSensorEntry>& sensors, const std::string& history,
                       const char* intervalS = "0.2", const char* timeoutS = "0.2") {
  // The settings of the program come first, then one section for each sensor. Extra is followed
  // directly by the next header, so it must end with a newline when it isn't empty. Interval and
  // Timeout are decimal seconds: "0.2" is 200 ms.
  std::string ini = "[Kelvod]\nHistory=" + history + "\n";
  for (const TSensorEntry& s : sensors)
    ini += "[" + s.Name + "]\nServer=127.0.0.1\nPort=" + std::to_string(s.Port) +
           "\nInterval=" + intervalS + "\nTimeout=" + timeoutS + "\n" + s.Extra;
  return ini;
}

// The JSON lines of a run, each parsed; a line that does not parse fails the test.
std::vector<TJson> JsonEvents(const std::string& out) {
  std::vector<TJson> events;
  for (const std::string& line : TProcess::Split(out)) {
    auto v = ParseJson(line);
    EXPECT_TRUE(v.has_value()) << "not JSON: " << line;
    // The failure is already recorded. The ASSERT macros can't be used in a function that returns
    // a value, so the bad line is skipped and the rest is still checked.
    if (!v) continue;
    EXPECT_EQ(v->Kind, TJson::jObject) << line;
    EXPECT_TRUE(v->At("time").Kind == TJson::jString && v->At("sensor").Kind == TJson::jString &&
                v->At("event").Kind == TJson::jString)
        << line;
    // Three digits of milliseconds and a closing Z are required, which also gives the time a fixed
    // length of 24 characters. Other checks cut rows at that position.
    EXPECT_TRUE(std::regex_match(v->At("time").String,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    events.push_back(std::move(*v));
  }
  return events;
}

// Ends a --json run with SIGTERM, which must end it cleanly; the events it printed.
[[maybe_unused]] std::vector<TJson> StopForEvents(TProcess& k) {
  // The output is read only after the process has ended, so lines printed during shutdown are
  // included. Anything on the error output fails the test.
  k.Signal(SIGTERM);
  EXPECT_EQ(k.WaitExit(), 0);
  EXPECT_EQ(k.Err(), "");
  return JsonEvents(k.Out());
}

// Each event of one kind ("state", "reading") of a sensor, as f makes it a text.
template <class F>
std::vector<std::string> EventsOf(const std::vector<TJson>& events, const std::string& sensor,
                                  const char* kind, F f) {
  // Keeps the order of the output, on which the comparisons of states and rows depend.
  std::vector<std::string> out;
  for (const TJson& e : events)
    if (e.At("sensor").String == sensor && e.At("event").String == kind) out.push_back(f(e));
  return out;
}

// A sensor's state changes: "up", "up after", "down: <reason>", "stale: <reason>".
[[maybe_unused]] std::vector<std::string> States(
    const std::vector<TJson>& events, const std::string& sensor) {
  // The time away becomes a bare " after", because its length varies between runs.
  return EventsOf(events, sensor, "state", [](const TJson& e) {
    std::string s = e.At("state").String;
    if (e.Has("reason")) s += ": " + e.At("reason").String;
    if (e.Has("away")) s += " after";
    return s;
  });
}

// A sensor's readings as CSV rows would hold them: "time,v1,v2,...".
std::vector<std::string> ReadingRows(const std::vector<TJson>& events, const std::string& sensor) {
  // The rows can match the CSV files only if Object gives the probes in the order of the line.
  // Sorted by name, probe "3" would come before "inlet" and the comparison would fail.
  return EventsOf(events, sensor, "reading", [](const TJson& e) {
    std::string row = e.At("time").String;
    for (const auto& [probe, v] : e.At("values").Object) {
      char buf[32];
      // Two decimals, as in the CSV files, so the numbers can be compared as text.
      std::snprintf(buf, sizeof buf, ",%.2f", v.Number);
      row += buf;
    }
    return row;
  });
}

// The rows of every day file of a sensor (without the header), and the headers seen.
std::vector<std::string> CsvRows(const std::string& history, const std::string& sensor,
                                 int* headers = nullptr) {
  std::vector<std::string> rows;
  // A set, because a directory is listed in no particular order. Sorting the paths makes the row
  // order repeatable.
  std::set<std::string> files;
  if (std::filesystem::exists(history + "/" + sensor))
    for (const auto& f : std::filesystem::directory_iterator(history + "/" + sensor))
      files.insert(f.path().string());
  for (const std::string& f : files) {
    const std::string text = ReadFile(f);
    // The last line must be complete, also after the program was killed.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << f;
    for (std::string line : TProcess::Split(text)) {
      // Splitting at the newline leaves the carriage return on the line. It must be there, since
      // the rows end in CR LF, and is removed before comparing.
      EXPECT_FALSE(line.empty() || line.back() != '\r') << f << ": " << line;
      if (!line.empty()) line.pop_back();
      if (line.rfind("time,", 0) == 0) {
        // Adds to the caller's counter without resetting it, so the caller has to start from zero.
        if (headers) ++*headers;
        continue;
      }
      rows.push_back(line);
    }
  }
  return rows;
}

// Each test gets its own folder for the configuration and the history, so runs don't see each
// other's files.
class KelvodProcess : public ::testing::Test {
 protected:
  TempDir dir;
  std::string Ini() const { return dir.Path("k.ini"); }
  std::string History() const { return dir.Path("history"); }
  // Points the configuration and data homes into the test's folder. The user's own Kelvod.ini is
  // then not picked up, and the default history lands where a test can look at it.
  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + dir.Path("cfg"), "XDG_DATA_HOME=" + dir.Path("data"), "TZ=UTC"};
  }
  // Without the HTTP endpoint: these runs would all want its default port.
  std::unique_ptr<TProcess> Kelvod(std::vector<std::string> args) {
    // Put in front of the test's own arguments, with an empty address.
    args.insert(args.begin(), {"--listen", ""});
    return std::make_unique<TProcess>(KELVOD_EXE, args, Env());
  }
};

#ifdef OMBRIX_EXE
// Ombrix in console mode on the given port (0: a free one), listening once it returns.
std::unique_ptr<TProcess> StartOmbrix(const std::string& ini, int& port,
                                      const std::vector<std::string>& faults = {}) {
  // With port 0 the helper picks a port and stores it in the caller's variable. A later call with
  // that value brings the simulator back at the same address, as the reboot test needs.
  if (port == 0) return StartOmbrixProcess(ini, port, {}, faults);
  std::vector<std::string> args{"--console", "--ini", ini, "--port", std::to_string(port)};
  args.insert(args.end(), faults.begin(), faults.end());
  auto p = std::make_unique<TProcess>(OMBRIX_EXE, args);
  // Null when the line doesn't appear within 20 s, so callers assert on the result before using
  // it.
  return p->WaitLine("Waiting for clients...", 20000) ? std::move(p) : nullptr;
}

TEST_F(KelvodProcess, EachSensorShowsItsStatesOnceInOrderAndTheCsvHoldsTheReadingsShown) {
  int simPort = 0;
  auto sim = StartOmbrix(dir.Path("o.ini"), simPort);
  ASSERT_TRUE(sim);
  TRefusedPort refused;
  TScriptedSensor silent;
  TScriptedSensor garbage;
  garbage.SetFallback("hello");
  TScriptedSensor closing;  // one record, then it closes the connection; then records again
  // The first query gets record 5 and the second closes the connection. Every later query, on the
  // new connection, gets record 9.
  closing.Push(SimulatorRecord(5));
  closing.Push(TSensorReply{{0, "", true}});
  closing.SetFallback(SimulatorRecord(9));
  WriteFile(Ini(), ConfigText({{"sim", simPort, "Name1=inlet\nName2=outlet\n"},
                               {"refused", refused.Port(), ""},
                               {"silent", silent.Port(), ""},
                               {"garbage", garbage.Port(), ""},
                               {"closing", closing.Port(), ""}},
                              History()));
  auto k = Kelvod({"--config", Ini(), "--json"});
  // Waits for the last state change expected of any sensor, the return of "closing" after its
  // reconnect wait. The search text relies on the order of the keys in the line.
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return s.find("\"closing\",\"event\":\"state\",\"state\":\"up\",\"away\"") != std::string::npos; }, 6000))
      << k->Out() << k->Err();
  // Long enough for the sensor's third reading to move (it does so once a second).
  k->WaitOut([](const std::string&) { return false; }, 1300);
  // Stopping comes first, so the events and the day files describe the same finished run.
  const std::vector<TJson> events = StopForEvents(*k);

  EXPECT_EQ(States(events, "sim"), std::vector<std::string>{"up"});
  EXPECT_EQ(States(events, "refused"), std::vector<std::string>{"down: Connection refused (#10061)"});
  EXPECT_EQ(States(events, "silent"), std::vector<std::string>{"stale: no reply"});
  EXPECT_EQ(States(events, "garbage"), std::vector<std::string>{"stale: bad reply"});
  EXPECT_EQ(States(events, "closing"),
            (std::vector<std::string>{"up", "down: closed by the peer", "up after"}));
  // One connection in the whole run: neither silence nor bad replies lead to a reconnect.
  EXPECT_EQ(silent.Connections(), 1);  // stale sensors stay connected
  EXPECT_EQ(garbage.Connections(), 1);

  // The simulator's readings, named, with the third one moving.
  std::set<double> third;
  for (const TJson& e : events)
    if (e.At("sensor").String == "sim" && e.At("event").String == "reading") {
      EXPECT_EQ(e.At("values").Object.size(), 3u);
      EXPECT_EQ(e.At("values").At("inlet").Number, 16.06);
      EXPECT_EQ(e.At("values").At("outlet").Number, 31.87);
      // A set keeps each value once, so two entries prove that the reading has changed.
      third.insert(e.At("values").At("3").Number);
    }
  EXPECT_GE(third.size(), 2u);

  // Exactly the records shown, in the day files, one header each.
  for (const char* sensor : {"sim", "closing"}) {
    int headers = 0;
    const std::vector<std::string> shown = ReadingRows(events, sensor);
    EXPECT_GE(shown.size(), 2u) << sensor;
    // Checked both ways at once: a reading shown but not written fails, and so does a row written
    // but not shown.
    EXPECT_EQ(CsvRows(History(), sensor, &headers), shown) << sensor;
    EXPECT_EQ(headers, 1);
  }
  // The sensor gave no reading, so not even its folder is made.
  EXPECT_FALSE(std::filesystem::exists(History() + "/silent"));
}

// A sensor whose connection ends again and again: up, then down for the reason and up
// again, each change once, as often as it happened (at least least changes); and as many
// readings on each connection as the sensor answers (perConnection, 0 for any).
void ExpectCycles(const std::vector<TJson>& events, const std::string& sensor,
                  const std::string& down, std::size_t least, std::size_t perConnection) {
  // Names the sensor in every failure message, since the same checks run for several of them.
  SCOPED_TRACE(sensor);
  const std::vector<std::string> states = States(events, sensor);
  // Least is a lower bound because the run goes on until another sensor is done. Three means at
  // least "up", down and "up after".
  EXPECT_GE(states.size(), least);
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], i == 0 ? "up" : i % 2 == 1 ? down : "up after") << i;
  if (perConnection == 0) return;
  // Counts the readings since the last down event. At each down the count must be exact, then it
  // starts again for the next connection.
  std::size_t readings = 0;
  for (const TJson& e : events) {
    if (e.At("sensor").String != sensor) continue;
    if (e.At("event").String == "reading") ++readings;
    if (e.At("event").String != "state" || e.At("state").String != "down") continue;
    EXPECT_EQ(readings, perConnection);
    readings = 0;
  }
  // The last connection may have been cut by the end of the run, so it may have fewer readings but
  // not more.
  EXPECT_LE(readings, perConnection);
}

// The third reading of each record the sensor gave after it came back from its first
// outage.
std::set<double> ThirdAfterReturn(const std::vector<TJson>& events, const std::string& sensor) {
  std::set<double> third;
  // Set by the first state event that carries "away", and kept from then on by the |= below.
  // Readings before the first outage are left out that way.
  bool back = false;
  for (const TJson& e : events) {
    if (e.At("sensor").String != sensor) continue;
    if (e.At("event").String == "state") back |= e.Has("away");
    if (back && e.At("event").String == "reading") third.insert(e.At("values").At("3").Number);
  }
  return third;
}

TEST_F(KelvodProcess, EveryFaultOfOmbrixShowsItsStatesOnceInOrderWithTheirReasons) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
  } sensors[] = {
      {"silent", {"--fault", "silent"}},
      {"garbage", {"--fault", "garbage"}},
      {"reset", {"--fault", "reset-after:3"}},
      {"closing", {"--fault", "close-after:3"}},
      {"reboot", {"--fault", "refuse:500:2500"}},
      {"split", {"--fault", "split"}},
      {"delay", {"--fault", "delay:100"}},
  };
  // Holds the simulators until the end of the test; a process dropped earlier would show up as an
  // outage.
  std::vector<std::unique_ptr<TProcess>> sims;
  std::vector<TSensorEntry> entries;
  // Each fault runs in its own process with its own ini file and port, so no fault can affect
  // another sensor.
  for (const auto& s : sensors) {
    int port = 0;
    sims.push_back(StartOmbrix(dir.Path(std::string(s.name) + ".ini"), port, s.faults));
    ASSERT_TRUE(sims.back()) << s.name;
    entries.push_back({s.name, port, ""});
  }
  // The time-out is longer than in the other runs, so that the sensor with the delayed reply has
  // time to answer and stays up.
  WriteFile(Ini(), ConfigText(entries, History(), "0.2", "0.5"));
  auto k = Kelvod({"--config", Ini(), "--json"});
  // Until the rebooted sensor is back with its third reading moving (once a second).
  ASSERT_TRUE(k->WaitOut(
      [](const std::string& s) { return ThirdAfterReturn(JsonEvents(s), "reboot").size() >= 2; },
      12000))
      << k->Out() << k->Err();
  const std::vector<TJson> events = StopForEvents(*k);

  EXPECT_EQ(States(events, "silent"), std::vector<std::string>{"stale: no reply"});
  EXPECT_EQ(States(events, "garbage"), std::vector<std::string>{"stale: bad reply"});
  // A reset and an orderly close must be told apart by their reasons. Both end after three
  // answers, so each connection has to give exactly three readings.
  ExpectCycles(events, "reset", "down: Connection reset by peer (#10054)", 3, 3);
  ExpectCycles(events, "closing", "down: closed by the peer", 3, 3);
  // How many readings this sensor gives before it goes away isn't fixed, so 0 turns that check
  // off.
  ExpectCycles(events, "reboot", "down: closed by the peer", 3, 0);
  for (const char* sensor : {"split", "delay"}) {
    EXPECT_EQ(States(events, sensor), std::vector<std::string>{"up"}) << sensor;
    const std::vector<std::string> rows = ReadingRows(events, sensor);
    EXPECT_GE(rows.size(), 10u) << sensor;
    // The time takes 24 characters, and the two fixed values with their commas the next 13. The
    // third value moves and is left out.
    for (const std::string& row : rows)
      EXPECT_EQ(row.substr(24, 13), ",16.06,31.87,") << row;
  }
  for (const char* sensor : {"silent", "garbage"}) EXPECT_EQ(ReadingRows(events, sensor).size(), 0u);
}

TEST_F(KelvodProcess, ARebootedSensorIsDownThenUpAgainWithItsReadingsMoving) {
  int port = 0;
  // The port starts at 0 and is filled in here. The restart below uses the same number, because
  // the configuration isn't changed in between.
  auto sim = StartOmbrix(dir.Path("o.ini"), port);
  ASSERT_TRUE(sim);
  WriteFile(Ini(), ConfigText({{"lab", port, "Name1=inlet\nName2=outlet\n"}}, History()));
  auto k = Kelvod({"--config", Ini()});
  const std::regex reading(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} lab inlet=16\.06°C outlet=31\.87°C 3=\d+\.\d\d°C)");
  // Counts afresh over all lines printed so far, so it can be called again while the output grows.
  auto readings = [&] {
    int n = 0;
    for (const std::string& l : k->OutLines()) n += std::regex_match(l, reading);
    return n;
  };
  ASSERT_TRUE(k->WaitOut([&](const std::string&) { return readings() >= 2; })) << k->Out();
  sim.reset();  // killed: the sensor goes away
  // Any reason will do here, as a killed process doesn't promise one particular way for its
  // connection to end.
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return s.find(" lab down: ") != std::string::npos; }))
      << k->Out();
  const int before = readings();
  sim = StartOmbrix(dir.Path("o.ini"), port);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return s.find(" lab up after ") != std::string::npos; }, 8000))
      << k->Out();
  // The readings come again, and keep moving.
  std::set<std::string> third;
  ASSERT_TRUE(k->WaitOut(
      [&](const std::string& s) {
        // The predicate runs again as output arrives and looks at the whole text each time, so the
        // set is rebuilt from nothing.
        third.clear();
        // Found for certain, since the wait before this one ended on that very text.
        const std::size_t at = s.find(" lab up after ");
        for (const std::string& l : TProcess::Split(s.substr(at)))
          if (std::regex_match(l, reading)) third.insert(l.substr(l.rfind(" 3=")));
        return third.size() >= 2;
      },
      5000))
      << k->Out();
  EXPECT_GT(readings(), before);
  // SIGINT must end the program as cleanly as SIGTERM does in the other tests.
  k->Signal(SIGINT);
  EXPECT_EQ(k->WaitExit(), 0);
  std::vector<std::string> states;
  // Whatever isn't a reading must be a state line. The local time has 23 characters and a space
  // follows, so the text proper starts at 24.
  for (const std::string& l : k->OutLines())
    if (!std::regex_match(l, reading)) states.push_back(l.substr(24));
  ASSERT_EQ(states.size(), 3u) << k->Out();
  EXPECT_EQ(states[0], "lab up");
  EXPECT_EQ(states[1].rfind("lab down: ", 0), 0u);
  EXPECT_TRUE(std::regex_match(states[2], std::regex(R"(lab up after \d+\.\d s)"))) << states[2];
}

TEST_F(KelvodProcess, CheckGivesThePluginStatusAndLine) {
  int port = 0;
  auto sim = StartOmbrix(dir.Path("o.ini"), port);
  ASSERT_TRUE(sim);
  TRefusedPort refused;
  TScriptedSensor silent;
  // The interval of 10 s is far longer than a check should take: each one is to end at the first
  // outcome, which for the silent sensor is the time-out of 0.5 s.
  WriteFile(Ini(), ConfigText({{"lab", port, "Name1=inlet\nName2=outlet\nName3=room\n"},
                               {"gone", refused.Port(), ""},
                               {"mute", silent.Port(), ""}},
                              History(), "10", "0.5"));
  // The exit status follows the plugin convention: 0 OK, 1 warning, 2 critical, 3 unknown. With -w
  // 20 -c 30, outlet at 31.87 passes both limits and the worse one counts.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* start;  // of the status line
    const char* perf;   // the performance data of the first probe
  } cases[] = {
      {{"--check", "lab", "-w", "40", "-c", "45"}, 0, "TEMP OK - inlet 16.06 C, outlet 31.87 C, room ",
       "| inlet=16.06;40;45 outlet=31.87;40;45 room="},
      {{"--check", "lab", "-w", "30", "-c", "35"}, 1, "TEMP WARNING - inlet 16.06 C, outlet 31.87 C",
       "| inlet=16.06;30;35 "},
      {{"--check", "lab", "-w", "20", "-c", "30"}, 2, "TEMP CRITICAL - inlet 16.06 C", "| inlet=16.06;20;30 "},
      {{"--check", "lab", "--low-warn", "16.5"}, 1, "TEMP WARNING - inlet 16.06 C", "| inlet=16.06;16.5:; "},
      {{"--check", "lab", "--low-crit", "16.5", "-c", "40"}, 2, "TEMP CRITICAL - ", "| inlet=16.06;;16.5:40 "},
      {{"--check", "gone", "-w", "30"}, 3, "TEMP UNKNOWN - gone: Connection refused (#10061)", nullptr},
      {{"--check", "mute", "-w", "30"}, 3, "TEMP UNKNOWN - mute: no reply", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--config", Ini()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto k = Kelvod(args);
    EXPECT_EQ(k->WaitExit(), c.status) << c.start;
    const std::vector<std::string> lines = k->OutLines();
    // A plugin prints one line, and an extra event line would fail here.
    ASSERT_EQ(lines.size(), 1u) << k->Out();
    EXPECT_EQ(lines[0].rfind(c.start, 0), 0u) << lines[0];
    if (c.perf) {
      EXPECT_NE(lines[0].find(c.perf), std::string::npos) << lines[0];
    } else {
      // Without performance data the text must be the whole line. With it, the third value moves,
      // so only the beginning and the part for the first probe are compared.
      EXPECT_EQ(lines[0], c.start);
    }
    EXPECT_EQ(k->Err(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(History()));  // a plugin writes no history
}

TEST_F(KelvodProcess, OncePollsEverySensorOnceAndSaysWhetherAllAreUp) {
  int port = 0;
  auto sim = StartOmbrix(dir.Path("o.ini"), port);
  ASSERT_TRUE(sim);
  TRefusedPort refused;
  // One sensor is given by address and the other by name, so the run with a name lookup is covered
  // too.
  auto up = Kelvod({"--sensor", "a=127.0.0.1:" + std::to_string(port), "--sensor",
                    "b=localhost:" + std::to_string(port), "--once", "--history", History()});
  EXPECT_EQ(up->WaitExit(), 0);
  // A state line and a reading for each of the two sensors.
  EXPECT_EQ(up->OutLines().size(), 4u) << up->Out();
  for (const char* name : {"a", "b"}) {
    EXPECT_NE(up->Out().find(std::string(" ") + name + " up\n"), std::string::npos) << up->Out();
    EXPECT_EQ(CsvRows(History(), name).size(), 1u);
  }
  // One sensor that isn't up is enough for status 1, but the other is still polled and its reading
  // shown. No history folder is given, which the last check relies on.
  auto down = Kelvod({"--sensor", "a=127.0.0.1:" + std::to_string(port), "--sensor",
                      "gone=127.0.0.1:" + refused.PortText(), "--once", "--json"});
  EXPECT_EQ(down->WaitExit(), 1);
  const std::vector<TJson> events = JsonEvents(down->Out());
  EXPECT_EQ(States(events, "gone"), std::vector<std::string>{"down: Connection refused (#10061)"});
  EXPECT_EQ(ReadingRows(events, "a").size(), 1u);
  // Without History the default folder of the data home is used.
  EXPECT_EQ(CsvRows(dir.Path("data") + "/NUV/history", "a").size(), 1u);
}
#endif

TEST_F(KelvodProcess, AKilledProgramLeavesEveryWrittenRowIntactAndARestartAppends) {
  std::vector<std::unique_ptr<TScriptedSensor>> sensors;
  std::vector<TSensorEntry> entries;
  for (int i = 0; i < 6; ++i) {
    sensors.push_back(std::make_unique<TScriptedSensor>());
    // Raw values are sixteenths of a degree: 512 is 32.00 and -16 is -1.00, as the row pattern
    // below expects. The first value differs between the sensors.
    sensors.back()->SetFallback(SensorRecord({256 + i, 512, -16}));
    // The second probe's name holds a comma and quotes, so the header can be right only if it is
    // quoted.
    entries.push_back({"s" + std::to_string(i), sensors.back()->Port(), "Name2=a,\"b\"\n"});
  }
  WriteFile(Ini(), ConfigText(entries, History(), "0.1", "0.5"));
  auto k = Kelvod({"--config", Ini(), "--json"});
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return TProcess::Split(s).size() >= 60; }))
      << k->Err();
  // SIGKILL can't be caught, so nothing is flushed or closed on the way out. What the files hold
  // had been handed to the system before.
  k->Signal(SIGKILL);
  EXPECT_EQ(k->WaitExit(), 128 + SIGKILL);
  // Every line must parse, the last one included, so the kill must not leave half a line on the
  // output either.
  const std::vector<TJson> shown = JsonEvents(k->Out());
  const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,\d+\.\d\d,32\.00,-1\.00)");
  std::map<std::string, std::string> before;
  for (const TSensorEntry& e : entries) {
    const std::string path = History() + "/" + e.Name;
    int headers = 0;
    const std::vector<std::string> rows = CsvRows(History(), e.Name, &headers);
    EXPECT_EQ(headers, 1);
    for (const std::string& r : rows) EXPECT_TRUE(std::regex_match(r, row)) << r;
    // Every row printed before the kill is in the file, in order (a record written to
    // the file but not yet printed may follow).
    const std::vector<std::string> printed = ReadingRows(shown, e.Name);
    // An ASSERT, because the comparison below reads as many rows as were printed and would
    // otherwise run past the end.
    ASSERT_GE(rows.size(), printed.size());
    EXPECT_TRUE(std::equal(printed.begin(), printed.end(), rows.begin())) << e.Name;
    // Keeps the exact contents of each file, to compare with after the restart.
    for (const auto& f : std::filesystem::directory_iterator(path)) before[f.path()] = ReadFile(f.path());
  }
  // The quotes inside the name are doubled and the whole name is quoted. Probes without a name
  // appear by their number, here 1 and 3.
  EXPECT_EQ(ReadFile(before.begin()->first).rfind("time,1,\"a,\"\"b\"\"\",3\r\n", 0), 0u);

  auto again = Kelvod({"--config", Ini()});
  ASSERT_TRUE(again->WaitOut([](const std::string& s) { return TProcess::Split(s).size() >= 30; }))
      << again->Err();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(), 0);
  for (const auto& [path, text] : before) {
    const std::string now = ReadFile(path);
    EXPECT_GT(now.size(), text.size()) << path;
    EXPECT_EQ(now.compare(0, text.size(), text), 0) << path;  // appended, not rewritten
    // The search starts at position 1 to pass over the header at the top. Another one further on
    // would mean the restart wrote its own.
    EXPECT_EQ(now.find("time,", 1), std::string::npos) << path;
  }
}

TEST_F(KelvodProcess, BadConfigurationsEndWithStatusTwoBeforeAnythingIsPolled) {
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  const std::string good = "[ok]\nServer=127.0.0.1\nPort=" + sensor.PortText() + "\n";
  const struct {
    std::string text;
    const char* message;  // after "Kelvod: <file>:"
  } cases[] = {
      {good + "[lab]\nServer=h\nColour=red\n", "6: [lab] Colour: unknown key"},
      {good + "[lab]\nServer=h\nInterval=1,5\n", "6: [lab] Interval: '1,5' is not a number of seconds"},
      {good + "[lab]\nPort=5200\n", "4: [lab] Server: missing"},
      {good + "[OK]\nServer=h\n", "4: [OK] duplicate sensor 'OK'"},
  };
  for (const auto& c : cases) {
    WriteFile(Ini(), c.text);
    auto k = Kelvod({"--config", Ini()});
    EXPECT_EQ(k->WaitExit(), 2) << c.message;
    EXPECT_EQ(k->Out(), "");
    // Compared as a prefix, so text after the expected message is allowed, but the next check
    // holds the whole to a single line.
    EXPECT_EQ(k->Err().rfind("Kelvod: " + Ini() + ":" + c.message, 0), 0u) << k->Err();
    EXPECT_EQ(std::count(k->Err().begin(), k->Err().end(), '\n'), 1);
  }
  auto usage = Kelvod({"--once", "--bogus"});
  EXPECT_EQ(usage->WaitExit(), 2);
  EXPECT_EQ(usage->Err(), "Kelvod: --bogus: unknown option (see --help)\n");
  // Without --config the file is looked for under the configuration home, which Env() points into
  // the test's empty folder.
  auto none = Kelvod({});  // the default file does not exist
  EXPECT_EQ(none->WaitExit(), 2);
  EXPECT_NE(none->Err().find(dir.Path("cfg") + "/NUV/Kelvod.ini: No such file"), std::string::npos)
      << none->Err();
  // Each bad file also holds a valid sensor. No connection to it shows that the whole file is
  // checked before polling starts.
  EXPECT_EQ(sensor.Connections(), 0);
}

TEST_F(KelvodProcess, SighupRereadsTheFileAndKeepsUnchangedSensorsConnected) {
  TScriptedSensor a, b;
  a.SetFallback(SimulatorRecord(5));
  b.SetFallback(SimulatorRecord(6));
  WriteFile(Ini(), ConfigText({{"a", a.Port(), ""}}, History()));
  auto k = Kelvod({"--config", Ini()});
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return s.find(" a 1=") != std::string::npos; }));
  // Sensor a gets just a name for its probe, which counts as changed but must not cost its
  // connection. Sensor b is new.
  WriteFile(Ini(), ConfigText({{"a", a.Port(), "Name1=inlet\n"}, {"b", b.Port(), ""}}, History()));
  k->Signal(SIGHUP);
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return s.find(" b 1=") != std::string::npos; }))
      << k->Out() << k->Err();
  // The new name in the output shows that the changed settings are in use, not merely read.
  ASSERT_TRUE(k->WaitOut([](const std::string& s) { return s.find(" a inlet=") != std::string::npos; }));
  EXPECT_EQ(k->Err(), "Kelvod: configuration reread: 0 kept, 1 changed, 1 added, 0 removed\n");
  // A bad file on SIGHUP changes nothing and does not end the program.
  WriteFile(Ini(), "[a]\nServer=\n");
  k->Signal(SIGHUP);
  // Waits on the error output. WaitOut passes in the normal output, which is ignored here.
  ASSERT_TRUE(k->WaitOut([&](const std::string&) { return k->Err().find("reload failed") != std::string::npos; }));
  const std::size_t seen = k->Out().size();
  // 200 more bytes of output after the failed reload show that the sensors are still polled with
  // the old settings.
  ASSERT_TRUE(k->WaitOut([&](const std::string& s) { return s.size() > seen + 200; }));
  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
  // One connection each over both signals: neither the changed settings nor the failed reload made
  // a sensor reconnect.
  EXPECT_EQ(a.Connections(), 1);
  EXPECT_EQ(b.Connections(), 1);
  EXPECT_NE(k->Err().find(Ini() + ":2: [a] Server: '' is not a host"), std::string::npos) << k->Err();
}

TEST_F(KelvodProcess, HelpNamesEveryOption) {
  auto k = Kelvod({"--help"});
  EXPECT_EQ(k->WaitExit(), 0);
  // A list kept by hand: an option added to the program is checked here only once it is entered.
  for (const char* option : {"--config FILE", "--sensor NAME=HOST:PORT", "--history DIR", "--json",
                             "--once", "--check SENSOR", "-w, --warn", "-c, --crit", "--low-warn",
                             "--low-crit", "--help"})
    EXPECT_NE(k->Out().find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace nuv::test
