// The connector's service file in a temporary root: creation, fill-in, migration, the
// gateway identifier, saving, the version lookup, and files it cannot run with. Paths that
// end the process are death tests.
#include "opcua/config.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/payload/codec.h"
#include "opcua/node_list.h"
#include "opcua/portal.h"
#include "opcua/version_report.h"
#include "tests/peers/http_recorder.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"

namespace varnu::opcua {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;

// Runs the connector's configuration code against real files under a temporary root, with that
// root as working directory, a shell script answering as dpkg, and instance 3 in the environment.
// Tests write a file, load it through CreateConfig, then compare three views: the record in
// memory, the file decoded again, and the captured stderr. Calls that end the process run inside
// EXPECT_EXIT, in a child whose file changes stay but whose memory is lost, so the parent loads
// again before looking at the record. The tests without this fixture check portal time limits,
// node list handling and the UUID check on plain values.
class ServiceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // The bin directory must exist before Dpkg runs below, because an ofstream creates a file but
    // not its parent directory.
    fs::create_directories(root_ / "bin");
    old_cwd_ = fs::current_path();
    fs::current_path(root_.path());
    // Kept as a string rather than as the getenv pointer, since the setenv that follows may
    // invalidate that pointer, and TearDown needs the old value.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (root_ / "bin:" + old_path_).c_str(), 1);
    ::setenv("INSTANCE_NAME", "3", 1);
    Dpkg("echo 'Version: 2.4.1-1'");
  }
  void TearDown() override {
    // root_ is destroyed only after TearDown, so the process steps out of the temporary directory
    // first.
    fs::current_path(old_cwd_);
    ::setenv("PATH", old_path_.c_str(), 1);
    // The environment belongs to the whole test process. A value left set here would win over the
    // .env file of a later test, as the instance test shows.
    for (const char* v : {"INSTANCE_NAME", "PROTOCOL", "FROM_DOTENV"}) ::unsetenv(v);
  }
  // The package manager as the version lookup sees it.
  void Dpkg(const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete, and no
    // longer open for writing, before it is run. Each call replaces the whole script, which lets a
    // test change the version halfway.
    std::ofstream(root_ / "bin/dpkg") << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute permission, and without it the lookup through PATH
    // could not run this script.
    fs::permissions(root_ / "bin/dpkg", fs::perms::owner_all);
  }
  // The 3 is the INSTANCE_NAME that SetUp exports. A test that switches to another instance can no
  // longer find its file through path().
  std::string path() { return dir_ + "/opcuaConfig_3.yaml"; }
  void Write(const std::string& text) { std::ofstream(path()) << text; }
  void Amqp(const std::string& text) { std::ofstream(dir_ + "/amqpConfig.yaml") << text; }
  payload::Value File() { return payload::DecodeValue(ReadFile(path())).value(); }
  // Loads the existing file as a start does.
  std::shared_ptr<const OpcuaConfig> Load() {
    // This returns only if the file exists: with none, CreateConfig writes one and exits with code
    // 1, which would end the test program itself. Call Write first, or let a death test create the
    // file.
    CreateConfig();
    return GlobalOPCUAConfig();
  }

  testing::TempRoot root_;
  // Built from root_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string dir_ = root_ / "etc/varnu-gateway";
  fs::path old_cwd_;
  std::string old_path_;
};

// Walks nested maps one key at a time and gives nullptr when a key is missing or a step is not a
// map. Keys come as separate pieces because node identifiers contain dots, as in {"opcuaoption",
// "nodes", "ns=2;s=line1.speed"}. The result points into v, so At(File(), ...) is good only within
// the same full expression; keep the decoded file in a local to use it longer.
const payload::Value* At(const payload::Value& v, std::initializer_list<const char*> keys) {
  const payload::Value* cur = &v;
  for (const char* k : keys) {
    if (cur->kind() != payload::Value::Kind::kMap) return nullptr;
    const payload::Value* next = nullptr;
    for (const auto& [key, value] : cur->as_map())
      if (key == k) next = &value;
    if (!next) return nullptr;
    cur = next;
  }
  return cur;
}

TEST_F(ServiceFile, TheFirstStartWritesEveryKeyAndEndsTheSecondLoadsIt) {
  Amqp("gatewayuid: gw-77\n");
  ::setenv("PROTOCOL", "  HTTP ", 1);
  // The creating start ends with code 1 on purpose, and the file it wrote in the child is what the
  // parent reads next. PROTOCOL is "  HTTP " here, so the "http" expected below shows both
  // trimming and lower-casing.
  EXPECT_EXIT(CreateConfig(), ::testing::ExitedWithCode(1), HasSubstr("[Info] Created Config"));
  const payload::Value file = File();
  EXPECT_EQ(At(file, {"service_id"})->as_string(), "3");
  EXPECT_EQ(At(file, {"opcuaoption", "readcycle"})->as_string(), "*/30 * * * * *");
  EXPECT_EQ(At(file, {"opcuaoption", "protocol"})->as_string(), "http");
  EXPECT_TRUE(At(file, {"opcuaoption", "failonnull"})->as_bool());
  EXPECT_EQ(At(file, {"opcuaoption", "nodes"})->kind(), payload::Value::Kind::kMap);
  // A newly created file holds api_key as an empty text. The key is therefore present, and the
  // second start leaves it empty instead of filling in "auto" as it does for an older file without
  // the key.
  EXPECT_EQ(At(file, {"api_key"})->as_string(), "");
  EXPECT_EQ(At(file, {"gatewayuid"})->as_string(), "gw-77");
  EXPECT_EQ(At(file, {"version"})->as_string(), "2.4.1-1");
  EXPECT_EQ(At(file, {"grpc_urls"})->as_list().size(), 1u);
  // The file carries the API key and the password, so other users of the machine must not be able
  // to read it.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::others_read, fs::perms::none);

  ::testing::internal::CaptureStderr();
  // The parent's first load, equal to a second start: nothing the child held in memory is
  // available here, so all values checked below come from the file.
  auto c = Load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[Info] Config already exists"));
  EXPECT_THAT(log, HasSubstr("[Info] Loaded 1 GRPC URLs: [localhost:50100]"));
  EXPECT_EQ(c->Service_ID, "3");
  EXPECT_EQ(c->GatewayUID, "gw-77");
  EXPECT_EQ(c->OpcuaOption.MonitorInterval, 1000);
  EXPECT_DOUBLE_EQ(c->OpcuaOption.SamplingInterval, 500);
  EXPECT_DOUBLE_EQ(c->OpcuaOption.DeadBandValue, 0.02);
  EXPECT_EQ(c->OpcuaOption.MaxStoredNodes, 1000);
  EXPECT_TRUE(c->OpcuaOption.IntervalEnabled);
  EXPECT_TRUE(c->OpcuaOption.FailOnNull);
  EXPECT_EQ(c->AuthenticationOption.AuthMode, "anonymous");
  EXPECT_EQ(c->Api_key, "");
}

// An old file: legacy keys moved, missing keys filled in (api_key with "auto"), failonnull
// and the node map left out, capitals folded, lenient values taken.
TEST_F(ServiceFile, AnOlderFileIsMigratedAndCompleted) {
  // One file covers several lenient readings: keys in capitals, the interval as quoted text ("250"
  // becomes 250), and a node count of 0 that is raised to 1 with a warning. No amqpConfig.yaml is
  // written, which gives the third log line.
  Write("Service_ID: \"3\"\nurl_grpc: [\"10.0.0.1:50100\", \"10.0.0.2:50100\"]\nOpcuaOption:\n  URL_OPCUA: opc.tcp://plc:4840\n"
        "  MonitorInterval: \"250\"\n  MaxStoredNodes: 0\n  Nodes:\n    ns=2;s=Line1.Speed:\n"
        "      nodeid: ns=2;s=Line1.Speed\n      active: false\n");
  ::testing::internal::CaptureStderr();
  auto c = Load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Migrated legacy config key 'url_grpc' to 'grpc_urls'"));
  EXPECT_THAT(log, HasSubstr("[Warn] maxstorednodes is 0, below 1; using 1"));
  EXPECT_THAT(log, HasSubstr("[Warn] AMQP config file not found at " + dir_ + "/amqpConfig.yaml"));
  EXPECT_EQ(c->GrpcUrls, (std::vector<std::string>{"10.0.0.1:50100", "10.0.0.2:50100"}));
  EXPECT_EQ(c->OpcuaOption.URL_OPCUA, "opc.tcp://plc:4840");
  EXPECT_EQ(c->OpcuaOption.MonitorInterval, 250);
  EXPECT_EQ(c->OpcuaOption.MaxStoredNodes, 1);
  // A missing failonnull reads as false, while a newly created file says true. An upgraded
  // installation thus keeps its behaviour, and the key is not added to its file either.
  EXPECT_FALSE(c->OpcuaOption.FailOnNull);
  EXPECT_EQ(c->Api_key, "auto");
  ASSERT_EQ(c->OpcuaOption.Nodes.size(), 1u);
  // Folding applies to the map key only. The identifier used towards the server is the nodeid
  // value, which keeps its capitals because string identifiers are case-sensitive in OPC UA.
  const NodeMapping& n = c->OpcuaOption.Nodes.at("ns=2;s=line1.speed");
  EXPECT_EQ(n.NodeID, "ns=2;s=Line1.Speed");
  // Active has three states: true, false and not set. An explicit false must survive loading and
  // not turn into "not set".
  EXPECT_EQ(n.Active, std::optional<bool>(false));

  // The migration is written back, so the next start finds the new keys and has nothing left to
  // move.
  const payload::Value file = File();
  EXPECT_EQ(At(file, {"url_grpc"}), nullptr);
  EXPECT_EQ(At(file, {"api_key"})->as_string(), "auto");
  EXPECT_EQ(At(file, {"opcuaoption", "failonnull"}), nullptr);
  EXPECT_NE(At(file, {"opcuaoption", "nodes", "ns=2;s=line1.speed"}), nullptr);
}

// A non-empty text in amqpConfig.yaml wins. When that file is missing, or its identifier is empty
// or not a text, the service file's own gatewayuid is used.
TEST_F(ServiceFile, TheGatewayIdentifierComesFromTheBridgeFirst) {
  const struct {
    const char* amqp;  // nothing: no amqpConfig.yaml
    const char* service;
    const char* want;
  } cases[] = {
      {"gatewayuid: from-bridge\n", "gw-service", "from-bridge"},
      {nullptr, "gw-service", "gw-service"},
      {"gatewayuid: \"\"\n", "gw-service", "gw-service"},
      {"gatewayuid: [not, a, text]\n", "gw-service", "gw-service"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the bridge file of the previous case has to go before the
    // case without one can mean anything.
    fs::remove(dir_ + "/amqpConfig.yaml");
    if (c.amqp) Amqp(c.amqp);
    Write(std::string("gatewayuid: ") + c.service + "\n");
    EXPECT_EQ(Load()->GatewayUID, c.want) << (c.amqp ? c.amqp : "no amqpConfig.yaml");
  }
}

TEST_F(ServiceFile, GrpcUrlsFallBackToTheLocalBuffer) {
  // The same key is tried as an empty list, which falls back to the local address with a warning,
  // and as one comma-separated text, which is split and trimmed into "a:1" and "b:2".
  for (const char* urls : {"grpc_urls: []\n", "grpc_urls: \"a:1, b:2\"\n"}) {
    Write(urls);
    ::testing::internal::CaptureStderr();
    auto c = Load();
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (std::string(urls).find("a:1") != std::string::npos) {
      EXPECT_EQ(c->GrpcUrls, (std::vector<std::string>{"a:1", "b:2"}));
    } else {
      EXPECT_EQ(c->GrpcUrls, std::vector<std::string>{"localhost:50100"});
      EXPECT_THAT(log, HasSubstr("[Warn] grpc_urls is empty in the config, falling back to localhost:50100."));
    }
  }
}

// The limits of the leniency shown above: url_grpc in lower case is migrated but URL_GRPC is
// refused, and "250" passes as a number but "often" does not. Broken YAML and a list at the top
// level both fail in the migration step, before any field is read.
TEST_F(ServiceFile, FilesItCannotRunWithEndIt) {
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {"URL_GRPC: [a:1]\n", "Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead."},
      {"service_id: [unclosed\n", "Error parsing config for migration"},
      {"opcuaoption:\n  monitorinterval: often\n", "Error unmarshaling config: opcuaoption::monitorinterval"},
      {"opcuaoption:\n  nodes: [a, b]\n", "Error unmarshaling config: opcuaoption::nodes"},
      {"grpc_urls: {a: 1}\n", "Error unmarshaling 'grpc_urls'"},
      {"- just\n- a list\n", "Error parsing config for migration"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    // Each case exits in its own child process, so the loop goes on to the next file.
    EXPECT_EXIT(CreateConfig(), ::testing::ExitedWithCode(1), HasSubstr(c.message)) << c.content;
  }
}

// What SaveConfig writes reads back as the same record, with node identifiers whole
// (they hold dots), "active" only where set and "folder" only where true; the password
// stays out of the log, and a stricter mode stays.
TEST_F(ServiceFile, ASavedFileReadsBackAsTheSameRecord) {
  Amqp("gatewayuid: gw-1\n");
  Write("service_id: \"3\"\n");
  // A copy, because the loaded record is shared and const; changes take effect only through
  // SaveConfig.
  OpcuaConfig c = *Load();
  c.AuthenticationOption.Password = "pw-never-logged";
  c.Api_key = "key-never-logged";
  // The fields are NodeID, MongoID, Path, Active and Folder, in that order. The map keys are
  // already lower case: loading folds them, so a key with capitals would not compare equal after
  // the round trip.
  c.OpcuaOption.Nodes["ns=2;s=line1.motor.speed"] = {"ns=2;s=Line1.Motor.Speed", "65a1b2c3d4e5f60718293a4b",
                                                      "Plant/Line1/Motor/Speed", std::nullopt, false};
  c.OpcuaOption.Nodes["ns=2;s=line1"] = {"ns=2;s=Line1", "", "Plant/Line1", false, true};
  c.OpcuaOption.Nodes["i=2258"] = {"i=2258", "", "", true, false};
  // Narrowed before the save to show that SaveConfig keeps the mode it finds rather than setting
  // its own.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
  ::testing::internal::CaptureStderr();
  SaveConfig(c);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[Info] Config saved!"));
  EXPECT_THAT(log, Not(HasSubstr("never-logged")));
  // Checked before any reload: SaveConfig also replaces the global record, so callers see the
  // change without reading the file again.
  EXPECT_EQ(*GlobalOPCUAConfig(), c);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = ReadFile(path());
  EXPECT_LT(text.find("service_id"), text.find("grpc_urls"));
  EXPECT_LT(text.find("opcuaoption"), text.find("version"));
  EXPECT_EQ(At(File(), {"opcuaoption", "nodes", "ns=2;s=line1.motor.speed", "active"}), nullptr);
  EXPECT_EQ(At(File(), {"opcuaoption", "nodes", "ns=2;s=line1.motor.speed", "folder"}), nullptr);
  EXPECT_EQ(At(File(), {"grpc_tls_ca"}), nullptr);  // written only when set
  EXPECT_EQ(At(File(), {"opcuaoption", "pinservercert"}), nullptr);  // on unless said
  EXPECT_TRUE(c.OpcuaOption.PinServerCert);
  EXPECT_EQ(*Load(), c);

  // The hub's TLS files survive every save (a pushed node list, the version report).
  c.GrpcTlsCa = "/etc/varnu-gateway/tls/ca.pem";
  c.GrpcTlsCert = "/etc/varnu-gateway/tls/line2.crt";
  c.GrpcTlsKey = "/etc/varnu-gateway/tls/line2.key";
  // Only the value that differs from the default is written, so the key missing from the first
  // save appears now.
  c.OpcuaOption.PinServerCert = false;
  SaveConfig(c);
  EXPECT_EQ(At(File(), {"grpc_tls_key"})->as_string(), c.GrpcTlsKey);
  EXPECT_FALSE(At(File(), {"opcuaoption", "pinservercert"})->as_bool());
  EXPECT_EQ(*Load(), c);
}

// The version is the trimmed second piece of the Version line when split at colons; what the
// command prints to stderr does not enter it. A failing command or a line without a colon gives an
// empty version and a log line, not an end of the process.
TEST_F(ServiceFile, TheVersionComesFromThePackageManager) {
  const struct {
    const char* dpkg;
    const char* version;
    const char* logged;
  } cases[] = {
      {"echo 'Version: 2.4.1-1'", "2.4.1-1", ""},
      {"echo 'Version:  3.0~rc1 '; echo 'warning: ignored' >&2", "3.0~rc1", ""},
      {"echo 'Version: 1:2.0-1'", "1", ""},  // an epoch: the second piece, as documented
      {"echo 'package not installed' >&2; exit 1", "", "Error getting version: exit status 1"},
      {"echo 'Version 2.4.1'", "", "Version not found"},
  };
  for (const auto& c : cases) {
    Dpkg(c.dpkg);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetVersion(), c.version) << c.dpkg;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.logged)) << c.dpkg;
  }
}

TEST_F(ServiceFile, TheInstanceAndTheProtocolComeFromTheEnvironment) {
  ::unsetenv("INSTANCE_NAME");
  // SetUp made the temporary root the working directory, and that is where this file is picked up.
  std::ofstream(root_ / ".env") << "INSTANCE_NAME=12\nFROM_DOTENV=yes\n";
  EXPECT_EQ(GetServiceID(), "12");
  ::setenv("INSTANCE_NAME", "4", 1);
  // The .env file still says 12 at this point, so the 4 shows that the environment takes
  // precedence.
  EXPECT_EQ(GetServiceID(), "4");  // what is set stays
  fs::remove(root_ / ".env");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetServiceID(), "4");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[Warn] Warning No .env found"));

  const struct {
    const char* value;  // nothing: unset
    // Trimming and lower-casing come first, then "http" alone selects plain HTTP. Anything else,
    // such as "ftp" or no value, gives https.
    const char* want;
  } protocols[] = {{nullptr, "https"}, {"http", "http"}, {" Http\t", "http"}, {"https", "https"}, {"ftp", "https"}};
  for (const auto& p : protocols) {
    if (p.value) ::setenv("PROTOCOL", p.value, 1);
    else ::unsetenv("PROTOCOL");
    EXPECT_EQ(GetProtocol(), p.want) << (p.value ? p.value : "unset");
  }
}


// The version report: to the portal with the bearer key, then saved; skipped (nothing sent,
// nothing written) for a gateway identifier without a lower-case UUID.
TEST_F(ServiceFile, TheVersionIsReportedAndSaved) {
  constexpr char kUuid[] = "gw-3f2b8c1e-9a4d-4c7e-8b21-0d5e6f7a8b9c";
  const struct {
    const char* gateway;
    const char* dpkg;
    int portal_status;
    bool sent;
    // Null in the rows where nothing is sent; the loop continues before it would be read.
    const char* version;
    // The rows also fix what does not stop the report: a failed lookup sends and saves an empty
    // version, and a portal answering 500 still leaves the new version in the file.
    const char* logged;
  } cases[] = {
      {kUuid, "echo 'Version: 2.4.1-1'", 200, true, "2.4.1-1", "[Info] Using GatewayUID from OPCUA config as fallback"},
      {kUuid, "exit 1", 200, true, "", "Error getting version: exit status 1"},
      {kUuid, "echo 'Version: 2.5.0'", 500, true, "2.5.0", "[Info] SetVersion: {gw-3f2b8c1e"},
      {"3F2B8C1E-9A4D-4C7E-8B21-0D5E6F7A8B9C", "echo 'Version: 2.4.1-1'", 200, false, nullptr,
       "[Warn] Warning gateway UUID is missing or wrong: 3F2B8C1E"},
      {"", "echo 'Version: 2.4.1-1'", 200, false, nullptr, "[Warn] No GatewayUID found in AMQP config or OPCUA config"},
  };
  for (const auto& c : cases) {
    testing::HttpRecorder portal(c.portal_status);
    // Loading runs with 0.0.1, a version no case expects, so the versions checked below can only
    // come from the lookup that SetGatewayVersion makes itself.
    Dpkg("echo 'Version: 0.0.1'");
    Write(std::string("gatewayuid: \"") + c.gateway + "\"\napi_key: key-7\nopcuaoption:\n  protocol: http\n  baseurl: 127.0.0.1:" +
          std::to_string(portal.port()) + "\n");
    (void)Load();
    // Taken after Load, because loading may itself complete the file; only a change made by the
    // report should show as a difference.
    const std::string before = ReadFile(path());
    Dpkg(c.dpkg);
    ::testing::internal::CaptureStderr();
    SetGatewayVersion();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(c.logged)) << c.gateway;
    const auto requests = portal.requests();
    if (!c.sent) {
      EXPECT_TRUE(requests.empty());
      EXPECT_THAT(log, HasSubstr("[Warn] Cannot set gateway version"));
      EXPECT_EQ(ReadFile(path()), before);
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.gateway;
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].path, "/api/v1/gateway/gateways/version");
    EXPECT_EQ(requests[0].body, std::string("{\"gatewayuuid\":\"") + c.gateway + "\",\"version\":\"" + c.version + "\"}");
    EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer key-7");
    EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(At(File(), {"version"})->as_string(), c.version);
    EXPECT_EQ(At(File(), {"gatewayuid"})->as_string(), c.gateway);
    EXPECT_THAT(log, Not(HasSubstr("key-7")));
  }
}

// Under the service manager the locale is C, and grep passes any byte: a version that is not
// UTF-8 reaches the report, which sends it with a replacement character instead of ending
// the process (at every start) on the JSON writer's exception.
TEST_F(ServiceFile, AVersionThatIsNotUtf8IsReportedWithAReplacementCharacter) {
  testing::HttpRecorder portal(200);
  Write("gatewayuid: 7c9e6679-7425-40de-944b-e07fc1f90ae7\nopcuaoption:\n  protocol: http\n  baseurl: 127.0.0.1:" +
        std::to_string(portal.port()) + "\n");
  (void)Load();
  // The shell's printf turns the octal \377 into the byte 0xFF, which cannot occur in UTF-8. The
  // expected body has EF BF BD in its place, the UTF-8 form of U+FFFD.
  Dpkg("printf 'Version: 1.4.0\\377\\n'");
  const char* old = std::getenv("LC_ALL");
  // Copied before setenv, which may invalidate the pointer; afterwards old only tells whether the
  // variable was set.
  const std::string saved = old ? old : "";
  ::setenv("LC_ALL", "C", 1);
  SetGatewayVersion();
  if (old) ::setenv("LC_ALL", saved.c_str(), 1); else ::unsetenv("LC_ALL");
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"gatewayuuid\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\"version\":\"1.4.0\xEF\xBF\xBD\"}");
}

// A node list pushed while the version report waits for the portal: the report saves its
// version on top of the pushed list, never a copy taken before it.
TEST_F(ServiceFile, AChangeSavedDuringTheVersionReportIsKept) {
  // The answer is held back for 500 ms, which opens the window in which the node list is changed.
  testing::HttpRecorder portal(200, std::chrono::milliseconds(500));
  Dpkg("echo 'Version: 3.0.0'");
  Write("gatewayuid: 7c9e6679-7425-40de-944b-e07fc1f90ae7\nopcuaoption:\n  protocol: http\n  baseurl: 127.0.0.1:" +
        std::to_string(portal.port()) + "\n");
  (void)Load();
  std::thread report([] { SetGatewayVersion(); });
  // Once the request has arrived, the report has looked up its version and is waiting for the
  // answer. Without this wait the update could run before the report began and prove nothing.
  ASSERT_EQ(portal.WaitFor(1).size(), 1u);
  EXPECT_TRUE(UpdateConfig([](OpcuaConfig& c) {
    c.OpcuaOption.Nodes["ns=2;s=pushed"] = {"ns=2;s=Pushed", "dp-1", "", std::nullopt, false};
    return true;
  }));
  // The report saves after the portal's answer, so the file may be read only once the thread has
  // finished.
  report.join();
  EXPECT_EQ(At(File(), {"version"})->as_string(), "3.0.0");
  EXPECT_NE(At(File(), {"opcuaoption", "nodes", "ns=2;s=pushed"}), nullptr);
  // The callback's return value decides: with false, even a record it has already changed is
  // dropped and the file stays as it was.
  EXPECT_FALSE(UpdateConfig([](OpcuaConfig& c) {
    c.OpcuaOption.Nodes.clear();
    return false;  // nothing to save
  }));
  EXPECT_NE(At(File(), {"opcuaoption", "nodes", "ns=2;s=pushed"}), nullptr);
}

// A portal that accepts and never answers: the request ends at its limit, the key unseen.
TEST(Portal, RequestsEndAtTheirTimeLimit) {
  testing::HttpRecorder portal(200, std::chrono::milliseconds(3000));
  const auto start = std::chrono::steady_clock::now();
  auto answer = CallPortal("PATCH", portal.url() + "/x", "key-secret", "{}", {std::chrono::milliseconds(1000),
                                                                              std::chrono::milliseconds(1000)});
  // The bound lies between the 1000 ms limits and the 3000 ms the portal takes: passing means the
  // call gave up by itself, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.status().message(), HasSubstr("Patch \"" + portal.url() + "/x\": Timeout"));
  EXPECT_THAT(answer.status().message(), Not(HasSubstr("key-secret")));
  // A connection that cannot be made comes back as an error status too, not as an exception.
  EXPECT_FALSE(CallPortal("PATCH", "http://127.0.0.1:1/x", "k", "{}").ok());
}


// Clearing removes all nodes and turns browsing off, so it takes a list that is present and empty,
// at the top level or under nodeIds in any case. A blank text, a missing key, null, a number or
// broken YAML must not count as one.
TEST(NodeLists, OnlyAnExplicitlyEmptyListClears) {
  const struct {
    const char* document;
    bool cleared;
  } cases[] = {
      {"{\"nodeIds\": []}", true}, {"nodeids: []", true}, {"[]", true}, {"  ", false}, {"", false},
      {"{}", false}, {"{\"nodeIds\": [{\"namespaceIndex\": 2}]}", false}, {"{\"nodeIds\": null}", false},
      {"{\"nodeIds\": 5}", false}, {"not: [yaml", false}, {"[{}]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NodesCleared(c.document), c.cleared) << c.document;
}

TEST(NodeLists, PushedEntriesAddAndUpdateButNeverRemove) {
  std::map<std::string, NodeMapping> stored;
  // The stored keys are lower case, as loading leaves them, while a push builds keys with the
  // original capitals. The merge has to match the two, or Line1.Speed would end up in the map
  // twice.
  stored["ns=2;s=line1.speed"] = {"ns=2;s=Line1.Speed", "65a1b2c3d4e5f60718293a4b", "Line1/Speed", false, false};
  stored["ns=2;s=folder"] = {"ns=2;s=Folder", "", "Folder", std::nullopt, true};
  stored["ns=2;i=7"] = {"ns=2;i=7", "aaaaaaaaaaaaaaaaaaaaaaaa", "Seven", std::nullopt, false};
  // The entries mix updates, an addition and two that must be skipped: an unsupported type and a
  // malformed GUID. Type names are read without regard to case, and "int" counts as numeric, so
  // namespace 2 with "7" becomes "ns=2;i=7".
  auto doc = DecodeNodeIds(R"({"nodeIds": [
      {"namespaceIndex": 2, "identifierType": "String", "identifier": "Line1.Speed", "uid": "", "path": ""},
      {"namespaceIndex": 0, "identifierType": "numeric", "identifier": "2258", "uid": "bbbbbbbbbbbbbbbbbbbbbbbb"},
      {"namespaceIndex": 2, "identifierType": "opaque", "identifier": "AAE="},
      {"namespaceIndex": 2, "identifierType": "int", "identifier": "7", "uid": "cccccccccccccccccccccccc", "active": false},
      {"namespaceIndex": 2, "identifierType": "string", "identifier": "Folder", "path": "Plant/Folder", "active": true},
      {"namespaceIndex": 2, "identifierType": "guid", "identifier": "not-a-guid"}]})");
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  ::testing::internal::CaptureStderr();
  const auto merged = MergeNodeIds(stored, *doc);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Unsupported identifierType: {2 opaque AAE="));
  EXPECT_THAT(log, HasSubstr("Error parsing NodeId ns=2;g=not-a-guid"));
  EXPECT_THAT(log, HasSubstr("[Warn] Datapoint id changed for Seven: aaaaaaaaaaaaaaaaaaaaaaaa -> cccccccccccccccccccccccc"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : merged) keys.push_back(k);
  // Exactly four keys: three updated entries and one new. Namespace 0 is left out of the canonical
  // form, hence "i=2258" without "ns=0;".
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("ns=2;s=Line1.Speed", "i=2258", "ns=2;i=7", "ns=2;s=Folder"));
  // The folded key gave way to the canonical one, keeping what the push left empty.
  EXPECT_EQ(merged.at("ns=2;s=Line1.Speed"),
            (NodeMapping{"ns=2;s=Line1.Speed", "65a1b2c3d4e5f60718293a4b", "Line1/Speed", false, false}));
  EXPECT_EQ(merged.at("i=2258"), (NodeMapping{"i=2258", "bbbbbbbbbbbbbbbbbbbbbbbb", "", std::nullopt, false}));
  EXPECT_EQ(merged.at("ns=2;i=7").Active, std::optional<bool>(false));
  EXPECT_EQ(merged.at("ns=2;i=7").MongoID, "cccccccccccccccccccccccc");
  // "ns=2;s=Folder" folds to the stored "ns=2;s=folder", which it replaces: the folder flag stays.
  EXPECT_TRUE(merged.at("ns=2;s=Folder").Folder);
  EXPECT_EQ(merged.at("ns=2;s=Folder").Path, "Plant/Folder");
}

// Applied changes are saved and end the process; what cannot be applied changes nothing.
TEST_F(ServiceFile, PushedNodeListsAndRootsAreSavedAndEndTheRun) {
  Write("opcuaoption:\n  browseenabled: true\n  rootnode: i=85\n  nodes:\n    ns=2;s=line1.speed:\n"
        "      nodeid: ns=2;s=Line1.Speed\n      mongoid: 65a1b2c3d4e5f60718293a4b\n");
  (void)Load();
  const std::string before = ReadFile(path());
  ::testing::internal::CaptureStderr();
  // None of these four calls may apply anything: an applied change ends the process, and here that
  // would be the test program. The last is skipped because the root is the same and browsing is
  // already on.
  SetNodeIds("{\"nodeIds\": 7}");
  SetRootNodeConfig("");
  SetRootNodeConfig("ns=2;x=1");
  SetRootNodeConfig("i=85");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Error decoding NodeIds: "));
  EXPECT_THAT(log, HasSubstr("[Warn] Empty rootnode received, ignoring"));
  EXPECT_THAT(log, HasSubstr("Error parsing rootnode ns=2;x=1"));
  EXPECT_THAT(log, HasSubstr("[Info] Rootnode already set to i=85 and browsing enabled, skipping"));
  EXPECT_EQ(ReadFile(path()), before);

  // Neither entry says whether it is active, and both are counted as active: not set means on. The
  // child merges with the stored node, saves and exits, so the parent sees the result only after
  // Load.
  EXPECT_EXIT(SetNodeIds(R"({"nodeIds": [{"namespaceIndex": 2, "identifierType": "string", "identifier": "Line1.Speed",
              "path": "Line1/Speed"}, {"namespaceIndex": 0, "identifierType": "numeric", "identifier": "2258"}]})"),
              ::testing::ExitedWithCode(1), HasSubstr("[Info] Config set: 2 nodes, 2 active, 0 inactive"));
  auto merged = Load();
  EXPECT_EQ(merged->OpcuaOption.Nodes.size(), 2u);
  // The push gave no uid for this node, so the stored one is kept while the path is filled in.
  EXPECT_EQ(merged->OpcuaOption.Nodes.at("ns=2;s=line1.speed").MongoID, "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(merged->OpcuaOption.Nodes.at("ns=2;s=line1.speed").Path, "Line1/Speed");

  EXPECT_EXIT(SetRootNodeConfig("ns=2;s=Line1"), ::testing::ExitedWithCode(1), HasSubstr("[Info] Rootnode set: ns=2;s=Line1"));
  EXPECT_EQ(Load()->OpcuaOption.RootNode, "ns=2;s=Line1");

  EXPECT_EXIT(SetNodeIds("[]"), ::testing::ExitedWithCode(1),
              HasSubstr("[Info] Empty node list received: clearing 2 nodes and disabling browse"));
  EXPECT_TRUE(Load()->OpcuaOption.Nodes.empty());
  EXPECT_FALSE(Load()->OpcuaOption.BrowseEnabled);

  // The same root with browsing off: browsing goes on.
  EXPECT_EXIT(SetRootNodeConfig("ns=2;s=Line1"), ::testing::ExitedWithCode(1), HasSubstr("[Info] Browsing enabled"));
  // Clearing the list had turned browsing off but kept the root. The same root is therefore not
  // skipped this time, as i=85 was above, but switches browsing back on.
  EXPECT_TRUE(Load()->OpcuaOption.BrowseEnabled);
}

}  // namespace
}  // namespace varnu::opcua

namespace varnu::opcua {
namespace {

// The UUID may stand anywhere in the text, with anything around it, but needs lower-case digits,
// hyphens in place and full groups: one digit short in the last group fails. The 100,000-character
// texts make the search cope with long input, once without a match and once with the match at the
// very end.
TEST(GatewayIdentifiers, AVersionIsReportedOnlyForALowerCaseUuid) {
  const struct {
    std::string text;
    bool uuid;
  } cases[] = {
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
      {"gw:7c9e6679-7425-40de-944b-e07fc1f90ae7:eu", true},
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", false},
      {"7c9e6679-7425-40de-944b-e07fc1f90ae", false},
      {"7c9e6679x7425-40de-944b-e07fc1f90ae7", false},
      {"NOT_INITIALIZED", false},
      {"", false},
      {std::string(100'000, 'a'), false},
      {std::string(100'000, '-') + "7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
  };
  // Only the first 60 characters go into the failure message, to keep the long cases readable.
  for (const auto& c : cases) EXPECT_EQ(HoldsGatewayUuid(c.text), c.uuid) << c.text.substr(0, 60);
}

}  // namespace
}  // namespace varnu::opcua
