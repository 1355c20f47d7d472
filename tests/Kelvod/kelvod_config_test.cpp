// Kelvod's configuration: a good file read in full, and each kind of bad file or command
// line refused with its place (file, line, section, key) and what is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Kelvod/KelvodConfig.h"
#include "Kelvod/KelvodOptions.h"
#include "Streams/TempDir.h"

namespace nuv {
namespace {

using nuvtest::TempDir;
using nuvtest::WriteFile;

// Section and key names are matched whatever their case ("[mqtt]", "history", "OFFSET3"), spaces
// around the = are dropped, and CR LF and bare LF line ends may be mixed in one file, as the
// [attic] section shows.
TEST(KelvodConfig, ReadsEverySettingWithItsDefaults) {
  TempDir dir;
  const std::string file = dir.Path("k.ini");
  WriteFile(file,
            "; sensors\r\n"
            "[Kelvod]\r\n"
            "TlsCert=" + file + "\r\n"  // any readable file: read when listening
            "TlsKey=" + file + "\r\n"
            "TlsClientCa=" + dir.Dir() + "\r\n"
            "history = /var/tmp/h\r\n"
            "Retention=7\r\n"
            "Listen=0.0.0.0:9600\r\n"
            "AuthToken=s3cret\r\n"
            "AuthMetrics=1\r\n"
            "[mqtt]\r\n"
            "Broker=127.0.0.1:1884\r\n"
            "Topic=home/temp\r\n"
            "User=kelvod\r\n"
            "Password=pw\r\n"
            "ClientId=k1\r\n"
            "Discovery=1\r\n"
            "BrokerCa=/\r\n"
            "\r\n"
            "[lab]\r\n"
            "Server=10.0.0.7\r\n"
            "Port=5201\r\n"
            "Interval=0.25\r\n"
            "Timeout=2\r\n"
            "Name1=inlet air\r\n"
            "name3=outlet\r\n"
            "Offset1=-0.25\r\n"
            "OFFSET3=1\r\n"
            "High=30\r\n"
            "Low=-5.5\r\n"
            "Hysteresis=1\r\n"
            "[attic]\n"
            "Server=attic.example\n"
            "Port=telnet\n");
  // The sensors of the command line follow those of the file, so "cli" is Sensors[2] after "lab"
  // and "attic". It names no port and gets 5200.
  const TKelvodConfig c = LoadKelvodConfig(file, {"cli=127.0.0.1"});
  EXPECT_EQ(c.History, "/var/tmp/h");
  EXPECT_EQ(c.RetentionDays, 7);
  // The struct is compared whole and filled by position, so the values must stand in the order its
  // fields are declared. A field added in the middle shifts all that follow it.
  EXPECT_EQ(c.Http, (TKelvodHttpConfig{"0.0.0.0:9600", "s3cret", true, file, file, dir.Dir()}));
  EXPECT_EQ(c.Mqtt, (TKelvodMqttConfig{"127.0.0.1", 1884, "home/temp", "kelvod", "pw", "k1", true, "/"}));
  ASSERT_EQ(c.Sensors.size(), 3u);
  const TKelvodSensorConfig& lab = c.Sensors[0];
  EXPECT_EQ(lab.Name, "lab");
  EXPECT_EQ(lab.Server, "10.0.0.7");
  EXPECT_EQ(lab.PortNum, 5201);
  // Times are written in seconds and held in whole milliseconds: 0.25 becomes 250 and 2 becomes
  // 2000.
  EXPECT_EQ(lab.IntervalMs, 250u);
  EXPECT_EQ(lab.TimeoutMs, 2000u);
  // The keys count probes from 1 but ProbeName counts from 0, so Name1 is ProbeName(0) and name3
  // is ProbeName(2). A probe without a name is called by its number as the keys count it:
  // ProbeName(1) is "2".
  EXPECT_EQ(lab.ProbeName(0), "inlet air");
  EXPECT_EQ(lab.ProbeName(1), "2");
  EXPECT_EQ(lab.ProbeName(2), "outlet");
  EXPECT_EQ(lab.ProbeName(3), "4");
  // Degrees are held as whole hundredths: -0.25 becomes -25 and 1 becomes 100. A probe without an
  // Offset key gets 0. High, Low and Hysteresis use the same unit, so -5.5 is -550.
  EXPECT_EQ(lab.ProbeOffset(0), -25);
  EXPECT_EQ(lab.ProbeOffset(1), 0);
  EXPECT_EQ(lab.ProbeOffset(2), 100);
  EXPECT_EQ(lab.High, 3000);
  EXPECT_EQ(lab.Low, -550);
  EXPECT_EQ(lab.Hysteresis, 100);
  const TKelvodSensorConfig& attic = c.Sensors[1];
  EXPECT_EQ(attic.PortNum, 23);  // the service name, from the services database
  // [attic] gives only Server and Port, so these are the defaults: 10 s between polls, a 5 s
  // time-out and half a degree of hysteresis.
  EXPECT_EQ(attic.IntervalMs, 10000u);
  EXPECT_EQ(attic.TimeoutMs, 5000u);
  EXPECT_EQ(attic.Hysteresis, 50);
  EXPECT_FALSE(attic.High || attic.Low);
  EXPECT_EQ(c.Sensors[2].Name, "cli");
  EXPECT_EQ(c.Sensors[2].PortNum, 5200);
}

TEST(KelvodConfig, DefaultsWithoutAServiceSection) {
  TempDir dir;
  // Both folders are set through the environment, so the expected paths do not depend on the user
  // who runs the test.
  nuvtest::ScopedEnv data("XDG_DATA_HOME", dir.Dir());
  nuvtest::ScopedEnv config("XDG_CONFIG_HOME", dir.Path("cfg"));
  EXPECT_EQ(DefaultKelvodConfigFile(), dir.Path("cfg") + "/NUV/Kelvod.ini");
  // An empty file name reads no ini file. The sensor is needed even here, because a configuration
  // without sensors is refused.
  const TKelvodConfig c = LoadKelvodConfig("", {"a=127.0.0.1:1"});
  EXPECT_EQ(c.History, dir.Dir() + "/NUV/history");
  EXPECT_EQ(c.RetentionDays, 30);
  EXPECT_EQ(c.Http, TKelvodHttpConfig{});
  // The comparison above would hold for whatever default the struct had; this line fixes the
  // actual address.
  EXPECT_EQ(c.Http.Listen, "127.0.0.1:9520");
  EXPECT_EQ(c.Mqtt.Broker, "");
  EXPECT_TRUE(c.Warnings.empty());
}

// A secret in a file that others can read is said; the same file made private is not.
TEST(KelvodConfig, ASecretInAFileOthersCanReadIsAWarning) {
  TempDir dir;
  const std::string file = dir.Path("k.ini");
  // A password that no temporary path can hold: the warning names the file.
  WriteFile(file, "[MQTT]\nBroker=127.0.0.1\nPassword=hunter2-secret\n[lab]\nServer=h\n");
  ::chmod(file.c_str(), 0644);
  // The explicit chmod settles the mode whatever the umask was: 0644 lets group and others read
  // the file.
  const TKelvodConfig open = LoadKelvodConfig(file, {});
  // An assertion that stops the test, as the lines below index the first warning.
  ASSERT_EQ(open.Warnings.size(), 1u);
  EXPECT_NE(open.Warnings[0].find("chmod 600"), std::string::npos);
  // The warning must tell of the password without repeating it, or the secret would end up
  // wherever warnings are printed.
  EXPECT_EQ(open.Warnings[0].find("hunter2-secret"), std::string::npos);
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(LoadKelvodConfig(file, {}).Warnings.empty());
}

struct TBadFile {
  const char* what;
  const char* text;
  int line;
  // Spelled as in the file: the second of two equal sensors is reported as "LAB", not as the "lab"
  // it collides with.
  const char* section;
  // Empty when the error belongs to no single key, as for a duplicate sensor or a line without
  // "=". A repeated key keeps the spelling of its second place, "server".
  const char* key;
  const char* detail;  // a part of the message
};

TEST(KelvodConfig, BadFilesNameFileLineSectionAndKey) {
  const TBadFile cases[] = {
      {"unknown key", "[lab]\nServer=h\nColour=red\n", 3, "lab", "Colour", "unknown key"},
      {"unknown key of the service", "[Kelvod]\nHistroy=/x\n[lab]\nServer=h\n", 2, "Kelvod",
       "Histroy", "unknown key"},
      {"bad number", "[lab]\nServer=h\n\n; wait\nInterval=ten\n", 5, "lab", "Interval",
       "'ten' is not a number of seconds"},
      {"interval below 0.1 s", "[lab]\nServer=h\nInterval=0.05\n", 3, "lab", "Interval",
       "from 0.1"},
      {"exponent", "[lab]\nServer=h\nTimeout=1e1\n", 3, "lab", "Timeout", "'1e1'"},
      {"bad degrees", "[lab]\nServer=h\nHigh=30 C\n", 3, "lab", "High", "not a number of degrees"},
      {"bad offset", "[lab]\nServer=h\nOffset2=x\n", 3, "lab", "Offset2", "'x'"},
      {"port out of range", "[lab]\nServer=h\nPort=70000\n", 3, "lab", "Port", "not a port"},
      {"unknown service", "[lab]\nServer=h\nPort=nosuchservice\n", 3, "lab", "Port",
       "unknown service name"},
      {"bad retention", "[Kelvod]\nRetention=-1\n[lab]\nServer=h\n", 2, "Kelvod", "Retention",
       "not a number of days"},
      {"bad listen address", "[Kelvod]\nListen=localhost:80\n[lab]\nServer=h\n", 2, "Kelvod",
       "Listen", "not ADDR:PORT"},
      {"bad flag", "[Kelvod]\nAuthMetrics=yes\n[lab]\nServer=h\n", 2, "Kelvod", "AuthMetrics",
       "not 0 or 1"},
      {"certificate without key", "[Kelvod]\nTlsCert=/\n[lab]\nServer=h\n", 2, "Kelvod", "TlsCert",
       "not a readable file"},
      {"key without certificate", "[Kelvod]\nTlsKey=/etc/passwd\n[lab]\nServer=h\n", 1, "Kelvod", "",
       "TlsCert and TlsKey go together"},
      {"client CA alone", "[Kelvod]\nTlsClientCa=/\n[lab]\nServer=h\n", 1, "Kelvod", "",
       "TlsClientCa needs TlsCert and TlsKey"},
      {"bad broker port", "[MQTT]\nBroker=h:x\n[lab]\nServer=h\n", 2, "MQTT", "Broker",
       "not HOST or HOST:PORT"},
      {"wildcard topic", "[MQTT]\nTopic=a/#\n[lab]\nServer=h\n", 2, "MQTT", "Topic", "not a topic"},
      {"no such CA", "[MQTT]\nBrokerCa=/nonexistent/ca.crt\n[lab]\nServer=h\n", 2, "MQTT",
       "BrokerCa", "not a readable CA file or folder"},
      {"unknown MQTT key", "[MQTT]\nHost=h\n[lab]\nServer=h\n", 2, "MQTT", "Host", "unknown key"},
      {"missing Server", "[lab]\nServer=h\n\n[attic]\nPort=1\n", 4, "attic", "Server", "missing"},
      {"duplicate sensor", "[lab]\nServer=h\n[LAB]\nServer=i\n", 3, "LAB", "", "duplicate sensor"},
      {"duplicate key", "[lab]\nServer=h\nserver=i\n", 3, "lab", "server", "first at line 2"},
      {"duplicate probe name", "[lab]\nServer=h\nName1=a\nName2=a\n", 4, "lab", "Name2",
       "has the name 'a' already"},
      {"probe number 0", "[lab]\nServer=h\nName0=a\n", 3, "lab", "Name0", "unknown key"},
      {"low above high", "[lab]\nServer=h\nLow=10\nHigh=5\n", 3, "lab", "Low", "below High"},
      {"bad sensor name", "[lab/1]\nServer=h\n", 1, "lab/1", "", "a sensor name is"},
      {"line without =", "[lab]\nServer=h\nInterval\n", 3, "lab", "", "not a key=value line"},
      {"CR line ends count", "[lab]\rServer=h\r\rPort=x\r", 4, "lab", "Port", "unknown service name 'x'"},
  };
  TempDir dir;
  for (const TBadFile& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, so each must replace the text of the one before it.
    const std::string file = dir.Path("bad.ini");
    WriteFile(file, c.text);
    try {
      LoadKelvodConfig(file, {});
      // This records a failure without leaving the loop, so one file wrongly accepted does not
      // hide the results of the rows after it.
      ADD_FAILURE() << "accepted";
    } catch (const EKelvodConfigError& e) {
      EXPECT_EQ(e.File(), file);
      EXPECT_EQ(e.Line(), c.line);
      EXPECT_EQ(e.Section(), c.section);
      EXPECT_EQ(e.Key(), c.key);
      EXPECT_NE(e.Detail().find(c.detail), std::string::npos) << e.Detail();
      // All of it in the one line the program prints.
      const std::string where = file + ":" + std::to_string(c.line) + ": [" + c.section + "] ";
      // A search from the end limited to position 0 finds the text only at the very start, so this
      // checks a prefix. For the first case the message must begin with the path and ":3: [lab] ".
      EXPECT_EQ(e.Message().rfind(where, 0), 0u) << e.Message();
      EXPECT_NE(e.Message().find(c.detail), std::string::npos);
    }
  }
}

TEST(KelvodConfig, AFileInUtf16IsNumberedByItsLines) {
  TempDir dir;
  const std::string file = dir.Path("wide.ini");
  // FF FE is the byte order mark of little-endian UTF-16.
  std::string bytes = "\xFF\xFE";
  // Each ASCII character becomes two bytes, itself and a zero, so "[" is 5B 00. The braces make a
  // string of exactly two characters; a C string would end at the zero and lose it.
  for (const char c : std::string("[lab]\r\nServer=h\r\nPort=x\r\n")) bytes += std::string{c, '\0'};
  WriteFile(file, bytes);
  try {
    LoadKelvodConfig(file, {});
    ADD_FAILURE() << "accepted";
  } catch (const EKelvodConfigError& e) {
    EXPECT_EQ(e.Line(), 3);
    EXPECT_EQ(e.Key(), "Port");
  }
}

TEST(KelvodConfig, Ipv6AddressesOfSensorsAndTheListener) {
  // An IPv6 address takes a port only in brackets; a bare one is a host without a port.
  const struct {
    const char* option;
    const char* server;
    // 5200 stands in the rows whose option has no port of its own.
    int port;
  } sensors[] = {
      {"lab=[::1]:5201", "::1", 5201},
      {"lab=[::1]", "::1", 5200},
      {"lab=::1", "::1", 5200},
      {"lab=[fe80::1%lo]:7", "fe80::1%lo", 7},
      {"lab=10.0.0.7:5202", "10.0.0.7", 5202},
  };
  for (const auto& c : sensors) {
    SCOPED_TRACE(c.option);
    const TKelvodSensorConfig s = ParseSensorOption(c.option);
    // The brackets only mark off the port and are not part of the host, while a zone such as "%lo"
    // stays with the address.
    EXPECT_EQ(s.Server, c.server);
    EXPECT_EQ(s.PortNum, c.port);
  }
  // In turn: a bracket left open, a port after the bracket without its colon, and a port that is
  // neither a number nor a service name.
  for (const char* bad : {"lab=[::1", "lab=[::1]5200", "lab=[::1]:x"})
    EXPECT_THROW(ParseSensorOption(bad), EKelvodConfigError) << bad;

  // The empty address passes as valid too, so a caller that needs a real address must test for it
  // separately.
  for (const char* good : {"[::1]:9520", "[::]:80", "127.0.0.1:9520", ""})
    EXPECT_TRUE(ValidListenAddress(good)) << good;
  // Unlike a sensor, a listener must state its port, and port 0 is refused. Brackets are for IPv6
  // addresses alone, neither for IPv4 nor for names.
  for (const char* bad : {"::1:9520", "[::1]", "[127.0.0.1]:80", "[::1]:0", "[lab]:80"})
    EXPECT_FALSE(ValidListenAddress(bad)) << bad;

  TempDir dir;
  const std::string file = dir.Path("v6.ini");
  WriteFile(file, "[Kelvod]\nListen=[::1]:9521\n[MQTT]\nBroker=[::1]:1884\n[lab]\nServer=[::1]\n"
                  "Port=5203\n");
  const TKelvodConfig config = LoadKelvodConfig(file, {});
  // Listen is kept as written, brackets included, whereas Broker and Server are stored without
  // them.
  EXPECT_EQ(config.Http.Listen, "[::1]:9521");
  EXPECT_EQ(config.Mqtt.Broker, "::1");
  EXPECT_EQ(config.Mqtt.Port, 1884);
  ASSERT_EQ(config.Sensors.size(), 1u);
  EXPECT_EQ(config.Sensors[0].Server, "::1");
  EXPECT_EQ(config.Sensors[0].PortNum, 5203);
}

TEST(KelvodConfig, CommandLineSensorsAndOptions) {
  const TKelvodSensorConfig s = ParseSensorOption("lab=localhost:5300");
  EXPECT_EQ(s.Name, "lab");
  EXPECT_EQ(s.Server, "localhost");
  EXPECT_EQ(s.PortNum, 5300);

  struct {
    std::vector<std::string> args;
    const char* message;  // a part of it
  } bad[] = {
      {{"--sensor", "lab"}, "--sensor lab: expected NAME=HOST:PORT"},
      {{"--sensor", "lab=h:0"}, "Port: '0' is not a port"},
      {{"--sensor", "lab=:5200"}, "Server: '' is not a host"},
      {{"--sensor", "a=h", "--sensor", "A=i"}, "duplicate sensor 'A'"},
  };
  for (const auto& c : bad) {
    try {
      const TKelvodOptions o = ParseKelvodOptions(c.args);
      // Parsing and loading share one try block, as an error from either is accepted. With
      // --sensor alone the file name is empty, so the user's own ini file cannot affect these
      // cases.
      LoadKelvodConfig(KelvodConfigFile(o), o.Sensors);
      ADD_FAILURE() << c.message;
    } catch (const EKelvodConfigError& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
  struct {
    std::vector<std::string> args;
    const char* message;
  } usage[] = {
      {{"--bogus"}, "--bogus: unknown option"},
      {{"--config"}, "--config: needs a value"},
      {{"-w", "30"}, "thresholds go with --check"},
      {{"--check", "lab", "-w", "warm"}, "-w: 'warm' is not a number of degrees"},
      {{"--check", "lab", "--once"}, "--check: goes with neither"},
      {{"--listen", "9520"}, "--listen: '9520' is not ADDR:PORT"},
  };
  for (const auto& c : usage) {
    try {
      // Mistakes in the options themselves must be found by the parser alone, before a file is
      // looked for.
      ParseKelvodOptions(c.args);
      ADD_FAILURE() << c.message;
    } catch (const EKelvodConfigError& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
  // "-2" begins like an option but has to be taken as the value of --low-crit. Thresholds use
  // hundredths of a degree like the ini file, so 35.5 becomes 3550.
  const TKelvodOptions o = ParseKelvodOptions(
      {"--check", "lab", "-w", "30", "-c", "35.5", "--low-warn", "5", "--low-crit", "-2"});
  EXPECT_EQ(o.Limits.Warn, 3000);
  EXPECT_EQ(o.Limits.Crit, 3550);
  EXPECT_EQ(o.Limits.LowWarn, 500);
  EXPECT_EQ(o.Limits.LowCrit, -200);
  // --sensor alone reads no ini file; --config always does.
  EXPECT_EQ(KelvodConfigFile(ParseKelvodOptions({"--sensor", "a=h"})), "");
  EXPECT_EQ(KelvodConfigFile(ParseKelvodOptions({"--config", "x.ini", "--sensor", "a=h"})), "x.ini");
}

TEST(KelvodConfig, NoSensorsAndNoFileAreErrors) {
  TempDir dir;
  const std::string empty = dir.Path("empty.ini");
  // A well-formed file whose only section is the service's own: [Kelvod] does not count as a
  // sensor.
  WriteFile(empty, "[Kelvod]\nRetention=3\n");
  try {
    LoadKelvodConfig(empty, {});
    ADD_FAILURE();
  } catch (const EKelvodConfigError& e) {
    EXPECT_NE(e.Message().find("no sensors to poll"), std::string::npos) << e.Message();
  }
  try {
    LoadKelvodConfig(dir.Path("missing.ini"), {});
    ADD_FAILURE();
  } catch (const EKelvodConfigError& e) {
    // The whole message is compared: a file that cannot be opened has no line or section to name,
    // so only the path and the system's error text appear.
    EXPECT_EQ(e.Message(), dir.Path("missing.ini") + ": No such file or directory");
  }
}

}  // namespace
}  // namespace nuv
