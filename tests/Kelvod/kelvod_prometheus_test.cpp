// Kelvod's exposition against the real consumer: Debian's prometheus scrapes a target
// that the test serves from its own thread with the API's Metrics() text, for a service
// polling scripted sensors on loopback; its query API must then answer with the values
// the service printed, every sample of the text taken.
#include <gtest/gtest.h>

#include <cmath>

#include "KelvodApiKit.h"
#include "ScriptedSensor.h"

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

}  // namespace
}  // namespace nuv::test
