// Kelvod's event lines (text and JSON), JSON string escaping, and the plugin's status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Kelvod/KelvodOutput.h"
#include "MiniJson.h"

namespace nuv {
namespace {

// 2026-12-25T09:15:03.120Z.
TKelvodTime ChristmasMorning() {
  // The count is milliseconds from the zero point of TKelvodTime. It ends in 120, so the expected
  // lines also show that the milliseconds come through as .120.
  return TKelvodTime{} + std::chrono::milliseconds(1798190103120LL);
}

// Text lines carry local time and JSON lines UTC, so the fixture pins the zone for the process and
// puts the old one back after each test.
class KelvodOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time one hour ahead of UTC, whatever the machine's zone.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    // In a POSIX zone string the number is what is added to local time to reach UTC, so -1 puts
    // local time an hour ahead: 09:15 UTC prints as 10:15.
    setenv("TZ", "CET-1", 1);
    // The C library keeps the zone it last read, so a changed TZ is sure to count only after
    // tzset. TearDown needs the same call.
    tzset();
  }
  void TearDown() override {
    // An empty oldTz_ stands for no variable, so a TZ that was set but empty is removed too.
    if (oldTz_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", oldTz_.c_str(), 1);
    tzset();
  }
  std::string oldTz_;
};

// Kind is left at its default, which the expected lines show to be a reading. Values are
// hundredths of a degree: 1606 prints as 16.06. The -6 checks that a value between -1 and 0 keeps
// its sign, as -0.06.
TKelvodEvent Reading() {
  TKelvodEvent e;
  e.Time = ChristmasMorning();
  e.Sensor = "lab";
  e.Values = {{"inlet", 1606}, {"outlet", 3187}, {"3", -6}};
  return e;
}

// With an empty reason, the text line has no colon part and the JSON line no "reason" key.
TKelvodEvent State(const char* state, const char* reason = "") {
  TKelvodEvent e;
  e.Kind = TKelvodEventKind::ekState;
  e.Time = ChristmasMorning();
  e.Sensor = "lab";
  e.State = state;
  e.Reason = reason;
  return e;
}

// Value and limit are hundredths as well. For "normal" the limit passed is 0 and neither line
// shows one.
TKelvodEvent Threshold(const char* state, std::int32_t value, std::int32_t limit) {
  TKelvodEvent e;
  e.Kind = TKelvodEventKind::ekThreshold;
  e.Time = ChristmasMorning();
  e.Sensor = "lab";
  e.Probe = "outlet";
  e.State = state;
  e.Value = value;
  e.Limit = limit;
  return e;
}

TEST_F(KelvodOutput, TextAndJsonLinesOfEachEvent) {
  TKelvodEvent back = State("up");
  // 12345 ms away is rounded to 12.3 s in the text line but kept in full as 12.345 in JSON.
  back.AwayMs = 12345;
  const struct {
    TKelvodEvent event;
    const char* text;
    const char* json;
  } cases[] = {
      {Reading(), "2026-12-25T10:15:03.120 lab inlet=16.06°C outlet=31.87°C 3=-0.06°C",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"reading","values":{"inlet":16.06,"outlet":31.87,"3":-0.06}})j"},
      {State("up"), "2026-12-25T10:15:03.120 lab up",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"state","state":"up"})j"},
      {back, "2026-12-25T10:15:03.120 lab up after 12.3 s",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"state","state":"up","away":12.345})j"},
      {State("down", "Connection refused (#10061)"),
       "2026-12-25T10:15:03.120 lab down: Connection refused (#10061)",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"state","state":"down","reason":"Connection refused (#10061)"})j"},
      {State("stale", "no reply"), "2026-12-25T10:15:03.120 lab stale: no reply",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"state","state":"stale","reason":"no reply"})j"},
      {Threshold("high", 3187, 3000), "2026-12-25T10:15:03.120 lab outlet high: 31.87°C above 30.00°C",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"threshold","probe":"outlet","state":"high","value":31.87,"limit":30.00})j"},
      {Threshold("low", -105, -100), "2026-12-25T10:15:03.120 lab outlet low: -1.05°C below -1.00°C",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"threshold","probe":"outlet","state":"low","value":-1.05,"limit":-1.00})j"},
      {Threshold("normal", 2900, 0), "2026-12-25T10:15:03.120 lab outlet normal: 29.00°C",
       R"j({"time":"2026-12-25T09:15:03.120Z","sensor":"lab","event":"threshold","probe":"outlet","state":"normal","value":29.00})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KelvodTextLine(c.event), c.text);
    const std::string json = KelvodJsonLine(c.event);
    EXPECT_EQ(json, c.json);
    // The comparison above fixes the exact bytes. Parsing as well catches a mistake made alike in
    // the code and in the expected string.
    EXPECT_TRUE(test::ParseJson(json).has_value()) << json;
  }
}

TEST_F(KelvodOutput, JsonStringsAreEscapedAndAlwaysUtf8) {
  const struct {
    // A std::string, so that a row can hold a NUL byte: that row passes its length, 13, because a
    // plain literal would end at the NUL. Its literal is also split before "del", or the hex
    // escape \x07 would take in the letters d and e.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0bell\x07" "del\x7F", 13), R"("nul\u0000bell\u0007del\u007f")"},
      {"K\xC3\xBC" "che 20\xE2\x80\xAF" "m\xC2\xB2", "\"K\xC3\xBC" "che 20\xE2\x80\xAF" "m\xC2\xB2\""},
      {"latin1 \xFC", R"("latin1 \ufffd")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuoted(c.in), c.out);
    const auto parsed = test::ParseJson(JsonQuoted(c.in));
    ASSERT_TRUE(parsed.has_value()) << c.out;
  }
  // A reading whose probe names need it still parses, names intact.
  TKelvodEvent e = Reading();
  e.Values = {{"a \"b\"", 1}, {"c\\d", 2}};
  const auto v = test::ParseJson(KelvodJsonLine(e));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->At("values").At("a \"b\"").Number, 0.01);
  EXPECT_EQ(v->At("values").At("c\\d").Number, 0.02);
}

TEST(KelvodCheck, StatusAndLineWithPerformanceData) {
  const std::vector<TKelvodValue> values{{"inlet", 1606}, {"outlet", 3187}};
  TKelvodCheckLimits high;
  // Limits are hundredths like the values. They are printed without trailing zeros, so 3000
  // appears as 30, whereas a reading keeps two decimals.
  high.Warn = 3000;
  high.Crit = 3500;
  // The worst probe decides: outlet at 31.87 is above 30 but not above 35, which makes a warning
  // although inlet is fine.
  EXPECT_EQ(KelvodCheckStatus(values, high), KelvodCheckWarning);
  EXPECT_EQ(KelvodCheckLine(KelvodCheckWarning, values, high),
            "TEMP WARNING - inlet 16.06 C, outlet 31.87 C | inlet=16.06;30;35 outlet=31.87;30;35");
  EXPECT_EQ(KelvodCheckStatus({{"inlet", 3000}}, high), KelvodCheckOk);  // at the limit: not above
  EXPECT_EQ(KelvodCheckStatus({{"inlet", 3501}}, high), KelvodCheckCritical);

  // With a low limit set, the performance data uses the range form low:high. LowWarn 1650 with
  // Warn 3000 gives 16.5:30, and LowCrit -250 without a Crit gives -2.5: with its upper end open.
  TKelvodCheckLimits both;
  both.Warn = 3000;
  both.LowWarn = 1650;
  both.LowCrit = -250;
  EXPECT_EQ(KelvodCheckStatus(values, both), KelvodCheckWarning);  // below 16.5, above 30
  EXPECT_EQ(KelvodCheckStatus({{"x", -251}}, both), KelvodCheckCritical);
  // A label with a space in it is put in single quotes in the performance data, but not in the
  // readable part before the bar.
  EXPECT_EQ(KelvodCheckLine(KelvodCheckWarning, {{"inlet air", 1606}}, both),
            "TEMP WARNING - inlet air 16.06 C | 'inlet air'=16.06;16.5:30;-2.5:");
  EXPECT_EQ(KelvodCheckLine(KelvodCheckOk, values, {}),
            "TEMP OK - inlet 16.06 C, outlet 31.87 C | inlet=16.06 outlet=31.87");
  EXPECT_EQ(KelvodCheckUnknownLine("lab", "no reply"), "TEMP UNKNOWN - lab: no reply");
}

}  // namespace
}  // namespace nuv
