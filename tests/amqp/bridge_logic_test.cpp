// The bridge's pieces that need no broker: settings file handling, the JSON bodies, the
// routing-key and value conversions of the write route, raise times, and the numbering and
// cloning of new services.
#include <gmock/gmock.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "amqp/config.h"
#include "amqp/json_body.h"
#include "amqp/readings_json.h"
#include "amqp/pulling.h"
#include "amqp/routes.h"
#include "amqp/service_provisioning.h"
#include "amqp/watchers.h"
#include "common/payload/codec.h"
#include "common/sys/file_watcher.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"

namespace varnu::amqp {
namespace {

namespace fs = std::filesystem;
using payload::Value;
using ::testing::HasSubstr;

using testing::ReadFile;

// Decodes the file as it stands on disk, without the defaults and migration that ReadConfig
// applies, so a test sees which keys were really written.
Value ReadYaml(const std::string& path) { return payload::DecodeValue(ReadFile(path)).value(); }

// Compares keys exactly, case included, and gives a pointer into the map it was handed, so that
// map must outlive the result. An absent key gives nullptr; the tests dereference the result
// unchecked, so they look up only keys that must be there.
const Value* Find(const Value& map, const std::string& key) {
  for (const auto& [k, v] : map.as_map())
    if (k == key) return &v;
  return nullptr;
}

// Everything after the type letter is the identifier, dots included: "ns.2.s.A.B.C" gives
// "ns=2;s=A.B.C". A key that stops at the type letter has six segments and is malformed; with a
// trailing dot it has a seventh, empty one and gets the error about the identifier instead.
TEST(RoutingKeys, WriteKeysNameTheNode) {
  const struct {
    const char* key;
    const char* node;  // or the start of the error
  } cases[] = {
      {"g1.opcua_3.write.ns.2.i.1001", "ns=2;i=1001"},
      {"g1.opcua_3.write.ns.2.s.A.B.C", "ns=2;s=A.B.C"},
      {"g1.opcua_3.write.ns.2.s.Line1.Speed", "ns=2;s=Line1.Speed"},
      {"g1.opcua_3.write.ns.2.i", "malformed write routing key: g1.opcua_3.write.ns.2.i"},
      {"g1.opcua_3.write.ns.2.s.", "write routing key without identifier: g1.opcua_3.write.ns.2.s."},
      {"", "malformed write routing key: "},
  };
  for (const auto& c : cases) {
    auto node = NodeIdFromRoutingKey(c.key);
    // One column serves both outcomes: the node id on success, otherwise the status message,
    // compared whole.
    EXPECT_EQ(node.ok() ? *node : node.status().message(), c.node) << c.key;
  }
}

// The switch to exponents lies between 100000 and 1000000 at the top and between 0.0001 and
// 0.00001 at the bottom. Exponents have at least two digits here (1e-05), unlike in the JSON
// bodies, where 1e-7 keeps one. Digits are as many as it takes to read the same double back, hence
// 0.30000000000000004 for 0.1 + 0.2.
TEST(WriteValues, NumbersUseTheShortestFormWithExponentsOutsideTheUsualRange) {
  const struct {
    Value value;
    // Without a value when there is no text to write: null, lists and maps, even empty ones. A
    // string passes through unchanged, so "12.50" keeps its trailing zero.
    std::optional<std::string> text;
  } cases[] = {
      {Value::Bool(true), "true"},
      {Value::Bool(false), "false"},
      {Value::String("12.50"), "12.50"},
      {Value::Float(42), "42"},
      {Value::Float(2.5), "2.5"},
      {Value::Float(100000), "100000"},
      {Value::Float(1000000), "1e+06"},
      {Value::Float(0.0001), "0.0001"},
      {Value::Float(0.00001), "1e-05"},
      {Value::Float(-1234567), "-1.234567e+06"},
      {Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {Value::Float(1e100), "1e+100"},
      {Value::Int(7), "7"},
      {Value(), std::nullopt},
      {Value::List({Value::Int(1)}), std::nullopt},
      {Value::Map(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteValueText(c.value), c.text) << payload::DebugString(c.value);
}

TEST(RaiseTimes, OnlyMillisecondUtcTimesParse) {
  // Milliseconds since 1970 in UTC: midnight of that day is second 1709251200, 08:15:30 adds
  // 29730, and the fraction adds 250 ms.
  EXPECT_EQ(ParseRaiseTime("2024-03-01T08:15:30.250Z").value(), 1709280930250);
  EXPECT_EQ(ParseRaiseTime("1970-01-01T00:00:00.000Z").value(), 0);
  // The leap day's last millisecond, one before midnight of 1 March. The same day in 2023 is among
  // the refused times below, so the date is checked against the calendar.
  EXPECT_EQ(ParseRaiseTime("2024-02-29T23:59:59.999Z").value(), 1709251199999);
  // Each entry breaks one part of the form: a fraction of none, two or four digits, an offset
  // instead of Z, a day that does not exist, hour 24, a blank for the T, nothing at all, a month
  // of one digit.
  for (const char* bad : {"2024-03-01T08:15:30Z", "2024-03-01T08:15:30.25Z", "2024-03-01T08:15:30.2500Z",
                          "2024-03-01T08:15:30.250+01:00", "2023-02-29T00:00:00.000Z", "2024-03-01T24:00:00.000Z",
                          "2024-03-01 08:15:30.250Z", "", "2024-3-01T08:15:30.250Z"}) {
    auto t = ParseRaiseTime(bad);
    EXPECT_FALSE(t.ok()) << bad;
    // EXPECT_FALSE lets the loop go on after a failure, so the message is looked at only when
    // there is an error.
    if (!t.ok()) {
      EXPECT_THAT(t.status().message(), HasSubstr("parsing time"));
    }
  }
}

TEST(JsonBodies, ReadingsKeepTheirTypesInFixedKeyOrder) {
  // Each record is value, id, timestamp, in the order the body writes them. The last one has an
  // empty id and a negative time: the encoder writes what it is given, and leaving out incomplete
  // records is not its work.
  std::vector<AmqpFormat> records = {
      {Value::Int(-42), "dp-1", 1700000000123},
      {Value::Float(20.0), "dp-2", 1},
      {Value::Float(1e21), "dp-3", 2},
      {Value::Float(1e-7), "dp-4", 3},
      {Value::Float(0.5), "dp-5", 4},
      {Value::String("a\"b\\c\n<&>\x01 ü"), "dp-6", 5},
      {Value::Bool(true), "dp-7", 6},
      {Value(), "dp-8", 7},
      {Value::List({Value::Int(1), Value::Float(2.5), Value::String("x")}), "dp-9", 8},
      {Value::Uint(18446744073709551615u), "dp-10", 9},
      {Value::String("42"), "", -1},
  };
  EXPECT_EQ(EncodeReadings(records),
            "[{\"value\":-42,\"id\":\"dp-1\",\"timestamp\":1700000000123},"
            "{\"value\":20,\"id\":\"dp-2\",\"timestamp\":1},"
            "{\"value\":1e+21,\"id\":\"dp-3\",\"timestamp\":2},"
            "{\"value\":1e-7,\"id\":\"dp-4\",\"timestamp\":3},"
            "{\"value\":0.5,\"id\":\"dp-5\",\"timestamp\":4},"
            "{\"value\":\"a\\\"b\\\\c\\n\\u003c\\u0026\\u003e\\u0001 ü\",\"id\":\"dp-6\",\"timestamp\":5},"
            "{\"value\":true,\"id\":\"dp-7\",\"timestamp\":6},"
            "{\"value\":null,\"id\":\"dp-8\",\"timestamp\":7},"
            "{\"value\":[1,2.5,\"x\"],\"id\":\"dp-9\",\"timestamp\":8},"
            "{\"value\":18446744073709551615,\"id\":\"dp-10\",\"timestamp\":9},"
            "{\"value\":\"42\",\"id\":\"\",\"timestamp\":-1}]");
  // No records still make a valid JSON document, an empty array.
  EXPECT_EQ(EncodeReadings({}), "[]");
}

// A pulled batch turned into its body straight from the text gives the body the full path
// publishes; a batch with a reading the full path drops (and logs) is left to it.
TEST(JsonBodies, ABodyWrittenFromThePulledTextIsTheFullPathsBody) {
  // The defaults make a complete reading, so each case below varies only what it is about. Node id
  // and path never reach the body; the text reader has to pass over them, quotes included.
  const auto reading = [](Value v, std::string id = "64f1c2a9e4b0000000000001", int64_t ts = 1700000000123) {
    payload::Data d;
    d.NodeId = "ns=3;s=\"DB\".\"T\"";
    d.Value = std::move(v);
    d.MongoId = std::move(id);
    d.Timestamp = ts;
    d.Path = "Hall/Line";
    return d;
  };
  // The reference to compare with: decode the whole batch, keep three fields of each reading,
  // encode. It drops nothing itself, so it suits only batches in which every reading is
  // publishable.
  const auto full_body = [](const std::string& pulled) {
    const auto decoded = payload::DecodeBatch<payload::Data>(pulled);
    std::vector<AmqpFormat> records;
    for (const payload::Data& d : decoded.value()) records.push_back({d.Value, d.MongoId, d.Timestamp});
    return EncodeReadings(records);
  };
  // Each inner vector is one pulled batch. Null and an empty list are accepted inside a list, and
  // an id needs the same escaping as a string value.
  const std::vector<std::vector<payload::Data>> published = {
      {reading(Value::Int(-42)), reading(Value::Float(20.0)), reading(Value::Float(1e21)), reading(Value::Float(1e-7)),
       reading(Value::Float(-0.0)), reading(Value::Uint(18446744073709551615u)), reading(Value::Bool(false))},
      {reading(Value::String("a\"b\\c <&> ü")), reading(Value::String("")), reading(Value::String("plain"), "id<&>")},
      {reading(Value::List({Value::Int(1), Value::Float(2.5), Value::String("x<"), Value(), Value::List({})})),
       reading(Value::List({})), reading(Value::Map({}))},
  };
  for (const auto& batch : published) {
    const std::string pulled = payload::Encode(batch, payload::WithCategory::kYes);
    const auto body = ReadingsJson(pulled);
    // Asserted rather than expected, because the lines below dereference the body.
    ASSERT_TRUE(body.has_value()) << pulled;
    EXPECT_EQ(body->json, full_body(pulled));
    EXPECT_EQ(body->count, batch.size());
    // Besides the text, the result carries the number of readings and the first of them, which
    // must match the batch although it was never decoded into records.
    EXPECT_EQ(body->first.Id, batch[0].MongoId);
    EXPECT_EQ(body->first.Value, batch[0].Value);
    EXPECT_EQ(body->first.Timestamp, batch[0].Timestamp);
  }
  // A null value, an empty id, a zero time, a NaN, an infinity inside a list, a list holding a
  // non-empty list, and a string with a tab. Refusing costs no data: it only means that the batch
  // takes the full path.
  const std::vector<payload::Data> left_to_the_full_path = {
      reading(Value()), reading(Value::Int(1), ""), reading(Value::Int(1), "dp", 0),
      reading(Value::Float(std::nan(""))), reading(Value::List({Value::Float(INFINITY)})),
      reading(Value::List({Value::List({Value::Int(1)})})), reading(Value::String("tab\there"))};
  for (const payload::Data& odd : left_to_the_full_path) {
    // The odd reading comes second, after a good one, so the refusal has to cover the whole batch
    // even when its beginning could already be written.
    const std::string pulled = payload::Encode(std::vector{reading(Value::Int(1)), odd}, payload::WithCategory::kYes);
    EXPECT_FALSE(ReadingsJson(pulled).has_value()) << pulled;
  }
}

TEST(JsonBodies, AlarmsWriteMissingListsAsNullAndEmptyOnesAsEmpty) {
  AmqpAlarmFormat a{"gw-1", "press-7", 12, "Overheat", 1709280930250, std::vector<std::string>{"too hot", "really"},
                    std::vector<std::string>{}};
  // Both lists are absent here and come out as null, whereas the empty StateText of the first
  // alarm comes out as []. A receiver can therefore tell "not given" from "given, but empty".
  AmqpAlarmFormat b{"gw-1", "", -3, "", 1, std::nullopt, std::nullopt};
  EXPECT_EQ(EncodeAlarms(std::vector{a, b}),
            "[{\"GatewayUID\":\"gw-1\",\"Machinery\":\"press-7\",\"AlarmClassID\":12,\"AlarmClassName\":\"Overheat\","
            "\"RaiseTime\":1709280930250,\"EventText\":[\"too hot\",\"really\"],\"StateText\":[]},"
            "{\"GatewayUID\":\"gw-1\",\"Machinery\":\"\",\"AlarmClassID\":-3,\"AlarmClassName\":\"\","
            "\"RaiseTime\":1,\"EventText\":null,\"StateText\":null}]");
}

TEST(JsonBodies, NotANumberAndInfinitiesAreNotWritable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(JsonWritable(Value::Float(1.5)));
  // The text "NaN" is an ordinary quoted string; only the floating-point value has no JSON form.
  EXPECT_TRUE(JsonWritable(Value::String("NaN")));
  // The check has to descend into lists and maps: the last case hides an infinity in a list inside
  // a map. One such number left in would make the body of the whole batch invalid JSON.
  for (const Value& v : {Value::Float(nan), Value::Float(inf), Value::Float(-inf),
                         Value::List({Value::Int(1), Value::Float(nan)}),
                         Value::Map({{"a", Value::List({Value::Float(inf)})}})})
    EXPECT_FALSE(JsonWritable(v)) << payload::DebugString(v);
}

// A creation counts only if the file is not yet in `present`; a removal or rename counts for any
// service file name; writes and permission changes alone never do. The name must be exactly
// opcuaConfig_, digits and .yaml, so temporary files and backups are ignored.
TEST(ServiceFolderEvents, OnlyANewServiceFileOrOneGoneCounts) {
  // opcuaConfig_3.yaml has routes; a save renames a temporary file over it.
  const std::set<std::string> present = {"opcuaConfig_3.yaml"};
  const struct {
    const char* name;
    // A set of bits, as one event can report several operations: a write together with a creation
    // still counts as a creation.
    uint32_t ops;
    bool restart;
  } cases[] = {
      {"/etc/varnu-gateway/opcuaConfig_7.yaml", sys::kCreate, true},
      {"opcuaConfig_7.yaml", sys::kWrite | sys::kCreate, true},
      {"opcuaConfig_3.yaml", sys::kCreate, false},
      {"/etc/varnu-gateway/opcuaConfig_3.yaml", sys::kCreate | sys::kWrite, false},
      {"opcuaConfig_3.yaml", sys::kRemove, true},
      {"opcuaConfig_3.yaml", sys::kRename, true},
      {"opcuaConfig_7.yaml", sys::kRemove, true},
      {"opcuaConfig_3.yaml", sys::kWrite, false},
      {"opcuaConfig_3.yaml", sys::kChmod, false},
      {"opcuaConfig_3.yaml.tmp", sys::kCreate, false},
      {"opcuaConfig_3.yaml.tmp", sys::kRename, false},
      {"opcuaConfig_7.yaml.tmp", sys::kCreate | sys::kWrite, false},
      {"opcuaConfig_7.yaml.bak", sys::kCreate, false},
      {"notes.yaml", sys::kCreate, false},
      {"opcuaConfig_.yaml", sys::kCreate, false},
      {"opcuaConfig_x.yaml", sys::kCreate, false},
      {"xopcuaConfig_7.yaml", sys::kCreate, false},
      {".opcuaConfig_7.yaml", sys::kCreate, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsServiceConfigEvent(c.name, c.ops, present), c.restart) << c.name << " " << c.ops;
}

// Settings files, in a temporary root. Fatal paths end the process: death tests.
class AmqpSettings : public ::testing::Test {
 protected:
  // Makes the folder but no settings file, so a test that writes none starts from the state in
  // which CreateConfig has to create it.
  void SetUp() override { fs::create_directories(root_ / "etc/varnu-gateway"); }
  // The environment belongs to the whole process; a value left set would end up in the file that a
  // later test has created.
  void TearDown() override {
    ::unsetenv("GATEWAYUID");
    ::unsetenv("URL.AMQP_HOST");
  }
  std::string path() { return root_ / "etc/varnu-gateway/amqpConfig.yaml"; }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the bridge's code reads it. Earlier content is replaced.
  void Write(const std::string& text) { std::ofstream(path()) << text; }
  testing::TempRoot root_;
};

TEST_F(AmqpSettings, ANewFileTakesTheEnvironmentOnceAndHoldsEveryKey) {
  ::setenv("GATEWAYUID", "gw-from-env", 1);
  ::setenv("URL.AMQP_HOST", "broker.example.net", 1);
  const AMQPConfig c = CreateConfig();
  EXPECT_EQ(c.GatewayUID, "gw-from-env");
  EXPECT_EQ(c.URL.AMQP_HOST, "broker.example.net");
  EXPECT_EQ(c.URL.AMQP_PROTOCOL, "amqps");
  EXPECT_EQ(c.URL.AMQP_PORT, "5671");
  EXPECT_EQ(c.URL.AMQP_VHOST, "/");
  EXPECT_EQ(c.Queuewidth, "500");
  EXPECT_EQ(c.PullRate, "*/5 * * * * *");
  EXPECT_EQ(c.OpcuaConfigPath, "/etc/varnu-gateway/");
  EXPECT_EQ(c.GrpcUrls, std::vector<std::string>{"localhost:50100"});
  EXPECT_FALSE(c.DebugMode);
  // Read back raw, since the returned settings would show defaults even if they had not been
  // saved. ElementsAre also fixes the order: lower-case keys, sorted.
  const Value file = ReadYaml(path());
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.as_map()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("debugmode", "gatewayuid", "grpc_urls", "opcuaconfigpath", "pullrate",
                                           "queue", "queuewidth", "url"));
  EXPECT_EQ(Find(file, "url")->as_map().size(), 6u);
  // Later runs do not consult the environment.
  ::setenv("GATEWAYUID", "other", 1);
  EXPECT_EQ(CreateConfig().GatewayUID, "gw-from-env");
}

TEST_F(AmqpSettings, MissingKeysAreCompletedAndLegacyKeysMigrated) {
  // Three things at once: a key in mixed case is still recognised, the legacy url_grpc list moves
  // to grpc_urls, and the url mapping, which gives only the host, gets its default port.
  Write("GatewayUID: gw-7\nurl_grpc:\n  - 10.0.0.1:50100\n  - 10.0.0.2:50100\nurl:\n  amqp_host: b1\n");
  const AMQPConfig c = ReadConfig();
  EXPECT_EQ(c.GatewayUID, "gw-7");
  EXPECT_EQ(c.URL.AMQP_HOST, "b1");
  EXPECT_EQ(c.URL.AMQP_PORT, "5671");
  EXPECT_EQ(c.GrpcUrls, (std::vector<std::string>{"10.0.0.1:50100", "10.0.0.2:50100"}));
  // The migration must reach the file too, not only the settings in memory.
  const std::string text = ReadFile(path());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("url_grpc")));
  EXPECT_THAT(text, HasSubstr("gw-7"));

  // Both present: the new key keeps its value, the legacy one goes.
  Write("gatewayuid: g\nurls_grpc: [a:1]\ngrpc_urls: [b:2]\n");
  EXPECT_EQ(ReadConfig().GrpcUrls, std::vector<std::string>{"b:2"});
  EXPECT_THAT(ReadFile(path()), ::testing::Not(HasSubstr("urls_grpc")));
}

// The settings hold the broker's password and service files the portal key and the OPC UA
// password: what the bridge rewrites or clones is never readable by others, and a file an
// operator made stricter stays so.
TEST_F(AmqpSettings, MigratedSettingsAndClonedServicesAreNeverWiderThan0640) {
  const auto mode = [](const std::string& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
  const std::string service_dir = root_ / "etc/varnu-gateway";
  // The expected mode is the old one with every bit outside 0640 removed: 0644 and 0666 become
  // 0640, while 0600 and 0640 stay as they are.
  for (const int before : {0644, 0666, 0600, 0640}) {
    Write("gatewayuid: g\nurl_grpc: [a:1]\n");
    fs::permissions(path(), static_cast<fs::perms>(before));
    (void)ReadConfig();
    // The legacy key is there to force a rewrite. Were it still in the file, nothing would have
    // been rewritten and the mode check below would prove nothing.
    ASSERT_THAT(ReadFile(path()), ::testing::Not(HasSubstr("url_grpc")));
    EXPECT_EQ(mode(path()), before & 0640) << std::oct << before;

    // Each round starts with service 1 alone, so the clone can take its mode only from that
    // template.
    for (const auto& entry : fs::directory_iterator(service_dir))
      if (entry.path().filename().string().rfind("opcuaConfig_", 0) == 0) fs::remove(entry.path());
    std::ofstream(ServiceConfigPath(service_dir, "1")) << "service_id: \"1\"\nurl: opc.tcp://plc:4840\n";
    fs::permissions(ServiceConfigPath(service_dir, "1"), static_cast<fs::perms>(before));
    auto id = CreateOpcuaService();
    ASSERT_TRUE(id.ok()) << id.status().message();
    EXPECT_EQ(mode(ServiceConfigPath(service_dir, *id)), before & 0640) << std::oct << before;
    (void)SelfProvisionedFiles().Take("opcuaConfig_" + *id + ".yaml");
  }
}

// Upper-case URL_GRPC is fatal although lower-case url_grpc is migrated. The unclosed list already
// fails in the migration's parsing; the mapping given for grpc_urls is valid YAML and fails only
// when the settings are filled from it.
TEST_F(AmqpSettings, FilesTheBridgeCannotRunWithEndIt) {
  const struct {
    const char* content;  // nothing: the folder is missing
    const char* message;
  } cases[] = {
      {"URL_GRPC: [a:1]\n", "Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead."},
      {"gatewayuid: [unclosed\n", "Error parsing config for migration"},
      {"grpc_urls: {a: 1}\n", "Error unmarshaling config"},
      {nullptr, "Error creating config: "},
  };
  for (const auto& c : cases) {
    // The case without content removes the folder that the others write to, so it has to stay
    // last.
    if (c.content) Write(c.content);
    else fs::remove_all(root_ / "etc/varnu-gateway");
    // CreateConfig runs in a child process, which must exit with status 1 and have the message on
    // its standard error; the test itself lives on.
    EXPECT_EXIT(CreateConfig(), ::testing::ExitedWithCode(1), HasSubstr(c.message)) << c.message;
  }
}

// New services in a temporary configuration folder.
class NewServices : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void Service(const std::string& id, const std::string& content = "service_id: x\n") {
    std::ofstream(dir_ + "/opcuaConfig_" + id + ".yaml") << content;
  }
  testing::TempRoot root_;
  // Initialised from root_, so it must stay declared after it.
  std::string dir_ = root_ / "etc/varnu-gateway";
};

// The new number is the largest plus one, compared as numbers: {2, 10} gives 11, and the gap in
// {1, 2, 5} is not filled. "007" counts as 7 and the template's path is built from that number, so
// opcuaConfig_7.yaml is looked for and the reading error is returned.
TEST_F(NewServices, TheNextNumberIsClonedFromTheSmallest) {
  const struct {
    std::vector<std::string> existing;
    std::string created;  // or the start of the error
    std::string template_id;
  } cases[] = {
      {{"1", "2", "5"}, "6", "1"},
      {{"2", "10"}, "11", "2"},
      {{"007"}, "reading template " + dir_ + "/opcuaConfig_7.yaml", ""},
      {{}, "1", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& id : c.existing) Service(id, "service_id: \"" + id + "\"\nurl: opc.tcp://plc:4840\n");
    // A backup must not count as a service: if it did, the case without services would give 4
    // instead of 1.
    std::ofstream(dir_ + "/opcuaConfig_3.yaml.bak") << "x";
    auto id = CreateOpcuaService();
    // An error is cut to the length of the expected text, so whatever follows the path is not
    // compared.
    EXPECT_EQ(id.ok() ? *id : id.status().message().substr(0, c.created.size()), c.created);
    if (!id.ok() || c.template_id.empty()) {
      // Without any service the call still returns "1" but writes no file, as there is nothing to
      // clone. The && keeps the id from being read after an error.
      EXPECT_FALSE(id.ok() && fs::exists(ServiceConfigPath(dir_, *id)));
      continue;
    }
    const Value clone = ReadYaml(ServiceConfigPath(dir_, *id));
    EXPECT_EQ(Find(clone, "url")->as_string(), "opc.tcp://plc:4840");
    // The creation is noted under its file name so that the bridge can tell its own new file from
    // someone else's. Taking the note removes it: the second Take finds nothing, and a later event
    // for the same name counts as foreign.
    EXPECT_TRUE(SelfProvisionedFiles().Take("opcuaConfig_" + *id + ".yaml"));
    EXPECT_FALSE(SelfProvisionedFiles().Take("opcuaConfig_" + *id + ".yaml"));
  }
}

TEST_F(NewServices, TheLimitIsTwentyServices) {
  // Nineteen files leave room for exactly one more, so the next two calls meet the limit from both
  // sides: the twentieth is created, the twenty-first refused.
  for (int i = 1; i <= 19; ++i) Service(std::to_string(i));
  EXPECT_EQ(CreateOpcuaService().value(), "20");
  auto refused = CreateOpcuaService();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "refusing to create more than 20 OPC UA services");
  // The refusal must leave no file behind.
  EXPECT_FALSE(fs::exists(ServiceConfigPath(dir_, "21")));
}

TEST_F(NewServices, ACloneKeepsTheConnectionAndDropsNodesRootAndBrowsing) {
  Service("4",
          "# the plant's press line\nservice_id: \"4\"\ndescription: Press line\n"
          "opcuaoption:\n  url_opcua: opc.tcp://10.1.1.4:4840\n  username: op\n  password: pw\n"
          "  rootnode: ns=2;s=Line\n  browseenabled: true\n  nodes:\n    ns=2;s=Line.Speed: dp-1\n"
          "grpc_urls: [localhost:50100]\n");
  auto content = CloneServiceConfig(ServiceConfigPath(dir_, "4"), "9");
  ASSERT_TRUE(content.ok()) << content.status().message();
  // The template is decoded and written out anew, so its comments do not survive.
  EXPECT_THAT(*content, ::testing::Not(HasSubstr("#")));
  const Value clone = payload::DecodeValue(*content).value();
  EXPECT_EQ(Find(clone, "service_id")->as_string(), "9");
  // The description is made from the new number, not copied, so two services do not carry the same
  // one.
  EXPECT_EQ(Find(clone, "description")->as_string(), "OPC UA Service 9");
  EXPECT_EQ(*Find(clone, "grpc_urls"), Value::List({Value::String("localhost:50100")}));
  const Value& option = *Find(clone, "opcuaoption");
  EXPECT_EQ(Find(option, "url_opcua")->as_string(), "opc.tcp://10.1.1.4:4840");
  EXPECT_EQ(Find(option, "username")->as_string(), "op");
  EXPECT_EQ(Find(option, "password")->as_string(), "pw");
  // Root node, browsing and nodes are reset to empty values rather than removed, so the clone
  // still shows the keys to fill in.
  EXPECT_EQ(Find(option, "rootnode")->as_string(), "");
  EXPECT_EQ(*Find(option, "browseenabled"), Value::Bool(false));
  EXPECT_EQ(*Find(option, "nodes"), Value::Map());

  // A template without the option mapping gets one; one that is not YAML is refused.
  Service("5", "opcuaoption: 3\n");
  // The scalar 3 cannot hold keys, so it is replaced by a mapping that has the reset values.
  const Value fixed = payload::DecodeValue(CloneServiceConfig(ServiceConfigPath(dir_, "5"), "6").value()).value();
  EXPECT_EQ(Find(*Find(fixed, "opcuaoption"), "browseenabled")->as_bool(), false);
  Service("6", "a: [\n");
  auto bad = CloneServiceConfig(ServiceConfigPath(dir_, "6"), "7");
  // A broken template comes back as an error status, unlike broken settings, which end the
  // process.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), HasSubstr("decoding template"));
}

}  // namespace
}  // namespace varnu::amqp
