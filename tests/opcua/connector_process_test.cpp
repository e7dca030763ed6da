// The varnu-opcua binary as the service manager runs it, beside a real varnu-buffer and the
// node-opcua test server: the run that creates its service file, a start that loads it and
// joins the buffer, commands pushed through the buffer for it and for another instance,
// readings by interval and by subscription arriving in the buffer (also after the OPC UA
// server restarted), and SIGTERM.
#include <gmock/gmock.h>

#include <set>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>

#include "common/base/ascii.h"
#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "ua/client.h"
#include "ua/node_id.h"
#include "tests/opcua/connector_fixture.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/free_port.h"
#include "tests/peers/http_recorder.h"
#include "tests/peers/link.h"
#include "tests/peers/opcua_server.h"
#include "tests/peers/portal.h"
#include "tests/peers/read_file.h"
#include "tests/peers/scrape.h"
#include "tests/peers/small_disk.h"
#include "tests/peers/temp_root.h"

namespace varnu::payload {
// For gmock's messages about readings.
void PrintTo(const Value& v, std::ostream* os) { *os << DebugString(v); }
}  // namespace varnu::payload

namespace varnu::opcua {
namespace {

using namespace connector_fixture;  // NOLINT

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
  EXPECT_THAT(Output(), HasSubstr("[Info] Pinned the server's certificate (SHA-1 "));
  EXPECT_TRUE(fs::exists(root_ / "var/lib/varnu-gateway/opcua/server-3.der"));  // in its state folder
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

namespace varnu::opcua {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every second one Read of the session: each built-in type arrives with its own type, its
// datapoint id and path, under the key the node list holds (folded to lower case); a node
// the server does not know is only missed. After the server was killed and started again,
// readings resume without a restart of the connector.
TEST_F(Connector, IntervalReadingDeliversEveryTypeAndResumesAfterTheServerRestarted) {
  auto plc = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(plc->ready()) << plc->output();
  const int port = plc->port();
  const Value u64 = Value::Int(4294967298);
  const std::vector<std::pair<std::string, Value>> expected = {
      {"Boolean", Value::Bool(true)},
      {"SByte", Value::Int(-5)},
      {"Byte", Value::Int(200)},
      {"Int16", Value::Int(-30000)},
      {"UInt16", Value::Int(60000)},
      {"Int32", Value::Int(-2000000000)},
      {"UInt32", Value::Int(4000000000)},
      {"Int64", Value::Int(-16)},
      {"UInt64", u64},
      {"Float", Value::Float(1.5)},
      {"Double", Value::Float(-2.25)},
      {"String", Value::String("Grüße")},
      {"DateTime", Value::String("2024-01-02T03:04:05.678Z")},
      {"Guid", Value::String("72962b91-fa75-4ae6-8d28-b404dc7daf63")},
      {"ByteString", Value::String("AAEC/w==")},
      {"XmlElement", Value::String("<a>b</a>")},
      {"NodeId", Value::String("ns=1;s=Counter")},
      {"ExpandedNodeId", Value::String("i=85")},
      {"StatusCode", Value::Int(0x800A0000)},
      {"QualifiedName", Value::String("1:Q")},
      {"LocalizedText", Value::String("Hallo")},
      {"Int32Array", Value::List({Value::Int(1), Value::Int(-2), Value::Int(3)})},
      {"StringArray", Value::List({Value::String("a"), Value::String(""), Value::String("c")})},
      {"DoubleMatrix", Value::List({Value::List({Value::Float(1), Value::Float(2), Value::Float(3)}),
                                    Value::List({Value::Float(4), Value::Float(5), Value::Float(6)})})},
      {"Percent", Value::Int(42)},
  };
  std::vector<std::array<std::string, 3>> nodes;
  for (const auto& [type, value] : expected) nodes.push_back({"ns=1;s=Types." + type, "dp-" + type, "Types/" + type});
  nodes.push_back({"ns=1;s=Counter", "dp-counter", "Plant/Counter"});
  nodes.push_back({"ns=1;s=DoesNotExist", "dp-missing", ""});
  WriteServiceFile(plc->url(), "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n", nodes);
  Start();

  const auto all_types = [&](const std::vector<Data>& got) {
    for (const auto& [type, value] : expected)
      if (Of(got, "ns=1;s=types." + AsciiLower(type)).empty()) return false;
    return true;
  };
  const std::vector<Data> first = PullUntil(all_types);
  ASSERT_TRUE(all_types(first)) << Output();
  for (const auto& [type, value] : expected) {
    const Data d = Of(first, "ns=1;s=types." + AsciiLower(type)).front();
    EXPECT_EQ(d.Value, value) << type << ": " << payload::DebugString(d.Value);
    EXPECT_EQ(d.MongoId, "dp-" + type);
    EXPECT_EQ(d.Path, "Types/" + type);
    EXPECT_NEAR(static_cast<double>(d.Timestamp), static_cast<double>(NowMillis()), 60'000);
  }
  EXPECT_TRUE(Of(first, "ns=1;s=doesnotexist").empty());
  EXPECT_THAT(Output(), HasSubstr("[Info] Start Cronjob with Interval: * * * * * *"));
  EXPECT_THAT(Output(), HasSubstr("returned status BadNodeIdUnknown"));

  plc->Kill();
  ASSERT_TRUE(WaitForOutput("[Warn] OPC UA read failed")) << Output();
  plc = std::make_unique<testing::OpcuaServer>(port);
  ASSERT_TRUE(plc->ready()) << plc->output();
  const int64_t restarted = NowMillis();
  const auto resumed = [&](const std::vector<Data>& got) {
    for (const Data& d : Of(got, "ns=1;s=counter"))
      if (d.Timestamp > restarted) return true;
    return false;
  };
  pulled_.clear();
  EXPECT_TRUE(resumed(PullUntil(resumed, std::chrono::seconds(60)))) << Output();
  EXPECT_EQ(connector_->Wait(std::chrono::milliseconds(0)), -1000) << "the connector ended";

  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("[Info] stopping cron for interval: * * * * * *"));
}

// Monitoring: the Double moves by less than the deadband and is held back, then by more
// and is reported; the Boolean reports every change. Records carry the node's identifier
// in its own form, with the datapoint id of its folded key. A node the server rejects is
// logged and the others are monitored; no worker configured is taken as one. After the
// server was killed and started again, the subscription comes back by itself.
TEST_F(Connector, MonitoringReportsChangesBeyondTheDeadbandAndComesBackAfterTheServerRestarted) {
  auto plc = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(plc->ready()) << plc->output();
  const int port = plc->port();
  WriteServiceFile(plc->url(),
                   "  intervalenabled: false\n  monitorenabled: true\n  monitorinterval: 200\n  samplinginterval: 50\n  deadbandvalue: 0.02\n"
                   "  monitorworkers: 0\n",
                   {{"ns=1;s=Types.Double", "dp-double", "Types/Double"},
                    {"ns=1;s=Types.Boolean", "dp-bool", "Types/Boolean"},
                    {"ns=1;s=DoesNotExist", "dp-missing", ""}});
  Start();
  const auto has = [](const std::string& node, const Value& v) {
    return [node, v](const std::vector<Data>& got) {
      for (const Data& d : Of(got, node))
        if (d.Value == v) return true;
      return false;
    };
  };
  // Every monitored node reports its value once when monitoring begins.
  ASSERT_TRUE(has("ns=1;s=Types.Double", Value::Float(-2.25))(PullUntil(has("ns=1;s=Types.Double", Value::Float(-2.25)))))
      << Output();
  EXPECT_THAT(Output(), HasSubstr("[Warn] monitorworkers is 0"));
  EXPECT_THAT(Output(), HasSubstr("[Warn] Node ns=1;s=DoesNotExist is not monitored, the server rejected it: BadNodeIdUnknown"));
  const Data initial = Of(pulled_, "ns=1;s=Types.Double").front();
  EXPECT_EQ(initial.MongoId, "dp-double");
  EXPECT_EQ(initial.Path, "Types/Double");

  auto writer = ua::Client::Connect(plc->url());
  ASSERT_TRUE(writer.ok()) << writer.status().message();
  const auto write = [&](const char* node, ua::Scalar value) {
    ua::WriteValue w;
    w.node = *ua::ParseNodeId(node);
    w.value.value = ua::Variant::Of(std::move(value));
    auto r = (*writer)->Write({w});
    ASSERT_TRUE(r.ok() && (*r)[0].IsGood()) << (r.ok() ? (*r)[0].ToString() : r.status().message());
    // Past a few sampling and publishing intervals, so that each value is judged on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  write("ns=1;s=Types.Double", 20.0);
  write("ns=1;s=Types.Double", 20.01);
  write("ns=1;s=Types.Double", 20.03);
  write("ns=1;s=Types.Boolean", false);
  write("ns=1;s=Types.Boolean", true);
  write("ns=1;s=Types.Boolean", false);
  // The initial value may come more than once (the server reports it again when the
  // item's filter is modified); what follows it are the changes.
  const auto after_initial = [](const std::vector<Data>& all, const std::string& node, const Value& initial) {
    std::vector<Value> values;
    for (const Data& d : Of(all, node))
      if (!values.empty() || !(d.Value == initial)) values.push_back(d.Value);
    return values;
  };
  const auto doubles = [&](const std::vector<Data>& all) {
    return after_initial(all, "ns=1;s=Types.Double", Value::Float(-2.25));
  };
  const auto booleans = [&](const std::vector<Data>& all) {
    return after_initial(all, "ns=1;s=Types.Boolean", Value::Bool(true));
  };
  const std::vector<Data> got = PullUntil([&](const std::vector<Data>& all) {
    return doubles(all).size() >= 2 && booleans(all).size() >= 3;
  });
  EXPECT_THAT(doubles(got), ::testing::ElementsAre(Value::Float(20.0), Value::Float(20.03)));
  EXPECT_THAT(booleans(got),
              ::testing::ElementsAre(Value::Bool(false), Value::Bool(true), Value::Bool(false)));

  writer->reset();
  plc->Kill();
  plc = std::make_unique<testing::OpcuaServer>(port);
  ASSERT_TRUE(plc->ready()) << plc->output();
  // The new server starts from its initial values; the subscription, made again, reports them.
  pulled_.clear();
  EXPECT_TRUE(has("ns=1;s=Types.Double", Value::Float(-2.25))(
      PullUntil(has("ns=1;s=Types.Double", Value::Float(-2.25)), std::chrono::seconds(60))))
      << Output();
  EXPECT_EQ(connector_->Wait(std::chrono::milliseconds(0)), -1000) << "the connector ended";
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// A reader and a monitoring session over the same node while the server drops every
// session, and then freezes for longer than a request may take: both kinds of readings
// resume by themselves, and the process never ends.
// The counter read each second and monitored.
constexpr char kCounterBothWays[] =
    "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n  monitorenabled: true\n"
    "  monitorinterval: 200\n  samplinginterval: 100\n";

// Whether the counter came both ways after `since` (ms): interval readings carry the node
// list's (folded) key, monitored ones the identifier.
std::function<bool(const std::vector<Data>&)> ReadAndMonitoredSince(int64_t since) {
  return [since](const std::vector<Data>& got) {
    bool read = false, monitored = false;
    for (const Data& d : got) {
      if (d.Timestamp <= since) continue;
      read |= d.NodeId == "ns=1;s=counter";
      monitored |= d.NodeId == "ns=1;s=Counter";
    }
    return read && monitored;
  };
}

TEST_F(Connector, ReadingsResumeAfterTheServerDroppedItsSessionsAndFroze) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  WriteServiceFile(plc.url(), kCounterBothWays, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
  Start();
  const auto both_since = ReadAndMonitoredSince;
  ASSERT_TRUE(both_since(0)(PullUntil(both_since(0)))) << Output();

  ASSERT_TRUE(plc.Command("drop-sessions"));
  const int64_t dropped = NowMillis();
  pulled_.clear();
  EXPECT_TRUE(both_since(dropped)(PullUntil(both_since(dropped), std::chrono::seconds(40)))) << Output();

  plc.Pause();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  plc.Resume();
  const int64_t resumed = NowMillis();
  pulled_.clear();
  EXPECT_TRUE(both_since(resumed)(PullUntil(both_since(resumed), std::chrono::seconds(45)))) << Output();
  EXPECT_THAT(Output(), HasSubstr("[Warn] OPC UA read failed"));
  EXPECT_EQ(connector_->Wait(std::chrono::milliseconds(0)), -1000) << "the connector ended";
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// The buffer cannot take readings for a while: stopped (a restart, an upgrade), or its disk
// full with the memory tier off. What the connector read and was notified of meanwhile
// waits in its bounded queues and arrives once the buffer takes it again: no second of the
// interval readings and no stretch of the monitored ones is missing.
enum class Outage { kBufferStopped, kDiskFull };
class ConnectorBufferOutage : public Connector, public ::testing::WithParamInterface<Outage> {};

TEST_P(ConnectorBufferOutage, ReadingsMadeMeanwhileArriveOnceTheBufferTakesThemAgain) {
  std::ofstream(dir_ + "/bufferConfig.yaml") << "grpc_port: " << buffer_.port() << "\nmemorybuffer_enabled: false\n";
  std::unique_ptr<testing::SmallDisk> disk;
  if (GetParam() == Outage::kDiskFull) {
    // The store resumes by itself once a memtable's worth (16 MiB) is free again.
    disk = std::make_unique<testing::SmallDisk>(root_ / "var/lib/varnu-gateway", "64m");
    if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  buffer_.Restart();  // without the memory tier, on the small disk
  ASSERT_TRUE(buffer_.ready()) << buffer_.output();
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  WriteServiceFile(plc.url(), kCounterBothWays, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
  Start();
  ASSERT_TRUE(ReadAndMonitoredSince(0)(PullUntil(ReadAndMonitoredSince(0)))) << Output();

  const int64_t from = NowMillis();
  if (GetParam() == Outage::kBufferStopped) {
    buffer_.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    buffer_.Restart();
  } else {
    disk->Fill();
    // The write-ahead log has room set aside: large batches use it up.
    std::vector<Data> bulk(2000);
    for (Data& d : bulk) {
      d.NodeId = "ns=1;s=Filler";
      d.Value = payload::Value::String(std::string(200, 'x'));
    }
    routesgRPC::SendMessage m;
    m.set_type("data");
    m.set_msg(payload::Encode(bulk));
    for (int i = 0; i < 500; ++i) {
      grpc::ClientContext ctx;
      google::protobuf::Empty e;
      if (!buffer_.stub().SendData(&ctx, m, &e).ok()) break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_THAT(buffer_.output(), HasSubstr("Error storing batch in the persistent buffer"));
    disk->Free();
  }
  const int64_t to = NowMillis() + 3000;
  const std::vector<Data> got = PullUntil(ReadAndMonitoredSince(to), std::chrono::seconds(40));
  for (const char* node : {"ns=1;s=counter", "ns=1;s=Counter"}) {
    std::vector<int64_t> stamps;
    for (const Data& d : Of(got, node))
      if (d.Timestamp >= from - 2000 && d.Timestamp <= to) stamps.push_back(d.Timestamp);
    std::sort(stamps.begin(), stamps.end());
    ASSERT_FALSE(stamps.empty()) << node;
    EXPECT_LT(stamps.front(), from) << node;
    EXPECT_GT(stamps.back(), to - 1500) << node;
    for (size_t i = 1; i < stamps.size(); ++i)
      EXPECT_LE(stamps[i] - stamps[i - 1], 1600) << node << ": nothing between " << stamps[i - 1] - from << " and "
                                                 << stamps[i] - from << " ms after the outage began";
  }
  EXPECT_THAT(Output(), HasSubstr("Error sending data to " + buffer_.address()));
  // A store stopped on a failed write is opened anew rather than written again.
  if (GetParam() == Outage::kDiskFull) {
    EXPECT_THAT(buffer_.output(), HasSubstr("Opened the persistent buffer again after a failed write"));
  }
  if (HasFailure()) {
    const std::string out = buffer_.output();
    std::cerr << "--- buffer output (last 4000 bytes)\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }
}

// Stopped while the buffer restarts: what the connector read before the stop waits for the
// buffer for as long as the flush may take, instead of getting one try and being lost.
TEST_F(Connector, AStopWhileTheBufferRestartsKeepsWhatWasRead) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  WriteServiceFile(plc.url(), kCounterBothWays, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
  Start();
  ASSERT_TRUE(ReadAndMonitoredSince(0)(PullUntil(ReadAndMonitoredSince(0)))) << Output();
  buffer_.Stop();
  const int64_t down = NowMillis();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  connector_->Signal(SIGTERM);
  const int64_t stopped = NowMillis();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  buffer_.Restart();
  EXPECT_EQ(connector_->Wait(std::chrono::seconds(20)), 1);
  const std::vector<Data> got = PullUntil([](const std::vector<Data>&) { return false; }, std::chrono::seconds(3));
  for (const char* node : {"ns=1;s=counter", "ns=1;s=Counter"}) {
    size_t made_while_down = 0;
    std::string stamps;
    for (const Data& d : Of(got, node)) {
      made_while_down += d.Timestamp > down && d.Timestamp < stopped;
      stamps += " " + std::to_string(d.Timestamp - down);
    }
    EXPECT_GE(made_while_down, 2u) << node << ": the readings of the seconds before the stop were lost; got at" << stamps;
  }
}

INSTANTIATE_TEST_SUITE_P(Outages, ConnectorBufferOutage, ::testing::Values(Outage::kBufferStopped, Outage::kDiskFull),
                         [](const auto& info) { return info.param == Outage::kBufferStopped ? "Stopped" : "DiskFull"; });

// Stopped as planned (SIGTERM) while a PLC's values change: every change made before the
// stop arrives, also those of the last publishing interval, which the server still held.
// Twice, since a stop that happens to fall just after a Publish answer loses nothing anyway.
TEST_F(Connector, AStopTakesTheChangesTheServerStillHeldAtIt) {
  constexpr int kNodes = 50;
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  // Change c is made at epoch + c * 10 ms on Fast.<c mod 50>, with c as its value: each node
  // changes every 500 ms, within a publishing interval of 1 s sampled every 50 ms.
  const int64_t epoch = NowMillis();
  ASSERT_TRUE(plc.Command("rate 100 " + std::to_string(kNodes) + " " + std::to_string(epoch)));
  std::vector<std::array<std::string, 3>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back({"ns=1;s=Fast." + std::to_string(i), "dp-fast-" + std::to_string(i), ""});
  WriteServiceFile(plc.url(), "  intervalenabled: false\n  monitorenabled: true\n  monitorinterval: 1000\n  samplinginterval: 50\n",
                   nodes);
  const auto numbers = [](const std::vector<Data>& got) {
    std::vector<int64_t> out;
    for (const Data& d : got)
      if (d.NodeId.starts_with("ns=1;s=Fast.") && d.Value.kind() == Value::Kind::kInt) out.push_back(d.Value.as_int());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int run = 0; run < 2; ++run) {
    pulled_.clear();
    Start();
    // Once every node reported, each later change must come.
    std::map<std::string, int64_t> first_of;  // by node
    const auto all_reported = [&](const std::vector<Data>& got) {
      first_of.clear();
      for (const Data& d : got)
        if (d.Value.kind() == Value::Kind::kInt && !first_of.contains(d.NodeId)) first_of[d.NodeId] = d.Value.as_int();
      return first_of.size() == kNodes;
    };
    ASSERT_TRUE(all_reported(PullUntil(all_reported))) << Output();
    int64_t first = 0;
    for (const auto& [node, c] : first_of) first = std::max(first, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300 + 400 * run));
    const int64_t stopped = NowMillis();
    connector_->Signal(SIGTERM);
    EXPECT_EQ(connector_->Wait(), 1);
    const std::vector<int64_t> got = numbers(PullUntil([](const std::vector<Data>&) { return false; }, std::chrono::seconds(2)));
    // The server makes what is due every 10 ms; 50 ms before the signal was surely made.
    const int64_t last = (stopped - 50 - epoch) / 10;
    std::vector<int64_t> missing;
    for (int64_t c = first; c <= last; ++c)
      if (!std::binary_search(got.begin(), got.end(), c)) missing.push_back(c);
    EXPECT_THAT(missing, ::testing::IsEmpty())
        << "run " << run << ": lost changes made from "
        << (missing.empty() ? 0 : stopped - (epoch + missing.front() * 10)) << " ms before the stop";
  }
}

// Four workers convert a busy subscription's changes side by side; each node's readings
// still reach the buffer in the order of its changes (a consumer takes a node's last
// reading for its current value). Each change carries its number, so per node the numbers
// must rise.
TEST_F(Connector, ANodesReadingsKeepTheOrderOfItsChangesWhileWorkersShareTheLoad) {
  constexpr int kNodes = 200;
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  ASSERT_TRUE(plc.Command("rate 4000 " + std::to_string(kNodes) + " " + std::to_string(NowMillis())));
  std::vector<std::array<std::string, 3>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back({"ns=1;s=Fast." + std::to_string(i), "dp-fast-" + std::to_string(i), ""});
  // A buffer that keeps the order of arrival: its persistent store alone (the memory tier
  // hands out what it holds before older readings that went to disk while it was full).
  const std::string fifo_root = root_ / "fifo";
  ::setenv("VARNU_ROOT", fifo_root.c_str(), 1);
  testing::BufferProcess fifo(fifo_root, VARNU_BUFFER_BINARY, "memorybuffer_enabled: false\n");
  ::setenv("VARNU_ROOT", root_.path().c_str(), 1);
  ASSERT_TRUE(fifo.ready()) << fifo.output();
  // Every change of the second's ~4000 comes in one Publish answer, which the workers share.
  WriteServiceFile(plc.url(),
                   "  intervalenabled: false\n  monitorenabled: true\n  monitorinterval: 1000\n  samplinginterval: 1\n"
                   "  monitorworkers: 4\n  deadbandvalue: 0\n",
                   nodes, fifo.address());
  Start();
  std::vector<Data> got;
  for (const auto until = Clock::now() + std::chrono::seconds(60); got.size() < 16000 && Clock::now() < until;) {
    std::vector<Data> more = fifo.Pull();
    if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_GE(got.size(), 16000u) << Output();
  // Every value is made once, so a node's values only grow. The server may report a value
  // once more when an item's sampling starts again (the connector's Modify at start makes
  // it forget what it reported): a node's last value repeated is the server's, an earlier
  // one after a later one is a reordering.
  std::map<std::string, int64_t> last;
  size_t out_of_order = 0, repeated = 0;
  std::string seen;
  for (size_t i = 0; i < got.size(); ++i) {
    const Data& d = got[i];
    if (!d.NodeId.starts_with("ns=1;s=Fast.") || d.Value.kind() != Value::Kind::kInt) continue;
    auto [it, fresh] = last.try_emplace(d.NodeId, d.Value.as_int());
    if (fresh) continue;
    if (d.Value.as_int() == it->second) ++repeated;
    if (d.Value.as_int() < it->second && ++out_of_order <= 10)
      seen += "\n  #" + std::to_string(i) + " " + d.NodeId + ": " + std::to_string(d.Value.as_int()) + " after " +
              std::to_string(it->second);
    it->second = d.Value.as_int();
  }
  EXPECT_EQ(last.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(out_of_order, 0u) << "of " << got.size() << " readings:" << seen;
  EXPECT_LE(repeated, static_cast<size_t>(kNodes)) << "more than the one restart of sampling explains";
}

// What Prometheus scrapes from a connector: its readings made and taken by the buffer, its
// session connected, and once the PLC is gone, reconnecting; served on metrics_port plus the
// service id and announced in its scrape target file.
TEST_F(Connector, MetricsFollowItsReadingsAndItsSession) {
  auto plc = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(plc->ready()) << plc->output();
  const int base = testing::FreePort() - 3;
  WriteServiceFile(plc->url(), kCounterBothWays, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
  std::ofstream(service_file(), std::ios::app) << "metrics_port: " << base << "\n";
  Start();
  ASSERT_TRUE(ReadAndMonitoredSince(0)(PullUntil(ReadAndMonitoredSince(0)))) << Output();
  const auto scrape = [&] { return testing::Scrape(base + 3); };
  const auto value = testing::MetricValue;
  std::string text = scrape();
  EXPECT_GT(value(text, "varnu_opcua_readings_read_total{service=\"3\"}"), 0) << text;
  EXPECT_GT(value(text, "varnu_opcua_changes_received_total{service=\"3\"}"), 0) << text;
  EXPECT_GT(value(text, "varnu_opcua_readings_sent_total{service=\"3\"}"), 0) << text;
  EXPECT_EQ(value(text, "varnu_opcua_sessions{service=\"3\",state=\"connected\"}"), 2) << text;  // reader, monitor
  EXPECT_GT(value(text, "varnu_opcua_last_reading_timestamp_seconds{service=\"3\"}"), NowMillis() / 1000.0 - 10);
  EXPECT_THAT(ReadFile(root_ / "var/lib/varnu-gateway/metrics/opcua_3.json"),
              HasSubstr("127.0.0.1:" + std::to_string(base + 3)));
  // The service file saved by the connector keeps the setting.
  EXPECT_THAT(ReadFile(service_file()), HasSubstr("metrics_port: " + std::to_string(base)));

  plc->Kill();
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && value(text = scrape(), "varnu_opcua_sessions{service=\"3\",state=\"connected\"}") != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(value(text, "varnu_opcua_sessions{service=\"3\",state=\"connected\"}"), 0) << text;
  EXPECT_GE(value(text, "varnu_opcua_sessions{service=\"3\",state=\"reconnecting\"}"), 1) << text;
  EXPECT_GE(value(text, "varnu_opcua_reconnects_total{service=\"3\"}"), 1) << text;
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
  EXPECT_FALSE(fs::exists(root_ / "var/lib/varnu-gateway/metrics/opcua_3.json"));
}

// A link that goes down and comes back again and again makes the interval reader replace its
// client each time the old one has not recovered yet. Each replaced client's session must end
// on the server: left to its 20-minute timeout, one a cycle fills a PLC's table (10-32
// sessions) within minutes and the PLC refuses every new session. VARNU_FLAP_CYCLES runs it
// longer.
TEST_F(Connector, AFlappingLinkLeavesNoSessionsBehindOnThePlc) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  testing::Link link(plc.port());
  const std::string through_link = "opc.tcp://127.0.0.1:" + std::to_string(link.port()) + "/UA/Test";
  WriteServiceFile(through_link, kCounterBothWays, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
  Start();
  const auto both_since = ReadAndMonitoredSince;
  ASSERT_TRUE(both_since(0)(PullUntil(both_since(0)))) << Output();
  EXPECT_EQ(plc.SessionCount(), 2);  // the reader's and the monitor's

  const char* asked = std::getenv("VARNU_FLAP_CYCLES");
  const int cycles = asked != nullptr ? std::max(1, std::atoi(asked)) : 4;
  int most = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    // The old client tries again each 5 s, the reader at most each 15 s: in a cycle of 13 s,
    // 2 down, the reader's try falls now and then into the seconds after the link is back
    // and before the old client is.
    link.SetDown(true);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    link.SetDown(false);
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const int sessions = plc.SessionCount();
    std::cout << "sessions on the server after cut " << cycle << ": " << sessions << "\n";
    most = std::max(most, sessions);
  }
  EXPECT_THAT(Output(), HasSubstr("Reconnecting OPC UA client"));  // the reader did replace its client
  EXPECT_LE(most, 2) << Output();
  const int64_t up = NowMillis();
  pulled_.clear();
  EXPECT_TRUE(both_since(up)(PullUntil(both_since(up), std::chrono::seconds(30)))) << Output();
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
  EXPECT_EQ(plc.SessionCount(), 0);
}

// A connector killed without a goodbye (SIGKILL, the OOM killer, a power cut) leaves its
// sessions on the PLC for their 20-minute timeout, and a PLC has room for a handful: the
// runs that replace it would soon be refused (BadTooManySessions), and every reading with
// them. Each run closes what the one before left: over the None policy, and over a signed
// and encrypted channel with a login, where the takeover is signed over the newest nonce.
TEST_F(Connector, EachRunClosesTheSessionsTheKilledRunBeforeItLeftOnThePlc) {
  testing::OpcuaServer plc(0, /*max_sessions=*/3);  // a run holds two: the reader's and the monitor's
  ASSERT_TRUE(plc.ready()) << plc.output();
  const std::string record = root_ / "var/lib/varnu-gateway/opcua/sessions_3";
  const struct {
    const char* name;
    std::string options;
    std::string authentication;
  } ways[] = {
      {"None, anonymous", kCounterBothWays, ""},
      {"Basic256Sha256 SignAndEncrypt, a login",
       std::string(kCounterBothWays) + "  gencert: true\n  certfile: \"" + root_ / "client.pem" +
           "\"\n  keyfile: \"" + root_ / "client.key" + "\"\n",
       "authenticationoption:\n  encryptmethod: \"Basic256Sha256\"\n  signmethod: \"SignAndEncrypt\"\n"
       "  authmode: \"username\"\n  username: \"operator\"\n  password: \"secret-pw\"\n"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    WriteServiceFile(plc.url(), way.options, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
    std::ofstream(service_file(), std::ios::app) << way.authentication;
    for (int run = 1; run <= 4; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const int64_t started = NowMillis();
      Start();
      pulled_.clear();
      ASSERT_TRUE(ReadAndMonitoredSince(started)(PullUntil(ReadAndMonitoredSince(started)))) << Output();
      EXPECT_EQ(plc.SessionCount(), 2);
      if (run > 1) {
        EXPECT_THAT(Output(), HasSubstr("earlier run left: 2 closed, 0 gone already")) << Output();
      }
      // The last run ends as planned: it closes its own, and the record is empty for the next.
      connector_->Signal(run < 4 ? SIGKILL : SIGTERM);
      EXPECT_EQ(connector_->Wait(), run < 4 ? -SIGKILL : 1);
    }
    EXPECT_EQ(plc.SessionCount(), 0);
    EXPECT_EQ(ReadFile(record), "");
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A PLC that states 100 nodes per Read and 100 monitored items per call, as embedded
// stacks commonly do: a session of 150 nodes is read each second in requests that fit and
// monitored with items created in calls that fit; every node arrives both ways, and
// neither way ever meets BadTooManyOperations.
TEST_F(Connector, APlcThatStatesOperationLimitsGetsRequestsThatFit) {
  testing::OpcuaServer plc(0, 0, "read=100,monitored=100");
  ASSERT_TRUE(plc.ready()) << plc.output();
  constexpr int kNodes = 150;
  std::vector<std::array<std::string, 3>> nodes;
  for (int i = 0; i < kNodes; ++i)
    nodes.push_back({"ns=1;s=Bulk." + std::to_string(i), "dp-" + std::to_string(i), "Plant/Bulk/B" + std::to_string(i)});
  WriteServiceFile(plc.url(), kCounterBothWays, nodes);
  Start();
  const auto every_node_both_ways = [](const std::vector<Data>& got) {
    std::set<std::string> read, monitored;
    for (const Data& d : got) (d.NodeId.find("bulk") != std::string::npos ? read : monitored).insert(d.NodeId);
    return read.size() == kNodes && monitored.size() == kNodes;
  };
  EXPECT_TRUE(every_node_both_ways(PullUntil(every_node_both_ways, std::chrono::seconds(60)))) << Output();
  EXPECT_THAT(Output(), Not(HasSubstr("BadTooManyOperations")));
  EXPECT_TRUE(connector_->running()) << Output();
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// A left session belongs to the server it was held at. Pointed at another PLC after a
// kill, the next run sends none of the old PLC's tokens there (it says whose they are);
// pointed back within their timeout, the run after closes them on their own PLC, which
// would otherwise refuse it for want of room.
TEST_F(Connector, LeftSessionsAreClosedOnlyOnTheServerTheyWereHeldAt) {
  testing::OpcuaServer plc(0, /*max_sessions=*/3), other(0, /*max_sessions=*/3);
  ASSERT_TRUE(plc.ready()) << plc.output();
  ASSERT_TRUE(other.ready()) << other.output();
  const auto run = [&](const testing::OpcuaServer& at, int signal) {
    WriteServiceFile(at.url(), kCounterBothWays, {{"ns=1;s=Counter", "dp-counter", "Plant/Counter"}});
    const int64_t started = NowMillis();
    Start();
    pulled_.clear();
    const bool delivered = ReadAndMonitoredSince(started)(PullUntil(ReadAndMonitoredSince(started)));
    const std::string output = Output();
    connector_->Signal(signal);
    (void)connector_->Wait();
    EXPECT_TRUE(delivered) << output;
    return output;
  };
  (void)run(plc, SIGKILL);
  ASSERT_EQ(plc.SessionCount(), 2);
  const std::string elsewhere = run(other, SIGTERM);
  EXPECT_THAT(elsewhere, HasSubstr("2 OPC UA sessions an earlier run left belong to another server")) << elsewhere;
  EXPECT_THAT(elsewhere, Not(HasSubstr("Closing 2 OPC UA sessions")));
  EXPECT_EQ(other.SessionCount(), 0);
  EXPECT_EQ(plc.SessionCount(), 2);  // still held there, and still in the record
  const std::string back = run(plc, SIGTERM);
  EXPECT_THAT(back, HasSubstr("earlier run left: 2 closed, 0 gone already")) << back;
  EXPECT_EQ(plc.SessionCount(), 0);
}

// Browsing from a root: the first start provisions a datapoint per Object and Variable and
// saves the ids the portal returns, ending for its restart; the next start finds nothing
// new, sends nothing, and its readings carry those ids; a node gone from the server makes
// the start after it provision again.
TEST_F(Connector, BrowsingProvisionsDatapointsWhoseIdsTheReadingsCarry) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  testing::HttpRecorder portal(testing::ProvisioningPortal());
  const auto write_file = [&](bool interval) {
    WriteBrowsingServiceFile(plc.url(), "ns=1;s=Provision", portal.port(),
                             std::string("  intervalenabled: ") + (interval ? "true" : "false") +
                                 "\n  readcycle: \"* * * * * *\"\n");
  };
  const auto datapoint_requests = [&] {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : portal.requests())
      if (r.path == "/api/v1/gateway/datapoints/create") out.push_back(r);
    return out;
  };
  write_file(false);
  Start();
  EXPECT_EQ(connector_->Wait(), 1) << Output();
  ASSERT_EQ(datapoint_requests().size(), 1u) << Output();
  const testing::RecordedRequest sent = datapoint_requests()[0];
  EXPECT_EQ(sent.headers.find("Authorization")->second, "key-7");
  bool upserted = false;
  for (const auto& r : portal.requests()) {
    if (r.path != "/api/v1/gateway/services/upsertservice") continue;
    upserted = true;
    EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer key-7");
    EXPECT_EQ(r.body, std::string(R"({"gatewayId":")") + kGateway +
                          R"(","serviceId":"3","serviceName":"opcua_3","serviceVariant":"opcua"})");
  }
  EXPECT_TRUE(upserted);
  const nlohmann::json points = nlohmann::json::parse(sent.body);
  ASSERT_GE(points.size(), 17u);
  EXPECT_EQ(points[0]["Topic"], "Provision");
  EXPECT_EQ(points[0]["ParentID"], "");
  std::map<std::string, nlohmann::json> by_topic;
  for (const auto& p : points) by_topic[p["Topic"].get<std::string>()] = p;
  const nlohmann::json& speed = by_topic["Provision/Line1/Speed"];
  EXPECT_EQ(speed["Options"]["Datatype"], "Double");
  EXPECT_EQ(speed["Options"]["IdentifierType"], "string");
  EXPECT_EQ(speed["Options"]["Identifier"], "Provision.Line1.Speed");
  EXPECT_EQ(speed["ParentID"], by_topic["Provision/Line1"]["_id"]);
  EXPECT_EQ(speed["GatewayUID"], kGateway);
  EXPECT_EQ(by_topic["Provision/Line1/Level"]["Options"]["Datatype"], "UInt16");
  EXPECT_EQ(by_topic["Provision/Line1/Offset"]["Options"]["Datatype"], "");
  EXPECT_EQ(by_topic["Provision/CurrentTime"]["Options"]["IdentifierType"], "unknown");
  EXPECT_EQ(by_topic["Provision/CurrentTime"]["Options"]["Identifier"], "");
  EXPECT_EQ(by_topic.count("Provision/D1/D2/D3/D4/D5/D6/D7/D8/D9/Leaf10"), 1u);
  for (const auto& [topic, p] : by_topic) EXPECT_EQ(topic.find("Leaf12"), std::string::npos) << topic;
  // The answer gave ids in request order: the saved file holds Speed's.
  size_t speed_index = 0;
  while (points[speed_index]["Topic"] != "Provision/Line1/Speed") ++speed_index;
  const std::string speed_id = testing::PortalDatapointId(speed_index);
  EXPECT_THAT(ReadFile(service_file()), HasSubstr(std::string("mongoid: \"") + speed_id + "\""));

  {
    // The saved file with interval reading on: the same file, one key changed.
    std::string file = ReadFile(service_file());
    const size_t at = file.find("intervalenabled: false");
    ASSERT_NE(at, std::string::npos);
    file.replace(at, 22, "intervalenabled: true");
    std::ofstream(service_file()) << file;
  }
  Start();
  ASSERT_TRUE(WaitForOutput("[Info] No new NodeIds found")) << Output();
  const auto speed_read = [&](const std::vector<Data>& got) { return !Of(got, "ns=1;s=Provision.Line1.Speed").empty(); };
  const std::vector<Data> readings = PullUntil(speed_read);
  ASSERT_TRUE(speed_read(readings)) << Output();
  EXPECT_EQ(Of(readings, "ns=1;s=Provision.Line1.Speed")[0].MongoId, speed_id);
  EXPECT_EQ(Of(readings, "ns=1;s=Provision.Line1.Speed")[0].Path, "Provision/Line1/Speed");
  EXPECT_EQ(datapoint_requests().size(), 1u);
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);

  ASSERT_TRUE(plc.Command("remove-count"));
  Start();
  EXPECT_EQ(connector_->Wait(), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("[Info] Change found"));
  ASSERT_EQ(datapoint_requests().size(), 2u);
  EXPECT_THAT(datapoint_requests()[1].body, Not(HasSubstr("Provision/Line1/Count")));
}

// A variable under several parents and a reference back up, as real address spaces have
// them: the first start provisions one datapoint per node; the second finds no change and
// reads (before, every start counted as changed and restarted for ever).
TEST_F(Connector, ATreeWithNodesUnderSeveralParentsIsProvisionedOnce) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  testing::HttpRecorder portal(testing::ProvisioningPortal());
  WriteBrowsingServiceFile(plc.url(), "ns=1;s=Twice", portal.port(),
                           "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n");
  Start();
  EXPECT_EQ(connector_->Wait(), 1) << Output();
  std::vector<std::string> topics;
  for (const auto& r : portal.requests())
    if (r.path == "/api/v1/gateway/datapoints/create")
      for (const auto& p : nlohmann::json::parse(r.body)) topics.push_back(p["Topic"]);
  EXPECT_THAT(topics, ::testing::ElementsAre("Twice", "Twice/Shared", "Twice/A", "Twice/B"));
  EXPECT_EQ(testing::Occurrences(ReadFile(service_file()), "nodeid: \"ns=1;s=Twice.Shared\""), 1u);

  Start();
  ASSERT_TRUE(WaitForOutput("[Info] No new NodeIds found")) << Output();
  const auto shared = [&](const std::vector<Data>& got) { return !Of(got, "ns=1;s=Twice.Shared").empty(); };
  ASSERT_TRUE(shared(PullUntil(shared))) << Output();
  EXPECT_EQ(Of(pulled_, "ns=1;s=Twice.Shared")[0].Path, "Twice/Shared");
  EXPECT_TRUE(connector_->running());
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// `failonnull` with browsing: a restart re-browses, which mends a node the PLC no longer
// has, but not one that is there and cannot be read (no access, as for Guarded/Secret).
// Such a node, unreadable since the start, is named once and the others are read; ending
// for it would restart the connector every cycle and deliver nothing, ever. A node that
// read good and then went missing still ends the process for its restart.
TEST_F(Connector, FailOnNullRestartsForANodeThatWentMissingNotForOneNeverReadable) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  testing::HttpRecorder portal(testing::ProvisioningPortal());
  WriteBrowsingServiceFile(plc.url(), "ns=1;s=Guarded", portal.port(),
                           "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n  failonnull: true\n");
  Start();
  EXPECT_EQ(connector_->Wait(), 1) << Output();  // provisioned Guarded, Open and Secret
  ASSERT_THAT(ReadFile(service_file()), HasSubstr("ns=1;s=Guarded.Secret"));

  Start();
  ASSERT_TRUE(WaitForOutput("[Info] No new NodeIds found")) << Output();
  const auto three_reads = [&](const std::vector<Data>& got) { return Of(got, "ns=1;s=Guarded.Open").size() >= 3; };
  ASSERT_TRUE(three_reads(PullUntil(three_reads))) << Output();
  EXPECT_TRUE(connector_->running()) << Output();
  EXPECT_EQ(testing::Occurrences(Output(), "Node ns=1;s=Guarded.Secret has not read good since the start"), 1u)
      << Output();
  EXPECT_THAT(Output(), Not(HasSubstr("Missing node/value detected")));

  ASSERT_TRUE(plc.Command("remove Guarded.Open"));
  EXPECT_EQ(connector_->Wait(std::chrono::seconds(20)), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("[Warn] Missing node/value detected during interval read, shutting down service for restart"));
}

// A portal that refuses the datapoints, or is not there: the refusal is logged with its
// body (the failure with its reason), the file keeps its node list, and the connector goes
// on with the browsed one.
TEST_F(Connector, AProvisioningThatFailsLeavesTheFileAndTheConnectorGoesOn) {
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  testing::HttpRecorder portal([](const testing::RecordedRequest& r) {
    if (r.path != "/api/v1/gateway/datapoints/create") return testing::RecordedAnswer{};
    return testing::RecordedAnswer{401, "{\"error\": \"bad key\"}\n"};
  });
  std::ofstream(service_file()) << "service_id: \"3\"\ngrpc_urls: [\"" << buffer_.address()
                                << "\"]\nopcuaoption:\n  url_opcua: \"" << plc.url()
                                << "\"\n  browseenabled: true\n  rootnode: \"ns=1;s=Twice\"\n  protocol: \"http\"\n"
                                << "  baseurl: \"127.0.0.1:" << portal.port() << "\"\n  intervalenabled: false\n";
  Start();
  ASSERT_TRUE(WaitForOutput("[Info] Browse completed successfully.")) << Output();
  EXPECT_THAT(Output(), HasSubstr("Datapoints rejected with status 401, keeping the stored nodes: {\\\"error\\\": \\\"bad key\\\"}"));
  EXPECT_THAT(ReadFile(service_file()), HasSubstr("nodes: {}"));
  EXPECT_EQ(connector_->Wait(std::chrono::milliseconds(500)), -1000) << "the connector ended";
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);

  // A portal that is not there at all: logged, and the connector goes on all the same.
  std::string file = ReadFile(service_file());
  const std::string portal_at = "127.0.0.1:" + std::to_string(portal.port());
  file.replace(file.find(portal_at), portal_at.size(), "127.0.0.1:" + std::to_string(testing::FreePort()));
  std::ofstream(service_file()) << file;
  Start();
  ASSERT_TRUE(WaitForOutput("[Info] Interval reading: false")) << Output();
  EXPECT_THAT(Output(), HasSubstr("Error during browsing: Post"));
  EXPECT_EQ(connector_->Wait(std::chrono::milliseconds(500)), -1000) << "the connector ended";
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// A pushed node list for this instance is merged into the saved file, which restarts it.
TEST_F(Connector, APushedNodeListIsSavedAndRestartsIt) {
  WriteServiceFile("opc.tcp://-", "  intervalenabled: false\n", {{"ns=2;s=Kept", "dp-kept", "Kept"}});
  Start();
  ASSERT_TRUE(WaitForOutput("established")) << Output();
  Relay("config", payload::Encode(payload::SetNode{
                      "3", R"({"nodeIds": [{"namespaceIndex": 2, "identifierType": "string", "identifier": "Line1.Speed",)"
                           R"( "uid": "dp-speed", "path": "Line1/Speed"}]})"}));
  EXPECT_EQ(connector_->Wait(), 1);
  const std::string file = ReadFile(service_file());
  EXPECT_THAT(file, HasSubstr("nodeid: \"ns=2;s=Line1.Speed\""));
  EXPECT_THAT(file, HasSubstr("mongoid: \"dp-speed\""));
  EXPECT_THAT(file, HasSubstr("mongoid: \"dp-kept\""));
}

}  // namespace
}  // namespace varnu::opcua
