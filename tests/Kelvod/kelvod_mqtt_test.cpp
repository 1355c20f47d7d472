// Kelvod publishing over MQTT, against Debian's mosquitto broker on loopback: the program
// as a process polling Ombrix, mosquitto_sub as the reader of what it published. Also
// the names made safe as topic levels, in-process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Kelvod/KelvodMqtt.h"
#include "MiniJson.h"
#include "Streams/TempDir.h"
#include "ombrix_process.h"
#ifdef NUV_KELVOD_MQTT
#include "tls/TestCerts.h"
#endif

namespace nuv::test {
namespace {

using nuvtest::TempDir;
using nuvtest::WriteFile;

#ifdef NUV_KELVOD_MQTT

TEST(KelvodMqttNames, NoNameAddsATopicLevelOrAWildcard) {
  const struct {
    std::string Name, Level;
  } cases[] = {
      {"inlet", "inlet"},
      {"in/let", "in_let"},
      {"a+b#c", "a_b_c"},
      {std::string("nu\0l", 4), "nu_l"},
      {"/", "_"},
      {"°C Küche", "°C Küche"},  // UTF-8 stays
      {"bad\xC3(", "bad_("},     // a broken sequence is one '_' a byte
      {"\xED\xA0\x80", "___"},   // a surrogate is no character
      {"c1\xC2\x85", "c1__"},    // nor is a C1 control
      {"$SYS", "$SYS"},          // harmless below the first level
  };
  for (const auto& c : cases) EXPECT_EQ(MqttTopicLevel(c.Name), c.Level) << c.Name;
  EXPECT_EQ(MqttDiscoveryId("lab.2 °C/x"), "lab_2___C_x");
}

#ifdef OMBRIX_EXE

constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";

// One mosquitto on a loopback port of its own; Restart brings it back on the same port.
class TBroker {
 public:
  TBroker(const TempDir& dir, std::string extra = "") : dir_(dir), extra_(std::move(extra)) {
    for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
      port_ = EphemeralPort();
      Restart();
    }
  }
  bool Running() const { return proc_ != nullptr; }
  // What the broker said when it did not start.
  const std::string& Log() const { return log_; }
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    proc_->WaitExit();
    proc_.reset();
  }
  void Restart() {
    Kill();
    const std::string conf = dir_.Path("mosquitto.conf");
    // Its log on standard error, which it does not buffer.
    WriteFile(conf, "listener " + PortText() + " 127.0.0.1\npersistence false\nlog_dest stderr\n" +
                        (extra_.empty() ? "allow_anonymous true\n" : extra_));
    proc_ = std::make_unique<TProcess>(kBroker, std::vector<std::string>{"-c", conf});
    TProcess& p = *proc_;
    if (!p.WaitOut(
            [&](const std::string&) { return p.Err().find(" running\n") != std::string::npos; },
            5000)) {
      log_ = p.Err();
      proc_.reset();
    }
  }

 private:
  const TempDir& dir_;
  std::string extra_;
  int port_ = 0;
  std::unique_ptr<TProcess> proc_;
  std::string log_;
};

class KelvodMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBroker, X_OK) != 0 || access(kSub, X_OK) != 0)
      GTEST_SKIP() << "mosquitto is not installed";
    ombrix = StartOmbrixProcess(dir.Path("o.ini"), ombrixPort);
    ASSERT_TRUE(ombrix) << "Ombrix did not start";
  }

  // An ini file for Ombrix as sensor "lab", polled every 0.2 s, and the [MQTT] lines.
  std::string Ini(const std::string& mqtt) {
    const std::string path = dir.Path("k.ini");
    WriteFile(path, "[MQTT]\n" + mqtt +
                        "[lab]\nServer=127.0.0.1\nPort=" + std::to_string(ombrixPort) +
                        "\nInterval=0.2\nName1=in/let+#\nName2=outlet\n");
    chmod(path.c_str(), 0600);
    return path;
  }
  std::unique_ptr<TProcess> Kelvod(const std::string& ini, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--config", ini, "--json", "--listen", ""};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<TProcess>(
        KELVOD_EXE, args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + dir.Path("cfg"),
                                 "XDG_DATA_HOME=" + dir.Path("data")});
  }
  // mosquitto_sub on the broker, printing "TOPIC PAYLOAD" lines.
  static std::unique_ptr<TProcess> Sub(const TBroker& b,
                                       const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", b.PortText(),     "-v",
                                  "-t", "nuv/#",     "-t", "homeassistant/#"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<TProcess>(kSub, args);
  }
  static bool WaitLine(TProcess& p, const std::string& line, int ms = 4000, int times = 1) {
    return p.WaitLine(line, ms, times);
  }
  static bool WaitErr(TProcess& p, const std::string& text, int ms = 4000) {
    p.WaitOut([&](const std::string&) { return p.Err().find(text) != std::string::npos; }, ms);
    return p.Err().find(text) != std::string::npos;
  }
  // The payloads of a topic, in the order received.
  static std::vector<std::string> Payloads(const TProcess& sub, const std::string& topic) {
    std::vector<std::string> out;
    for (const std::string& l : sub.OutLines())
      if (l.rfind(topic + " ", 0) == 0) out.push_back(l.substr(topic.size() + 1));
    return out;
  }
  // The readings Kelvod printed: per reading its time (ms of the day) and its values.
  struct TReading {
    double TimeS;
    std::vector<std::string> Values;
  };
  static std::vector<TReading> Readings(const TProcess& k) {
    std::vector<TReading> out;
    const std::regex time(R"(T(\d\d):(\d\d):(\d\d\.\d+)Z)");
    for (const std::string& line : k.OutLines()) {
      const auto v = ParseJson(line);
      if (!v || v->At("event").String != "reading") continue;
      std::smatch m;
      const std::string t = v->At("time").String;
      if (!std::regex_search(t, m, time)) continue;
      TReading r{std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]), {}};
      for (const auto& [probe, value] : v->At("values").Object) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", value.Number);
        r.Values.push_back(buf);
      }
      out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  int ombrixPort = 0;
  std::unique_ptr<TProcess> ombrix;
};

TEST_F(KelvodMqtt, PublishesRetainedReadingsStateAndDiscoveryAndOfflineOnACleanStop) {
  TBroker broker(dir);
  ASSERT_TRUE(broker.Running()) << broker.Log();
  auto k = Kelvod(Ini("Broker=127.0.0.1:" + broker.PortText() + "\nDiscovery=1\n"));
  ASSERT_TRUE(WaitErr(*k, "Kelvod: MQTT: connected to 127.0.0.1:" + broker.PortText())) << k->Err();
  // Long enough for the third probe's reading to move (once a second).
  k->WaitOut([](const std::string&) { return false; }, 1300);
  k->Signal(SIGTERM);
  ASSERT_EQ(k->WaitExit(), 0);

  // A reader coming later gets the retained state: the last readings printed, the
  // state, and "offline", published before the disconnect (a clean one sends no will).
  auto sub = Sub(broker);
  ASSERT_TRUE(WaitLine(*sub, "nuv/status offline")) << sub->Out();
  const std::vector<TReading> printed = Readings(*k);
  ASSERT_GE(printed.size(), 5u);
  const std::vector<std::string> topics{"nuv/lab/in_let__", "nuv/lab/outlet", "nuv/lab/3"};
  for (std::size_t i = 0; i < topics.size(); ++i) {
    ASSERT_TRUE(WaitLine(*sub, topics[i] + " " + printed.back().Values[i])) << sub->Out();
  }
  EXPECT_TRUE(WaitLine(*sub, "nuv/lab/state up")) << sub->Out();

  // One discovery message per probe, its JSON as a home automation reads it.
  const std::string config = "homeassistant/sensor/kelvod_nuv/lab_in_let__/config";
  for (const char* object : {"lab_in_let__", "lab_outlet", "lab_3"}) {
    const std::string t = std::string("homeassistant/sensor/kelvod_nuv/") + object + "/config";
    EXPECT_TRUE(sub->WaitOut([&](const std::string&) { return !Payloads(*sub, t).empty(); }, 3000))
        << t;
    EXPECT_EQ(Payloads(*sub, t).size(), 1u) << t;
  }
  const auto d = ParseJson(Payloads(*sub, config)[0]);
  ASSERT_TRUE(d.has_value()) << Payloads(*sub, config)[0];
  EXPECT_EQ(d->At("name").String, "in/let+#");
  EXPECT_EQ(d->At("unique_id").String, "kelvod_nuv_lab_in_let__");
  EXPECT_EQ(d->At("state_topic").String, "nuv/lab/in_let__");
  EXPECT_EQ(d->At("unit_of_measurement").String, "°C");
  EXPECT_EQ(d->At("device_class").String, "temperature");
  EXPECT_EQ(d->At("state_class").String, "measurement");
  EXPECT_EQ(d->At("availability_topic").String, "nuv/status");
  EXPECT_EQ(d->At("payload_available").String, "online");
  EXPECT_EQ(d->At("payload_not_available").String, "offline");
  ASSERT_EQ(d->At("device").At("identifiers").Array.size(), 1u);
  EXPECT_EQ(d->At("device").At("identifiers").Array[0].String, "kelvod_nuv_lab");
  EXPECT_EQ(d->At("device").At("name").String, "lab");
  EXPECT_EQ(k->Err(), "Kelvod: MQTT: connected to 127.0.0.1:" + broker.PortText() + "\n");
}

TEST_F(KelvodMqtt, AKilledProgramLeavesItsWillAndOnceConnectsToNoBroker) {
  TBroker broker(dir);
  ASSERT_TRUE(broker.Running()) << broker.Log();
  const std::string ini =
      Ini("Broker=localhost:" + broker.PortText() + "\n");  // a name: the look-up
  auto sub = Sub(broker);
  auto k = Kelvod(ini);
  ASSERT_TRUE(WaitLine(*sub, "nuv/status online")) << sub->Out() << k->Err();
  ASSERT_TRUE(WaitLine(*sub, "nuv/lab/outlet 31.87")) << sub->Out();
  k->Signal(SIGKILL);
  EXPECT_TRUE(WaitLine(*sub, "nuv/status offline")) << sub->Out();

  auto once = Kelvod(ini, {"--once"});
  EXPECT_EQ(once->WaitExit(), 0);
  EXPECT_EQ(once->Err(), "");
  EXPECT_EQ(Payloads(*sub, "nuv/status"), (std::vector<std::string>{"online", "offline"}));
}

// TLS to the broker: its certificate is checked against the configured name (not the
// address that name was looked up to), and a refusal says why, once.
TEST_F(KelvodMqtt, OverTlsTheBrokersNameIsCheckedAgainstItsCertificate) {
  nuvtest::TTestCa ca(dir.Dir());
  const auto good = ca.Issue("broker", {"localhost"});
  TBroker broker(dir, "allow_anonymous true\nuser root\ncafile " + ca.CaFile() + "\ncertfile " +
                          good.Cert + "\nkeyfile " + good.Key + "\n");
  ASSERT_TRUE(broker.Running()) << broker.Log();
  auto sub = Sub(broker, {"--cafile", ca.CaFile(), "-h", "localhost"});
  auto k = Kelvod(Ini("Broker=localhost:" + broker.PortText() + "\nBrokerCa=" + ca.CaFile() + "\n"));
  ASSERT_TRUE(WaitLine(*sub, "nuv/status online")) << sub->Out() << k->Err();
  ASSERT_TRUE(WaitLine(*sub, "nuv/lab/outlet 31.87")) << sub->Out();
  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
  EXPECT_TRUE(WaitLine(*sub, "nuv/status offline")) << sub->Out();

  struct TCase {
    const char* what;
    std::string broker;
    std::string ca;
    std::string reason;
  };
  const auto other = ca.Issue("other-ca-root", {}, -60, 86400, true);
  const std::vector<TCase> refused{
      {"an address the certificate does not hold", "127.0.0.1", ca.CaFile(), "IP address mismatch"},
      {"a CA that did not sign it", "localhost", other.Cert, "self-signed certificate in certificate chain"},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.what);
    auto bad = Kelvod(Ini("Broker=" + c.broker + ":" + broker.PortText() + "\nBrokerCa=" + c.ca + "\n"));
    EXPECT_TRUE(WaitErr(*bad, "Kelvod: MQTT: cannot connect to " + c.broker + ":" + broker.PortText() +
                                  ": the broker's certificate: " + c.reason))
        << bad->Err();
    bad->Signal(SIGTERM);
    EXPECT_EQ(bad->WaitExit(), 0);
  }
  // Nothing listening: said at once, not after the connection time-out.
  auto absent = Kelvod(Ini("Broker=127.0.0.2:" + broker.PortText() + "\nBrokerCa=" + ca.CaFile() + "\n"));
  EXPECT_TRUE(WaitErr(*absent, "Kelvod: MQTT: cannot connect to 127.0.0.2:" + broker.PortText() + ": ",
                      3000))
      << absent->Err();
  absent->Signal(SIGTERM);
  EXPECT_EQ(absent->WaitExit(), 0);
  EXPECT_EQ(Payloads(*sub, "nuv/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(KelvodMqtt, ABrokerAbsentAtStartOrRestartedIsReachedAgainWithoutAGapInThePolling) {
  TBroker broker(dir);
  ASSERT_TRUE(broker.Running()) << broker.Log();
  broker.Kill();
  const std::string where = "127.0.0.1:" + broker.PortText();
  auto k = Kelvod(Ini("Broker=" + where + "\n"));
  ASSERT_TRUE(
      WaitErr(*k, "Kelvod: MQTT: cannot connect to " + where + ": Connection refused; retrying\n"))
      << k->Err();

  broker.Restart();
  ASSERT_TRUE(broker.Running()) << broker.Log();
  ASSERT_TRUE(WaitErr(*k, "connected to " + where, 5000)) << k->Err();
  {
    auto sub = Sub(broker);
    EXPECT_TRUE(WaitLine(*sub, "nuv/lab/outlet 31.87")) << sub->Out();
  }

  // The broker goes away; its retained state goes with it (no persistence) and comes
  // back from Kelvod once it is reachable again, the unchanged state included.
  broker.Kill();
  ASSERT_TRUE(WaitErr(*k, "Kelvod: MQTT: lost " + where + ": ")) << k->Err();
  broker.Restart();
  ASSERT_TRUE(broker.Running()) << broker.Log();
  ASSERT_TRUE(k->WaitOut(
      [&](const std::string&) {
        return TProcess::CountLines(k->Err(), "Kelvod: MQTT: connected to " + where) == 2;
      },
      5000))
      << k->Err();
  auto sub = Sub(broker);
  EXPECT_TRUE(WaitLine(*sub, "nuv/lab/state up")) << sub->Out();
  EXPECT_TRUE(WaitLine(*sub, "nuv/status online")) << sub->Out();
  const std::size_t before = Payloads(*sub, "nuv/lab/3").size();
  EXPECT_TRUE(sub->WaitOut([&](const std::string&) {
    return Payloads(*sub, "nuv/lab/3").size() >= before + 3;
  })) << sub->Out();

  k->Signal(SIGTERM);
  ASSERT_EQ(k->WaitExit(), 0);
  // Each episode said once, however often a retry failed.
  const std::vector<std::string> err = TProcess::Split(k->Err());
  ASSERT_EQ(err.size(), 4u) << k->Err();
  EXPECT_EQ(err[0].rfind("Kelvod: MQTT: cannot connect to " + where, 0), 0u);
  EXPECT_EQ(err[1], "Kelvod: MQTT: connected to " + where);
  EXPECT_TRUE(
      std::regex_match(err[2], std::regex("Kelvod: MQTT: lost 127\\.0\\.0\\.1:\\d+: .+; retrying")))
      << err[2];
  EXPECT_EQ(err[3], "Kelvod: MQTT: connected to " + where);
  // The polling went on every 0.2 s throughout.
  const std::vector<TReading> r = Readings(*k);
  ASSERT_GE(r.size(), 10u);
  for (std::size_t i = 1; i < r.size(); ++i)
    EXPECT_LT(r[i].TimeS - r[i - 1].TimeS, 0.6) << "reading " << i;
}

TEST_F(KelvodMqtt, ALoginIsUsedAndThePasswordShownNowhere) {
  if (access(kPasswd, X_OK) != 0) GTEST_SKIP() << "mosquitto_passwd is not installed";
  const std::string password = "s3cr3t-Pa55";
  const std::string file = dir.Path("passwd");
  TProcess mk(kPasswd, {"-c", "-b", file, "kelvod", password});
  ASSERT_EQ(mk.WaitExit(), 0) << mk.Err();
  // Started as root, the broker reads the file as the user it changes to.
  chmod(dir.Dir().c_str(), 0711);
  chmod(file.c_str(), 0644);
  TBroker broker(dir, "allow_anonymous false\npassword_file " + file + "\n");
  ASSERT_TRUE(broker.Running()) << broker.Log();
  const std::string where = "127.0.0.1:" + broker.PortText();

  const struct {
    std::string Password, Said;
  } cases[] = {
      {password, "Kelvod: MQTT: connected to " + where + "\n"},
      {"not-" + password, "Kelvod: MQTT: cannot connect to " + where +
                              ": Connection Refused: not authorised; retrying\n"},
  };
  for (const auto& c : cases) {
    auto k = Kelvod(Ini("Broker=" + where + "\nUser=kelvod\nPassword=" + c.Password + "\n"));
    EXPECT_TRUE(WaitErr(*k, c.Said)) << k->Err();
    k->WaitOut([](const std::string&) { return false; }, 300);
    k->Signal(SIGTERM);
    EXPECT_EQ(k->WaitExit(), 0);
    EXPECT_EQ(k->Err(), c.Said);
    EXPECT_EQ(k->Out().find(password), std::string::npos);
  }
  auto sub = Sub(broker, {"-u", "kelvod", "-P", password});
  EXPECT_TRUE(WaitLine(*sub, "nuv/lab/outlet 31.87")) << sub->Out() << sub->Err();
}

TEST_F(KelvodMqtt, SighupWithAChangedSectionMovesThePublishing) {
  TBroker broker(dir);
  ASSERT_TRUE(broker.Running()) << broker.Log();
  const std::string where = "127.0.0.1:" + broker.PortText();
  auto sub = Sub(broker, {"-t", "moved/#"});
  auto k = Kelvod(Ini("Broker=" + where + "\n"));
  ASSERT_TRUE(WaitLine(*sub, "nuv/lab/state up")) << sub->Out() << k->Err();
  Ini("Broker=" + where + "\nTopic=moved/here\n");
  k->Signal(SIGHUP);
  // The old topic is left offline; the new one gets everything known so far.
  EXPECT_TRUE(WaitLine(*sub, "nuv/status offline")) << sub->Out();
  EXPECT_TRUE(WaitLine(*sub, "moved/here/status online")) << sub->Out();
  EXPECT_TRUE(WaitLine(*sub, "moved/here/lab/state up")) << sub->Out();
  EXPECT_TRUE(WaitLine(*sub, "moved/here/lab/outlet 31.87")) << sub->Out();
  k->Signal(SIGTERM);
  EXPECT_EQ(k->WaitExit(), 0);
  EXPECT_EQ(TProcess::CountLines(k->Err(), "Kelvod: MQTT: connected to " + where), 2) << k->Err();
}

#endif  // OMBRIX_EXE

#else  // built without libmosquitto

TEST(KelvodWithoutMqtt, ABrokerIsRefusedAsAFaultOfTheConfiguration) {
  TempDir dir;
  WriteFile(dir.Path("k.ini"), "[MQTT]\nBroker=127.0.0.1:1\n[lab]\nServer=127.0.0.1\nPort=1\n");
  TProcess k(KELVOD_EXE, {"--config", dir.Path("k.ini"), "--listen", ""},
             {"XDG_CONFIG_HOME=" + dir.Path("cfg"), "XDG_DATA_HOME=" + dir.Path("data")});
  EXPECT_EQ(k.WaitExit(), 2);
  EXPECT_NE(k.Err().find("[MQTT] Broker: this Kelvod was built without MQTT"), std::string::npos)
      << k.Err();
  EXPECT_EQ(k.Out(), "");
}

#endif  // NUV_KELVOD_MQTT

}  // namespace
}  // namespace nuv::test
