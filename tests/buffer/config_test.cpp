/*
 * Runs the configuration loaders against real files below a temporary root and checks both the
 * returned structs and the text left on disk. A test writes YAML into etc/varnu-gateway, sets
 * environment variables where it needs them, then loads. The fixture creates that directory before
 * a test and clears the variables afterwards, so a setting does not reach the next test. Inputs
 * that end the process run as exit tests matching status and message. The closing test resolves
 * listening addresses and needs no files.
 */
#include "buffer/config.h"
#include "common/base/listen.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/peers/temp_root.h"

namespace varnu::buffer {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string instead of raising an error, so a missing
// file appears as a text mismatch.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ConfigTest : public ::testing::Test {
 protected:
  // std::ofstream does not create parent directories: without this step the files written by the
  // tests would silently not exist.
  void SetUp() override { fs::create_directories(root_ / "etc/varnu-gateway"); }
  void TearDown() override {
    // The environment belongs to the whole process, which may run the other tests too. Unsetting a
    // variable that was not set does no harm.
    for (const char* v : {"INSTANCE_NAME", "MEMORYBUFFER", "DEBUGMODE"}) ::unsetenv(v);
  }
  std::string Etc(const std::string& name) { return root_ / ("etc/varnu-gateway/" + name); }
  // googletest builds a new fixture object for each test, so files written by one test are not
  // seen by another.
  testing::TempRoot root_;
};

TEST_F(ConfigTest, ANewFileHoldsTheNewFileColumnAndTheEnvironmentOnlyOnce) {
  ::setenv("MEMORYBUFFER", "100", 1);
  LoadedConfig a = CreateConfig("", "");
  EXPECT_EQ(a.config_path, Etc("bufferConfig.yaml"));
  // The whole text is compared, which fixes the order of the keys (by byte value, so health_host
  // precedes healthcheck) as well as the quoting: memorybuffer is written as a string although the
  // loaded field is a number.
  EXPECT_EQ(Read(a.config_path),
            "debugmode: false\ngrpc_host: \"loopback\"\ngrpc_port: 50100\nhealth_host: \"loopback\"\nhealthcheck: false\n"
            "memorybuffer: \"100\"\nmemorybuffer_enabled: true\npersistancebuffer: 67108864\nvaluethreshold: 512\n");
  EXPECT_EQ(a.config.MemoryBuffer, 100);
  EXPECT_FALSE(a.config.DebugMode);
  ::setenv("MEMORYBUFFER", "5", 1);
  LoadedConfig b = CreateConfig("", "");
  // The file exists by now and holds 100, so the changed variable, 5, has no effect.
  EXPECT_EQ(b.config.MemoryBuffer, 100);
  EXPECT_TRUE(b.config.UseMemoryBuffer());
  EXPECT_FALSE(b.config.IsCustomerBuffer());
}

// persistent_sync: off, always or a period; a file without the key runs with a second's
// period and is not rewritten for it; anything else stops the buffer with the key named.
TEST_F(ConfigTest, PersistentSyncTakesOffAlwaysOrAPeriod) {
  using Mode = SyncPolicy::Mode;
  // The bounds are tested on both sides: 3600000 ms, one hour, is accepted and 3600001 is not, nor
  // is 0. Words match in either case, blanks around the value are dropped, and a unit as in "1s"
  // is refused.
  const struct {
    const char* text;
    bool ok;
    SyncPolicy want;
  } cases[] = {
      {"off", true, {Mode::kOff, {}}},          {"Always", true, {Mode::kAlways, {}}},
      {" 250 ", true, {Mode::kPeriodic, std::chrono::milliseconds(250)}},
      {"3600000", true, {Mode::kPeriodic, std::chrono::milliseconds(3600000)}},
      {"0", false, {}},                         {"-5", false, {}},
      {"3600001", false, {}},                   {"1s", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSyncPolicy(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    // Both flags are needed: the value may be read only after a successful parse, and a case
    // expected to fail has no meaningful `want`.
    if (parsed.ok() && c.ok) EXPECT_TRUE(*parsed == c.want) << c.text;
  }
  std::ofstream(Etc("bufferConfig.yaml")) << "grpc_port: 50100\n";
  LoadedConfig plain = CreateConfig("", "");
  EXPECT_TRUE(plain.config.PersistentSync == (SyncPolicy{Mode::kPeriodic, std::chrono::milliseconds(1000)}));
  EXPECT_THAT(Read(plain.config_path), ::testing::Not(::testing::HasSubstr("persistent_sync")));
  // Appending keeps what the file holds, so the same file now differs by this one key.
  std::ofstream(Etc("bufferConfig.yaml"), std::ios::app) << "persistent_sync: 200\n";
  EXPECT_TRUE(CreateConfig("", "").config.PersistentSync == (SyncPolicy{Mode::kPeriodic, std::chrono::milliseconds(200)}));
  // Truncating removes the 200 from before; otherwise the key would stand in the file twice.
  std::ofstream(Etc("bufferConfig.yaml"), std::ios::trunc) << "grpc_port: 50100\npersistent_sync: sometimes\n";
  // ReadConfig hands the error back as a status, so the refusal can be checked without an exit
  // test.
  auto refused = ReadConfig(Etc("bufferConfig.yaml"), "");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), ::testing::HasSubstr("persistent_sync: expected off, always or a period"));
}

// Keys missing from an existing file get other values than a new file does: debugmode true instead
// of false, and a value threshold of 128 instead of 512.
TEST_F(ConfigTest, AnOldFileIsCompletedWithTheMissingKeyColumn) {
  std::ofstream(Etc("bufferConfig.yaml")) << "MemoryBuffer: 500\ncategory_patterns:\n  Energy: [\"*kWh*\"]\n";
  LoadedConfig c = CreateConfig("", "");
  // The file spells the key MemoryBuffer while the loader writes memorybuffer: keys are matched
  // without regard to case.
  EXPECT_EQ(c.config.MemoryBuffer, 500);
  EXPECT_TRUE(c.config.DebugMode);
  EXPECT_EQ(c.config.ValueThreshold, 128);
  EXPECT_EQ(c.config.GrpcPort, 50100);
  // The category name arrives in lower case but its pattern keeps its capitals. The assertion
  // stops the test here because at() would throw on a missing key.
  ASSERT_EQ(c.config.CategoryPatterns.count("energy"), 1u);
  EXPECT_EQ(c.config.CategoryPatterns.at("energy"), std::vector<std::string>{"*kWh*"});
  EXPECT_TRUE(c.config.IsCustomerBuffer());
  // The completed values are also written back to the file.
  EXPECT_THAT(Read(c.config_path), ::testing::HasSubstr("debugmode: true\n"));
}

TEST_F(ConfigTest, InstancesHaveTheirOwnFileAndNamespace) {
  ::setenv("INSTANCE_NAME", "line2", 1);
  const std::string instance = InitInstanceFromEnv();
  LoadedConfig c = CreateConfig("", instance);
  EXPECT_EQ(c.config_path, Etc("bufferConfig-line2.yaml"));
  EXPECT_EQ(c.config.Namespace, "line2");
  // The name "default" gives the same path as no instance at all, without a suffix.
  EXPECT_EQ(ConfigPath("", "default"), Etc("bufferConfig.yaml"));
  // An explicit path is taken as it is, whatever the instance.
  EXPECT_EQ(ConfigPath("/x/my.yaml", "line2"), "/x/my.yaml");
  std::ofstream(Etc("bufferConfig-line3.yaml")) << "namespace: mine\n";
  // A namespace set in the file wins over the one derived from the instance name.
  EXPECT_EQ(CreateConfig("", "line3").config.Namespace, "mine");
  ::setenv("INSTANCE_NAME", "../escape", 1);
  // The exit happens in a child process, so the test itself goes on.
  EXPECT_EXIT(InitInstanceFromEnv(), ::testing::ExitedWithCode(1), "must not name a path");
}

// Three different failures: an unsupported file type, well-formed YAML with a list where a number
// belongs, and YAML that does not parse. The last two have different messages.
TEST_F(ConfigTest, FilesThatCannotBeUsedAreFatal) {
  const std::string custom = root_ / "custom.json";
  std::ofstream(custom) << "{}";
  EXPECT_EXIT(CreateConfig(custom, ""), ::testing::ExitedWithCode(1), "Error reading config file: Unsupported Config Type");
  std::ofstream(Etc("bufferConfig.yaml")) << "memorybuffer: [1, 2]\n";
  EXPECT_EXIT(CreateConfig("", ""), ::testing::ExitedWithCode(1), "Error unmarshaling config");
  std::ofstream(Etc("bufferConfig.yaml")) << "memorybuffer: [1, 2\n";
  EXPECT_EXIT(CreateConfig("", ""), ::testing::ExitedWithCode(1), "Error reading config file: While parsing config");
}

TEST_F(ConfigTest, TheOtherGatewayFilesGiveTheProbeTargets) {
  // A missing AMQP file gives an empty host and does not end the process.
  EXPECT_EQ(ReadAMQPConfig().AmqpHost, "");
  std::ofstream(Etc("amqpConfig.yaml")) << "GatewayUID: gw\nURL:\n  AMQP_HOST: broker.local\n  AMQP_PORT: 5671\n";
  const AMQPConfig amqp = ReadAMQPConfig();
  EXPECT_EQ(amqp.AmqpHost, "broker.local");
  // The port is a number in the YAML but is kept as text.
  EXPECT_EQ(amqp.AmqpPort, "5671");

  fs::create_directories(Etc("backup"));
  std::ofstream(Etc("opcuaConfig_1.yaml")) << "opcuaoption:\n  url_opcua: opc.tcp://10.0.0.5:4840\n";
  // The search goes into subdirectories, accepts a further suffix after .yaml, and reads the keys
  // in any case. notopcua.yaml below is not picked up, hence two services.
  std::ofstream(Etc("backup/opcuaConfig_1.yaml.old")) << "OpcuaOption:\n  URL_OPCUA: opc.tcp://10.0.0.9\n";
  std::ofstream(Etc("notopcua.yaml")) << "x: 1\n";
  const auto services = ReadOpcuaEcoSystem();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].UrlOpcua, "opc.tcp://10.0.0.9");  // backup/... sorts first
  EXPECT_EQ(services[1].UrlOpcua, "opc.tcp://10.0.0.5:4840");

  // One file with the old key is enough to end the whole read, although the other two are still
  // valid.
  std::ofstream(Etc("opcuaConfig_2.yaml")) << "urls_grpc: [a]\n";
  EXPECT_EXIT(ReadOpcuaEcoSystem(), ::testing::ExitedWithCode(1), "Legacy config key for gRPC URLs is no longer valid in");
}

// An empty setting means loopback, and loopback gives one address per IP family in use. "all"
// becomes the single address "::" when IPv6 is available.
TEST(ListenHost, ASettingNamesAddressesAndWhetherTheyAreLoopbackOnly) {
  const struct {
    const char* setting;
    bool ipv6;
    std::vector<std::string> hosts;
    bool loopback_only;
  } cases[] = {
      {"loopback", true, {"127.0.0.1", "::1"}, true},
      {"loopback", false, {"127.0.0.1"}, true},
      {"", true, {"127.0.0.1", "::1"}, true},
      {" LocalHost ", false, {"127.0.0.1"}, true},
      {"all", true, {"::"}, false},
      {"0.0.0.0", true, {"0.0.0.0"}, false},
      {"::", true, {"::"}, false},
      {"127.0.0.5", true, {"127.0.0.5"}, true},
      {"[::1]", true, {"::1"}, true},
      {"192.168.10.4", true, {"192.168.10.4"}, false},
      {"fe80::1", true, {"fe80::1"}, false},
  };
  for (const auto& c : cases) {
    auto got = ResolveListenHost(c.setting, c.ipv6);
    ASSERT_TRUE(got.ok()) << c.setting << ": " << got.status().message();
    EXPECT_EQ(got->hosts, c.hosts) << c.setting;
    EXPECT_EQ(got->loopback_only, c.loopback_only) << c.setting;
  }
  // In turn: a host name, an address with a port, an octet above 255 and a blank inside the word.
  for (const char* bad : {"plc.example.com", "10.0.0.1:50100", "256.1.1.1", "loop back"})
    EXPECT_THAT(ResolveListenHost(bad, true).status().message(), ::testing::HasSubstr("is no listening address")) << bad;
  // An IPv6 address needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(WithPort("::1", 50100), "[::1]:50100");
  EXPECT_EQ(WithPort("127.0.0.1", 50100), "127.0.0.1:50100");
}

}  // namespace
}  // namespace varnu::buffer
