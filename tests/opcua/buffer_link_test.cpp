// The connector's buffer link against a real varnu-buffer: sends reach every buffer that
// is up, the command stream hands on what the buffer relays and comes back after the
// buffer restarts, and commands act only for their instance.
#include "opcua/buffer_link.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>

#include "common/payload/codec.h"
#include "opcua/commands.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/free_port.h"
#include "tests/peers/temp_root.h"

namespace varnu::opcua {
namespace {

using payload::Data;
using routesgRPC::SendMessage;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class LinkToBuffer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(buffer_.ready()); }
  std::string address() const { return buffer_.address(); }
  // Relays as the bridge does, once a connector stream is registered.
  void Relay(const std::string& type, const std::string& msg) {
    const grpc::Status s = buffer_.Relay(type, msg);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  testing::TempRoot root_;
  testing::BufferProcess buffer_{root_.path(), VARNU_BUFFER_BINARY};
};

TEST_F(LinkToBuffer, EveryMessageReachesTheBufferThatIsUp) {
  const std::string down = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto link = BufferLink::Connect({down, address()});
  Data d;
  d.NodeId = "ns=2;i=5";
  d.Value = payload::Value::Int(5);
  d.MongoId = "dp-5";
  SendMessage m;
  m.set_type("data");
  m.set_msg(payload::Encode(std::vector<Data>{d}));
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) link->Send(m);
  const auto took = Clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_THAT(log, HasSubstr("[Warn] Error sending data to " + down));
  EXPECT_EQ(buffer_.Pull().size(), 3u);
}

struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
  }
};

TEST_F(LinkToBuffer, CommandsActOnlyForTheirInstanceAndTheStreamComesBack) {
  auto link = BufferLink::Connect({address()});
  OpcuaConfig config;
  config.OpcuaOption.Nodes["ns=2;s=line1.speed"] = {"ns=2;s=Line1.Speed", "65a1b2c3d4e5f60718293a4b", "Line1/Speed",
                                                    std::nullopt, false};
  Recorded got;
  CommandHandlers handlers;
  handlers.write = [&](const payload::CMD& c) { got.Add("write " + c.NodeId + "=" + c.Value + " " + c.DataType); };
  handlers.set_nodes = [&](const std::string& nodes) { got.Add("nodes " + nodes); };
  handlers.set_root_node = [&](const std::string& root) { got.Add("root " + root); };
  handlers.send = [&](const SendMessage& m) { link->Send(m); };
  link->Join("7", [&](const SendMessage& m) { ProcessData(m, "7", config, handlers); }, std::chrono::milliseconds(200));

  const auto cmd = [](const std::string& receiver, const std::string& node, const std::string& value) {
    return payload::Encode(payload::CMD{receiver, node, value, "Double"});
  };
  Relay("cmd", cmd("opcua_8", "ns=2;s=Line1.Speed", "1"));               // another instance
  Relay("config", payload::Encode(payload::SetNode{"opcua_7", "[]"}));    // node lists carry the bare id
  Relay("data", payload::Encode(std::vector<Data>{Data{}}));              // not a command
  Relay("cmd", "{not: [yaml");                                            // logged, nothing else
  Relay("cmd", std::string(3 << 20, 'x'));
  Relay("cmd", cmd("opcua_7", "ns=2;s=Line1.Speed", "42.5"));
  Relay("cmd", cmd("opcua_7", "ns=2;i=999", "7"));
  Relay("config", payload::Encode(payload::SetNode{"7", "{\"ns=2;i=1\":{}}"}));
  Relay("rootnode", payload::Encode(payload::SetRootNode{"7", "ns=2;s=Line1"}));
  ASSERT_TRUE(got.WaitFor(4));
  EXPECT_THAT(got.events, ::testing::ElementsAre("write ns=2;s=Line1.Speed=42.5 Double", "write ns=2;i=999=7 Double",
                                                 "nodes {\"ns=2;i=1\":{}}", "root ns=2;s=Line1"));
  // Each write was acknowledged with the requested value as a text, the known node with
  // its datapoint and path.
  std::vector<Data> acks = buffer_.Pull();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].NodeId, "ns=2;s=Line1.Speed");
  EXPECT_EQ(acks[0].Value, payload::Value::String("42.5"));
  EXPECT_EQ(acks[0].MongoId, "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(acks[0].Path, "Line1/Speed");
  EXPECT_NEAR(static_cast<double>(acks[0].Timestamp),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              60'000);
  EXPECT_EQ(acks[1].MongoId, "");
  EXPECT_EQ(acks[1].Path, "");

  // The buffer restarts: the stream is joined again and commands flow.
  buffer_.Restart();
  ASSERT_TRUE(buffer_.ready());
  Relay("rootnode", payload::Encode(payload::SetRootNode{"7", "i=85"}));
  ASSERT_TRUE(got.WaitFor(5));
  EXPECT_EQ(got.events.back(), "root i=85");
}

}  // namespace
}  // namespace varnu::opcua
