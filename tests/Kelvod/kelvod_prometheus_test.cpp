// Kelvod's exposition against the real consumer, Debian's prometheus: scraping a target
// that the test serves from its own thread with the API's Metrics() text, for a service
// polling scripted sensors on loopback (every sample of the text taken), and scraping
// the Kelvod program itself polling two Ombrix processes. Its query API must then answer
// with the values Kelvod printed.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <map>
#include <set>

#include "KelvodApiKit.h"
#include "ScriptedSensor.h"
#include "Streams/TempDir.h"
#include "ombrix_process.h"
#include "tls/TestCerts.h"

namespace nuv::test {
namespace {

// The value of each series of an instant query's result, by the given label.
std::map<std::string, double> ByLabel(const TJson& result, const std::string& label) {
  std::map<std::string, double> out;
  for (const TJson& r : result.Array)
    out[r.At("metric").At(label).String] = std::stod(r.At("value").Array.at(1).String);
  return out;
}

TEST(KelvodPrometheus, ScrapesTheExpositionAndAnswersWithThePrintedValues) {
  if (!TPrometheus::Available()) GTEST_SKIP() << TPrometheus::kExe << " is not installed";
  TScriptedSensor a, b;
  a.SetFallback(SensorRecord({0x0101, 0x01FE}));  // 16.06 31.87
  b.SetFallback(SensorRecord({0x0028}));          // 2.50
  TRefusedPort refused;
  TKelvodSensorConfig ca = ApiSensor("a", a.Port(), 200, 500);
  ca.Names = {"inlet", "outlet"};
  TApiService s({ca, ApiSensor("b", b.Port(), 200, 500), ApiSensor("c", refused.Port(), 200, 500)});
  TScrapeTarget target([&] { return s.api->Metrics({}).Body; });
  ASSERT_NE(target.Port(), 0);
  const auto serve = [&] { target.Serve(); };
  s.service->Start();

  TPrometheus prometheus(target.Port());
  ASSERT_TRUE(prometheus.Start(serve)) << prometheus.Errors();
  ASSERT_TRUE(Pump([&] { return target.Scrapes() >= 2; }, 20000, serve)) << prometheus.Errors();
  // Taken in: the series of the sensors are there to query (a scrape is stored as a whole).
  std::optional<TJson> up;
  Pump(
      [&] {
        up = prometheus.Query("nuv_sensor_up");
        return up && up->Array.size() == 3;
      },
      10000, serve);
  ASSERT_TRUE(up && up->Array.size() == 3) << prometheus.Errors();
  EXPECT_EQ(ByLabel(*up, "sensor"), (std::map<std::string, double>{{"a", 1}, {"b", 1}, {"c", 0}}));

  const auto temps = prometheus.Query("nuv_sensor_temperature_celsius");
  ASSERT_TRUE(temps);
  std::map<std::string, double> got, printed;
  for (const TJson& r : temps->Array)
    got[r.At("metric").At("sensor").String + "/" + r.At("metric").At("probe").String] =
        std::stod(r.At("value").Array.at(1).String);
  for (const char* sensor : {"a", "b"}) {
    const auto readings = s.Readings(sensor);
    ASSERT_FALSE(readings.empty()) << sensor;
    for (const auto& [probe, v] : readings.back().At("values").Object)
      printed[std::string(sensor) + "/" + probe] = v.Number;
  }
  EXPECT_EQ(got, printed);
  EXPECT_EQ(got,
            (std::map<std::string, double>{{"a/inlet", 16.06}, {"a/outlet", 31.87}, {"b/1", 2.5}}));

  // Every sample of the text was taken, and the scrape itself was healthy.
  const auto target_up = prometheus.Query("up{job=\"kelvod\"}");
  ASSERT_TRUE(target_up && target_up->Array.size() == 1);
  EXPECT_EQ(target_up->Array[0].At("value").Array.at(1).String, "1");
  const auto samples = prometheus.Query("scrape_samples_scraped{job=\"kelvod\"}");
  ASSERT_TRUE(samples && samples->Array.size() == 1);
  const TExposition x(target.LastBody());
  EXPECT_EQ(x.Errors, std::vector<std::string>{});
  EXPECT_EQ(std::stod(samples->Array[0].At("value").Array.at(1).String),
            static_cast<double>(x.Samples.size()));

  prometheus.Stop();
}

#ifdef OMBRIX_EXE
// The program polling lab (probes inlet, outlet) and attic, its endpoint on a free port
// with the given [Kelvod] lines more; port says where.
std::unique_ptr<TProcess> StartKelvod(const nuvtest::TempDir& dir, int portA, int portB,
                                      const std::string& more, int& port) {
  std::unique_ptr<TProcess> k;
  for (int attempt = 0; attempt < 5 && !k; ++attempt) {
    port = EphemeralPort();
    nuvtest::WriteFile(dir.Path("k.ini"),
                       "[Kelvod]\nHistory=\nListen=127.0.0.1:" + std::to_string(port) + "\n" + more +
                           "[lab]\nServer=127.0.0.1\nPort=" + std::to_string(portA) +
                           "\nInterval=0.5\nName1=inlet\nName2=outlet\n[attic]\nServer=127.0.0.1\nPort=" +
                           std::to_string(portB) + "\nInterval=0.5\n");
    k = std::make_unique<TProcess>(KELVOD_EXE,
                                   std::vector<std::string>{"--config", dir.Path("k.ini"), "--json"});
    k->WaitOut([&](const std::string&) { return k->Err().find("HTTP") != std::string::npos; });
    if (k->Err().find("cannot listen") != std::string::npos) k.reset();  // the port went meanwhile
  }
  return k;
}

// Over HTTPS with client certificates required: Prometheus scrapes with the CA and its
// certificate; a job without a certificate is refused (its "up" is 0), and so is one
// that does not know the CA.
TEST(KelvodPrometheus, ScrapesTheProgramOverHttpsWithAClientCertificateAndNoOneWithout) {
  if (!TPrometheus::Available()) GTEST_SKIP() << TPrometheus::kExe << " is not installed";
  nuvtest::TempDir dir;
  nuvtest::TTestCa ca(dir.Dir());
  const auto server = ca.Issue("server", {"127.0.0.1"});
  const auto client = ca.Issue("prometheus", {"prometheus"});
  int portA = 0, portB = 0;
  auto a = StartOmbrixProcess(dir.Path("a.ini"), portA);
  auto b = StartOmbrixProcess(dir.Path("b.ini"), portB);
  ASSERT_TRUE(a && b);
  int port = 0;
  auto k = StartKelvod(dir, portA, portB,
                       "TlsCert=" + server.Cert + "\nTlsKey=" + server.Key + "\nTlsClientCa=" + ca.CaFile() + "\n",
                       port);
  ASSERT_TRUE(k && k->Err().find("HTTPS on https://127.0.0.1:" + std::to_string(port) + "/") != std::string::npos)
      << (k ? k->Err() : "");

  const std::string tls = "    scheme: https\n    tls_config:\n      ca_file: " + ca.CaFile() + "\n";
  TPrometheus prometheus(
      TPrometheus::Job("kelvod", port, "/metrics", tls + "      cert_file: " + client.Cert + "\n      key_file: " + client.Key + "\n") +
      TPrometheus::Job("nocert", port, "/metrics", tls) +
      TPrometheus::Job("noca", port, "/metrics", "    scheme: https\n"));
  ASSERT_TRUE(prometheus.Start({})) << prometheus.Errors();
  const auto up = prometheus.QueryUntil("up", 3, 20000);
  ASSERT_TRUE(up && up->Array.size() == 3) << prometheus.Errors();
  EXPECT_EQ(ByLabel(*up, "job"), (std::map<std::string, double>{{"kelvod", 1}, {"nocert", 0}, {"noca", 0}}));
  const auto sensors = prometheus.QueryUntil("nuv_sensor_up", 2, 10000);
  ASSERT_TRUE(sensors && sensors->Array.size() == 2) << prometheus.Errors();
  EXPECT_EQ(ByLabel(*sensors, "sensor"), (std::map<std::string, double>{{"attic", 1}, {"lab", 1}}));
  prometheus.Stop();
  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
}

TEST(KelvodPrometheus, ScrapesTheProgramPollingTwoOmbrixWithThePrintedValues) {
  if (!TPrometheus::Available()) GTEST_SKIP() << TPrometheus::kExe << " is not installed";
  nuvtest::TempDir dir;
  int portA = 0, portB = 0;
  auto a = StartOmbrixProcess(dir.Path("a.ini"), portA);
  auto b = StartOmbrixProcess(dir.Path("b.ini"), portB, {}, {"--probes", "2", "--temperature", "4.5"});
  ASSERT_TRUE(a && b);
  int port = 0;
  auto k = StartKelvod(dir, portA, portB, "", port);
  ASSERT_TRUE(k && k->Err().find("HTTP on") != std::string::npos) << (k ? k->Err() : "");

  TPrometheus prometheus(port);
  ASSERT_TRUE(prometheus.Start({})) << prometheus.Errors();
  // Two scrapes taken in, each with both sensors up.
  std::optional<TJson> scrapes;
  Pump(
      [&] {
        scrapes = prometheus.Query("count_over_time(nuv_sensor_up{sensor=\"attic\"}[1m])");
        return scrapes && scrapes->Array.size() == 1 &&
               std::stod(scrapes->Array[0].At("value").Array.at(1).String) >= 2;
      },
      20000);
  ASSERT_TRUE(scrapes && scrapes->Array.size() == 1) << prometheus.Errors();
  const auto up = prometheus.Query("nuv_sensor_up");
  ASSERT_TRUE(up);
  EXPECT_EQ(ByLabel(*up, "sensor"), (std::map<std::string, double>{{"attic", 1}, {"lab", 1}}));
  const auto temps = prometheus.Query("nuv_sensor_temperature_celsius");
  ASSERT_TRUE(temps);
  prometheus.Stop();
  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
  std::map<std::string, std::set<double>> printed;
  for (const std::string& line : TProcess::Split(k->Out())) {
    const auto v = ParseJson(line);
    if (!v || v->At("event").String != "reading") continue;
    for (const auto& [probe, value] : v->At("values").Object)
      printed[v->At("sensor").String + "/" + probe].insert(value.Number);
  }
  // Every series is one the program printed, with a value it printed (the third probe
  // of the plain record moves, so any of its readings).
  std::set<std::string> series;
  for (const TJson& r : temps->Array) {
    const std::string key = r.At("metric").At("sensor").String + "/" + r.At("metric").At("probe").String;
    series.insert(key);
    const double v = std::stod(r.At("value").Array.at(1).String);
    EXPECT_EQ(printed[key].count(v), 1u) << key << " " << v;
  }
  EXPECT_EQ(series, (std::set<std::string>{"attic/1", "attic/2", "lab/3", "lab/inlet", "lab/outlet"}));
  EXPECT_EQ(printed["attic/1"], (std::set<double>{4.5}));
}
#endif

}  // namespace
}  // namespace nuv::test
