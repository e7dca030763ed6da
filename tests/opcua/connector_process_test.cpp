// The varnu-opcua binary as the service manager runs it, beside a real varnu-buffer: the
// run that creates its service file, a start that loads it and joins the buffer, commands
// pushed through the buffer for it and for another instance, and SIGTERM.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>

#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "ua/client.h"
#include "ua/node_id.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/free_port.h"
#include "tests/peers/http_recorder.h"
#include "tests/peers/opcua_server.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"

namespace varnu::opcua {
namespace {

namespace fs = std::filesystem;
using payload::Data;
using routesgRPC::SendMessage;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using Clock = std::chrono::steady_clock;

constexpr char kGateway[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin/dpkg") << "#!/bin/sh\necho 'Version: 1.4.0'\n";
    fs::permissions(root_ / "bin/dpkg", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (root_ / "bin:" + old_path_).c_str(), 1);
    std::ofstream(dir_ + "/amqpConfig.yaml") << "gatewayuid: " << kGateway << "\n";
    ASSERT_TRUE(buffer_.ready());
  }
  void TearDown() override {
    connector_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    if (HasFailure()) std::cerr << "--- connector output\n" << Output() << "---\n";
  }
  void Start() {
    std::ofstream(root_ / "opcua.out", std::ios::trunc).close();
    // Its own identity only: the buffer would read INSTANCE_NAME as its own.
    ::setenv("INSTANCE_NAME", "3", 1);
    connector_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_OPCUA_BINARY}, root_ / "opcua.out");
    ::unsetenv("INSTANCE_NAME");
  }
  std::string Output() { return ReadFile(root_ / "opcua.out"); }
  bool WaitForOutput(const std::string& what) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      if (Output().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Relay(const std::string& type, const std::string& msg) {
    const grpc::Status s = buffer_.Relay(type, msg);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  std::string service_file() { return dir_ + "/opcuaConfig_3.yaml"; }

  testing::TempRoot root_;
  std::string dir_ = root_ / "etc/varnu-gateway";
  testing::BufferProcess buffer_{root_.path(), VARNU_BUFFER_BINARY};
  std::string old_path_;
  std::unique_ptr<testing::Child> connector_;
};

TEST_F(Connector, TheFirstRunCreatesItsFileTheNextJoinsTheBufferAndTakesCommands) {
  Start();
  EXPECT_EQ(connector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("[Info] Created Config"));
  ASSERT_TRUE(fs::exists(service_file()));

  // Point it at the buffer, with a password that must never show.
  std::string file = ReadFile(service_file());
  const auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = file.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    file.replace(at, from.size(), to);
  };
  replace("localhost:50100", buffer_.address());
  replace("password: \"\"", "password: \"secret-pw\"");
  testing::HttpRecorder portal;
  replace("baseurl: \"localhost\"", "baseurl: \"127.0.0.1:" + std::to_string(portal.port()) + "\"");
  replace("protocol: \"https\"", "protocol: \"http\"");
  // And at the OPC UA server, over Basic256Sha256 SignAndEncrypt with a user login and a
  // client certificate it makes itself.
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  replace("url_opcua: \"opc.tcp://-\"", "url_opcua: \"" + plc.url() + "\"");
  replace("encryptmethod: \"None\"", "encryptmethod: \"Basic256Sha256\"");
  replace("signmethod: \"None\"", "signmethod: \"SignAndEncrypt\"");
  replace("authmode: \"anonymous\"", "authmode: \"username\"");
  replace("username: \"\"", "username: \"operator\"");
  replace("gencert: false", "gencert: true");
  replace("certfile: \"\"", "certfile: \"" + root_ / "client.pem" + "\"");
  replace("keyfile: \"\"", "keyfile: \"" + root_ / "client.key" + "\"");
  std::ofstream(service_file()) << file;

  Start();
  // The version report comes before the activities, and is saved.
  const auto reports = portal.WaitFor(1);
  ASSERT_EQ(reports.size(), 1u) << Output();
  EXPECT_EQ(reports[0].body, std::string("{\"gatewayuuid\":\"") + kGateway + "\",\"version\":\"1.4.0\"}");
  ASSERT_TRUE(WaitForOutput("[Info] Config saved!"));
  EXPECT_THAT(ReadFile(service_file()), HasSubstr("version: \"1.4.0\""));
  ASSERT_TRUE(WaitForOutput("established")) << Output();
  for (const char* line : {"[Info] Config already exists", "[Info] Browsing OPCUA: false",
                           "[Info] Monitoring Data: false", "[Info] Interval reading: true", "[Info] Nodes Empty"})
    EXPECT_THAT(Output(), HasSubstr(line));

  Relay("cmd", payload::Encode(payload::CMD{"opcua_4", "ns=1;s=Types.Int32", "9", "Int32"}));
  Relay("cmd", payload::Encode(payload::CMD{"opcua_3", "ns=1;s=Types.Int32", "10", "Int32"}));
  ASSERT_TRUE(WaitForOutput("[Info] Wrote value successfully")) << Output();
  const std::vector<Data> acks = buffer_.PullSome();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Value, payload::Value::String("10"));
  EXPECT_EQ(testing::Occurrences(Output(), "Wrote value successfully"), 1u);
  EXPECT_THAT(Output(), HasSubstr("[Info] Certificate or key missing, generating new files at"));
  EXPECT_EQ(fs::status(root_ / "client.key").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  auto check = ua::Client::Connect(plc.url());
  ASSERT_TRUE(check.ok()) << check.status().message();
  auto read = (*check)->Read({ua::ReadValueId::Of(*ua::ParseNodeId("ns=1;s=Types.Int32"))});
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ((*read)[0].value, ua::Variant::Of(ua::Scalar(int32_t{10})));

  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
  const std::string everything = Output() + ReadFile(root_ / "var/log/opcuaLogs_3.log");
  EXPECT_THAT(everything, HasSubstr("[Info] Interval reading: true"));
  EXPECT_THAT(everything, Not(HasSubstr("secret-pw")));
}

// A pushed browse root for this instance is saved and restarts it; one for another
// instance, and a node list for another, change nothing.
TEST_F(Connector, PushedChangesForThisInstanceAreSavedAndRestartIt) {
  std::ofstream(service_file()) << "service_id: \"3\"\ngrpc_urls: [\"" << buffer_.address() << "\"]\n";
  Start();
  ASSERT_TRUE(WaitForOutput("established")) << Output();
  Relay("rootnode", payload::Encode(payload::SetRootNode{"4", "ns=2;s=Other"}));
  Relay("config", payload::Encode(payload::SetNode{"opcua_3", "{\"nodeIds\": []}"}));
  Relay("rootnode", payload::Encode(payload::SetRootNode{"3", "ns=2;s=Line1"}));
  EXPECT_EQ(connector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("[Info] Rootnode set: ns=2;s=Line1"));
  EXPECT_THAT(Output(), Not(HasSubstr("Empty node list received")));
  const std::string file = ReadFile(service_file());
  EXPECT_THAT(file, HasSubstr("rootnode: \"ns=2;s=Line1\""));
  EXPECT_THAT(file, HasSubstr("browseenabled: true"));
}

TEST_F(Connector, TheNodeListIsSplitIntoSessions) {
  std::string nodes;
  for (int i = 0; i < 2500; ++i)
    nodes += "    ns=2;i=" + std::to_string(i) + ":\n      nodeid: ns=2;i=" + std::to_string(i) + "\n";
  nodes += "    ns=2;s=folder:\n      nodeid: ns=2;s=Folder\n      folder: true\n";
  std::ofstream(service_file()) << "service_id: \"3\"\ngrpc_urls: [\"" << buffer_.address()
                                << "\"]\nopcuaoption:\n  intervalenabled: true\n  maxstorednodes: 1000\n  nodes:\n"
                                << nodes;
  Start();
  ASSERT_TRUE(WaitForOutput("[Info] Session 3 size: 500")) << Output();
  EXPECT_THAT(Output(), HasSubstr("[Info] Skipping 0 inactive nodes and 1 folders"));
  EXPECT_THAT(Output(), HasSubstr("[Info] Session 1 size: 1000"));
  EXPECT_THAT(Output(), Not(HasSubstr("Nodes Empty")));
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

}  // namespace
}  // namespace varnu::opcua
