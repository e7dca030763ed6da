// varnu-opcua as a process against an OPC UA server that answers oddly or hostilely (the
// raw test server, scripted per request): values that cannot be converted, stale values
// with a bad status, responses built to blow up memory, a browse without end, a start-up
// that never finishes and a password inside the server's address. Whatever the server
// sends, the connector logs it, stays within bounded memory and goes on (or ends with
// its usual status where its Part says a failure ends it).
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "tests/opcua/connector_fixture.h"
#include "tests/peers/free_port.h"
#include "tests/peers/raw_opcua_server.h"
#include "ua/binary.h"
#include "ua/messages.h"

namespace varnu::opcua {
namespace {

using namespace connector_fixture;  // NOLINT
using testing::RawOpcuaServer;
namespace id = ua::encoding_id;

// The highest resident memory of a process so far, in MB.
size_t PeakMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

class HostileServer : public Connector {
 protected:
  void SetUp() override {
    Connector::SetUp();
    ASSERT_TRUE(server_.ready());
  }
  RawOpcuaServer server_;
};

// The first node a Read request asks for.
std::string FirstNodeRead(const RawOpcuaServer::Request& r) {
  ua::Decoder d(r.body);
  double max_age = 0;
  int32_t timestamps = 0;
  size_t n = 0;
  ua::NodeId node;
  if (!(d.Double(max_age) && d.Int32(timestamps) && d.ArrayLength(n) && n > 0 && d.NodeId(node))) return "";
  return ua::ToString(node);
}

ua::Variant EmptyHugeMatrix() { return ua::Variant::ArrayOf(ua::TypeId::kInt32, {}, {2147483647, 0}); }

// A matrix of no element and 2^31-1 rows (21 bytes on the wire) and a value whose source
// is lost (BadNoCommunication with the last value): neither is a reading, and neither ends
// the connector, by interval reading or by subscription.
TEST_F(HostileServer, ValuesThatAreNoReadingsAreSkippedAndNeverEndTheProcess) {
  server_.SetReadValue([](const std::string& node, uint32_t attribute) -> std::optional<std::string> {
    if (attribute != 13) return std::nullopt;
    if (node == "ns=1;s=Matrix") return RawOpcuaServer::DataValueOf(EmptyHugeMatrix());
    if (node == "ns=1;s=Stale") return RawOpcuaServer::DataValueOf(ua::Variant::Of(42.0), 0x80310000);
    if (node == "ns=1;s=Good") return RawOpcuaServer::DataValueOf(ua::Variant::Of(int32_t{5}));
    return std::nullopt;
  });
  WriteServiceFile(server_.url(),
                   "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n  monitorenabled: true\n"
                   "  monitorinterval: 200\n  samplinginterval: 100\n",
                   {{"ns=1;s=Matrix", "dp-m", "M"}, {"ns=1;s=Stale", "dp-s", "S"}, {"ns=1;s=Good", "dp-g", "G"}});
  Start();
  ASSERT_TRUE(WaitForOutput("[Info] Interval reading: true")) << Output();
  ASSERT_TRUE(server_.WaitForCount(id::kPublishRequest, 1));
  server_.SendDataChange("ns=1;s=Matrix", RawOpcuaServer::DataValueOf(EmptyHugeMatrix()));
  server_.SendDataChange("ns=1;s=Stale", RawOpcuaServer::DataValueOf(ua::Variant::Of(42.0), 0x80310000));
  ASSERT_TRUE(server_.WaitForCount(id::kPublishRequest, 2));
  server_.SendDataChange("ns=1;s=Good", RawOpcuaServer::DataValueOf(ua::Variant::Of(int32_t{8})));

  const auto done = [](const std::vector<Data>& got) {
    bool read = false, changed = false;
    for (const Data& d : got) {
      read |= d.Value == payload::Value::Int(5);
      changed |= d.Value == payload::Value::Int(8);
    }
    return read && changed;
  };
  const std::vector<Data> readings = PullUntil(done);
  ASSERT_TRUE(done(readings)) << Output();
  for (const Data& d : readings) EXPECT_EQ(d.MongoId, "dp-g") << d.NodeId << " " << payload::DebugString(d.Value);
  EXPECT_TRUE(connector_->running()) << Output();
  EXPECT_THAT(Output(), HasSubstr("Node ns=1;s=Matrix has a value that cannot be forwarded, skipping: an empty matrix"));
  EXPECT_THAT(Output(), HasSubstr("Node ns=1;s=Stale returned status BadNoCommunication"));
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// Read responses built to claim far more memory than they carry: arrays of the Null type
// (no bytes per element) and a million empty structures. Each is a decoding error for
// that read; the reads after it deliver again, and the process stays small.
TEST_F(HostileServer, ResponsesThatAmplifyMemoryAreDecodingErrors) {
  std::atomic<int> hostile{4};
  server_.Handle(id::kReadRequest, [&](const RawOpcuaServer::Request& r) -> std::optional<RawOpcuaServer::Answer> {
    if (FirstNodeRead(r) != "ns=1;s=Good" || hostile.load() <= 0) return std::nullopt;  // the keep-alive, or done
    const int round = hostile.fetch_sub(1);
    std::string body = RawOpcuaServer::Encoded([](ua::Encoder& e) { e.Int32(1); });
    if (round % 2 == 0) {
      // One DataValue holding a Variant array of 200,000 Variants, each claiming an
      // array of the Null type of a million elements: 1 MB on the wire.
      body += RawOpcuaServer::Encoded([](ua::Encoder& e) {
        e.Byte(0x01);
        e.Byte(0x80 | 24);
        e.Int32(200'000);
        for (int i = 0; i < 200'000; ++i) {
          e.Byte(0x80);
          e.Int32(1'000'000);
        }
      });
    } else {
      body += RawOpcuaServer::Encoded([](ua::Encoder& e) {
        e.Byte(0x01);
        e.Byte(0x80 | 23);
        e.Int32(1'000'000);
      }) + std::string(1'000'000, '\0');
    }
    return RawOpcuaServer::Answer{id::kReadResponse, body + RawOpcuaServer::Encoded([](ua::Encoder& e) { e.Int32(-1); })};
  });
  server_.SetReadValue([](const std::string& node, uint32_t attribute) -> std::optional<std::string> {
    if (node == "ns=1;s=Good" && attribute == 13) return RawOpcuaServer::DataValueOf(ua::Variant::Of(int32_t{5}));
    return std::nullopt;
  });
  WriteServiceFile(server_.url(), "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n", {{"ns=1;s=Good", "dp-g", "G"}});
  Start();
  const auto delivered = [](const std::vector<Data>& got) { return !got.empty(); };
  ASSERT_TRUE(delivered(PullUntil(delivered, std::chrono::seconds(60)))) << Output();
  EXPECT_LE(hostile.load(), 0);
  EXPECT_THAT(Output(), HasSubstr("BadEncodingLimitsExceeded"));
  EXPECT_THAT(Output(), HasSubstr("an array of the Null type"));
  EXPECT_TRUE(connector_->running()) << Output();
  EXPECT_LT(PeakMegabytes(connector_->pid()), 300u);
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// A PLC whose values are large arrays (100,000 Doubles, 800 kB a change) while the buffer
// hangs: what waits in the connector's queues is bounded by its bytes, not by its count
// alone (thousands of changes), so memory stays bounded; changes that find no room are
// dropped with a warning, as when the queues are full, and readings flow again once the
// buffer is back.
TEST_F(HostileServer, LargeValuesWhileTheBufferHangsKeepMemoryBounded) {
  WriteServiceFile(server_.url(), "  monitorenabled: true\n  monitorinterval: 100\n  samplinginterval: 100\n",
                   {{"ns=1;s=Big", "dp-b", "B"}});
  Start();
  ASSERT_TRUE(server_.WaitForCount(id::kPublishRequest, 1)) << Output();
  std::vector<ua::Scalar> doubles(100'000);
  for (size_t i = 0; i < doubles.size(); ++i) doubles[i] = static_cast<double>(i);
  const std::string big = RawOpcuaServer::DataValueOf(ua::Variant::ArrayOf(ua::TypeId::kDouble, doubles));
  server_.SendDataChange("ns=1;s=Big", big);
  const auto arrived = [](const std::vector<Data>& got) { return !got.empty(); };
  ASSERT_TRUE(arrived(PullUntil(arrived))) << Output();

  buffer_.Pause();
  constexpr int kChanges = 1500;  // 1.2 GB on the wire
  for (int i = 0; i < kChanges; ++i) {
    // One change a Publish response: each waits for a request the client has out.
    ASSERT_TRUE(server_.WaitForCount(id::kPublishRequest, static_cast<size_t>(i) + 3)) << Output();
    server_.SendDataChange("ns=1;s=Big", big);
  }
  const size_t peak = PeakMegabytes(connector_->pid());
  std::cout << "connector peak after " << kChanges << " changes of 800 kB with the buffer hung: " << peak << " MB\n";
  EXPECT_LT(peak, 600u);
  EXPECT_TRUE(connector_->running()) << Output();

  buffer_.Resume();
  pulled_.clear();
  ASSERT_TRUE(arrived(PullUntil(arrived, std::chrono::seconds(60)))) << Output();
  EXPECT_EQ(pulled_.front().MongoId, "dp-b");
  connector_->Signal(SIGTERM);
  EXPECT_EQ(connector_->Wait(), 1);
}

// The attributes the browse reads of a node: an Object named after the last part of its
// identifier.
std::optional<std::string> ObjectAttributes(const std::string& node, uint32_t attribute) {
  switch (attribute) {
    case 1: return RawOpcuaServer::DataValueOf(ua::Variant::Of(*ua::ParseNodeId(node)));
    case 2: return RawOpcuaServer::DataValueOf(ua::Variant::Of(int32_t{1}));
    case 3: return RawOpcuaServer::DataValueOf(ua::Variant::Of(ua::QualifiedName{1, ua::String{node.substr(7)}}));
    default: return RawOpcuaServer::DataValueOf(ua::Variant(), 0x80350000);  // BadAttributeIdInvalid
  }
}

// A server that answers the browse of one node with a thousand references and a
// continuation point, for ever: the walk ends with an error at its cap, the connector
// ends as a failed browse does, its file keeps the stored list, and memory stays bounded.
TEST_F(HostileServer, ABrowseWithoutEndIsCutAtItsCap) {
  server_.SetReadValue(ObjectAttributes);
  const auto endless = [](const RawOpcuaServer::Request&, uint32_t type) {
    return RawOpcuaServer::Answer{type, RawOpcuaServer::Encoded([](ua::Encoder& e) {
                                    e.Int32(1);
                                    e.UInt32(0);
                                    e.ByteString("more");
                                    e.Int32(1000);
                                    for (int i = 0; i < 1000; ++i) {
                                      e.NodeId(ua::NodeId::Numeric(0, 35));
                                      e.Boolean(true);
                                      e.ExpandedNodeId({ua::NodeId::Text(1, "Child" + std::to_string(i))});
                                      e.QualifiedName({1, ua::String{"Child"}});
                                      e.LocalizedText({std::nullopt, "Child"});
                                      e.Int32(1);
                                      e.ExpandedNodeId({ua::NodeId::Numeric(0, 61)});
                                    }
                                    e.Int32(-1);
                                  })};
  };
  server_.Handle(id::kBrowseRequest, [&](const RawOpcuaServer::Request& r) { return endless(r, id::kBrowseResponse); });
  std::atomic<int> released{0};
  server_.Handle(id::kBrowseNextRequest, [&](const RawOpcuaServer::Request& r) {
    if (!r.body.empty() && r.body[0] != 0) ++released;  // ReleaseContinuationPoints comes first
    return endless(r, id::kBrowseNextResponse);
  });
  WriteServiceFile(server_.url(), "  browseenabled: true\n  rootnode: \"ns=1;s=Root\"\n  intervalenabled: false\n",
                   {{"ns=1;s=Kept", "dp-kept", "Kept"}});
  Start();
  EXPECT_EQ(connector_->Wait(std::chrono::seconds(60)), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("Error during browsing"));
  EXPECT_THAT(Output(), HasSubstr("more than 100000 references of one node"));
  const std::string file = ReadFile(service_file());
  EXPECT_THAT(file, HasSubstr("mongoid: \"dp-kept\""));
  EXPECT_THAT(file, Not(HasSubstr("Child")));
  // The continuation point of each cut browse was given back, once: a release per Browse
  // that began a chain at most.
  EXPECT_GE(server_.Count(id::kBrowseNextRequest), 100u);
  EXPECT_GE(released.load(), 1);
  EXPECT_LE(static_cast<size_t>(released.load()), server_.Count(id::kBrowseRequest));
}

// SIGTERM while the start-up waits on a server that does not answer (a browse, or a
// session being created) ends the process within moments, with its usual status.
TEST_F(HostileServer, AStopDuringStartUpEndsItAtOnce) {
  server_.SetReadValue(ObjectAttributes);
  const struct {
    uint32_t silent_request;
    const char* options;
  } cases[] = {
      {id::kBrowseRequest, "  browseenabled: true\n  rootnode: \"ns=1;s=Root\"\n  intervalenabled: false\n"},
      {id::kCreateSessionRequest, "  intervalenabled: true\n  readcycle: \"* * * * * *\"\n"},
  };
  for (const auto& c : cases) {
    server_.Handle(c.silent_request, [](const RawOpcuaServer::Request&) { return RawOpcuaServer::Silence(); });
    WriteServiceFile(server_.url(), c.options, {{"ns=1;s=Good", "dp-g", "G"}});
    const size_t asked = server_.Count(c.silent_request);
    Start();
    ASSERT_TRUE(server_.WaitForCount(c.silent_request, asked + 1)) << Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connector_->Signal(SIGTERM);
    EXPECT_EQ(connector_->Wait(std::chrono::seconds(2)), 1) << c.silent_request << "\n" << Output();
    server_.Handle(c.silent_request, nullptr);
  }
}

// A user and password written into the server's address never reach a log line, the log
// file or an error, nor the server: the failure names the host alone.
TEST_F(HostileServer, APasswordInTheAddressIsNeverShown) {
  WriteServiceFile("opc.tcp://operator:secret-pw@127.0.0.1:" + std::to_string(testing::FreePort()),
                   "  intervalenabled: true\n", {{"ns=1;s=Good", "dp-g", "G"}});
  Start();
  EXPECT_EQ(connector_->Wait(), 1);
  const std::string everything = Output() + ReadFile(root_ / "var/log/opcuaLogs_3.log");
  EXPECT_THAT(everything, HasSubstr("error getting endpoints"));
  EXPECT_THAT(everything, HasSubstr("connect 127.0.0.1"));
  EXPECT_THAT(everything, Not(HasSubstr("secret-pw")));
}

}  // namespace
}  // namespace varnu::opcua
