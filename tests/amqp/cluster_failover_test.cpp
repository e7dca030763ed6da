// The real varnu-amqp and varnu-buffer against a real three-node RabbitMQ cluster: readings
// flow at a few thousand a second into a quorum queue of the cluster while the node the
// bridge uses is stopped, and later the next one killed. The bridge must move to another
// node within seconds each time, a command sent during the move must reach the connector,
// and the queue's ledger must hold every reading (repeats allowed, and counted).
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "amqp/broker_connection.h"
#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/amqp_queue.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/connector_stream.h"
#include "tests/peers/free_port.h"
#include "tests/peers/rabbitmq.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"

namespace varnu::amqp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using payload::Data;

// Reading number n: its value and timestamp say which it is.
Data Reading(int64_t n) {
  Data d;
  d.NodeId = "ns=2;i=" + std::to_string(n % 500);
  d.Value = payload::Value::Int(n);
  d.MongoId = "dp-" + std::to_string(n % 500);
  d.Timestamp = 1700000000000 + n;
  d.Path = "Line/" + std::to_string(n % 500);
  return d;
}

class BridgeOnACluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ready()) << cluster_.logs();
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/bufferConfig.yaml") << "grpc_port: " << buffer_port_ << "\n";
    std::ofstream(dir_ + "/opcuaConfig_3.yaml") << "service_id: \"3\"\n";
    std::ofstream(dir_ + "/amqpConfig.yaml")
        << "url:\n  amqp_protocol: amqp\n  amqp_host: \"" << cluster_.hosts() << "\"\n  amqp_port: \"5672\"\n"
        << "  amqp_user: guest\n  amqp_password: guest\n  amqp_vhost: /\n"
        << "gatewayuid: " << gw_ << "\npullrate: \"* * * * * *\"\nqueuewidth: \"5000\"\ndebugmode: true\n"
        << "grpc_urls: [\"127.0.0.1:" << buffer_port_ << "\"]\n";
    buffer_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, root_ / "buffer.out");
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(buffer_port_), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_ = routesgRPC::iotService::NewStub(channel);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- bridge output\n" << Output() << "---\n";
  }

  std::string Output() const { return testing::ReadFile(root_ / "amqp.out"); }
  // Seconds until the bridge has said `what` `times` times, or nothing after `limit`.
  std::optional<double> SecondsUntil(const std::string& what, size_t times, std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (testing::Occurrences(Output(), what) >= times)
        return std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  std::string InUse(size_t node) { return "Broker in use: 127.0.0.1:" + std::to_string(cluster_.node(node).port()); }

  // A write command as the broker's owner sends it, through `node`: published again until
  // the cluster confirms it (a queue whose leader was on the node that went refuses or
  // stays silent until it has a new one), for up to 30 s.
  bool Command(size_t node, const std::string& value) {
    BrokerSettings s;
    s.port = cluster_.node(node).port();
    const std::string body = R"({"value":")" + value + R"(","dataType":"String"})";
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      auto conn = BrokerConnection::Open(s);
      if (conn.ok() && (*conn)->Publish({"vrn-box", gw_ + ".opcua_3.write.ns.2.s.Line1.Mode", body, "application/json"})
                           .get()
                           .ok())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  testing::RabbitMqCluster cluster_{3};
  testing::TempRoot root_;
  const std::string dir_ = root_ / "etc/varnu-gateway";
  const int buffer_port_ = testing::FreePort();
  const std::string gw_ = "gw" + std::to_string(::getpid()) + "c";
  std::unique_ptr<testing::Child> buffer_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
};

TEST_F(BridgeOnACluster, MovesToAnotherNodeWhenItsNodeGoesAndLosesNoReading) {
  // The ledger: a quorum queue of the cluster, read through a node that stays up. Declared
  // through the second node, which leads it and which the bridge normally moves to first:
  // so the node killed later is usually the one that holds the ledger's leader and takes
  // the bridge's publications at once.
  const std::string ledger_name = "ledger-" + gw_;
  std::mutex mu;
  auto ledger = std::make_unique<testing::AmqpQueue>(
      testing::AmqpQueue::Durable(cluster_.node(1).port(), ledger_name, {"vrn.box.receive"}));
  size_t ledger_node = 1;
  testing::ConnectorStream connector(stub_.get());
  testing::Child bridge({VARNU_AMQP_BINARY}, root_ / "amqp.out");
  ASSERT_TRUE(SecondsUntil(InUse(0), 1, std::chrono::seconds(30))) << Output();
  ASSERT_TRUE(SecondsUntil("Registered route:", 5, std::chrono::seconds(20))) << Output();

  // ~4000 readings a second, in batches of 200, for the whole run.
  std::atomic<bool> feeding{true}, reading{true};
  std::atomic<int64_t> sent{0};
  std::thread feeder([&] {
    for (auto next = Clock::now(); feeding; next += std::chrono::milliseconds(50)) {
      std::vector<Data> batch;
      for (int i = 0; i < 200; ++i) batch.push_back(Reading(sent + i + 1));
      if (testing::SendReadings(*stub_, batch, std::chrono::seconds(10))) sent += 200;  // refused: the same go again
      std::this_thread::sleep_until(next);
    }
  });
  std::map<int64_t, int> copies;
  std::thread reader([&] {
    while (reading) {
      std::lock_guard lock(mu);
      auto m = ledger->Next(std::chrono::milliseconds(200), /*acknowledged=*/true);
      if (!m) continue;
      for (const auto& r : nlohmann::json::parse(m->body)) ++copies[r.at("value").get<int64_t>()];
    }
  });
  // Ends both threads however the test ends.
  struct Joined {
    std::atomic<bool>& feeding;
    std::atomic<bool>& reading;
    std::thread& feeder;
    std::thread& reader;
    ~Joined() {
      feeding = reading = false;
      if (feeder.joinable()) feeder.join();
      if (reader.joinable()) reader.join();
    }
  } joined{feeding, reading, feeder, reader};

  // The node in use goes, a command is sent through another during the move; the bridge
  // must be on another node within 10 s, and the command reach the connector.
  size_t in_use = 0;
  std::vector<double> moves;
  std::string path = "r1";  // the nodes the bridge used
  const auto move_away = [&](bool kill, size_t through, const std::string& command) {
    const size_t before = testing::Occurrences(Output(), "Broker in use:");
    const auto start = Clock::now();
    if (kill) cluster_.node(in_use).Stop();
    else cluster_.node(in_use).StopGracefully();
    EXPECT_TRUE(Command(through, command));
    ASSERT_TRUE(SecondsUntil("Broker in use:", before + 1, std::chrono::seconds(30))) << Output();
    moves.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_LT(moves.back(), 10.0);
    // A node whose queues are still electing leaders may refuse the routes, and the bridge
    // goes on to the next: the node in use is the one it stays on.
    for (size_t seen = 0, now = testing::Occurrences(Output(), "Broker in use:"); seen != now;) {
      seen = now;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      now = testing::Occurrences(Output(), "Broker in use:");
    }
    const std::string out = Output();
    const size_t last = out.rfind("Broker in use: 127.0.0.1:");
    const int port = std::stoi(out.substr(last + std::string("Broker in use: 127.0.0.1:").size()));
    size_t now = in_use;
    for (size_t i = 0; i < cluster_.size(); ++i)
      if (cluster_.node(i).port() == port) now = i;
    EXPECT_NE(now, in_use);
    in_use = now;
    path += " -> r" + std::to_string(in_use + 1);
    auto cmd = connector.Next("cmd", std::chrono::seconds(30));
    ASSERT_TRUE(cmd.has_value()) << "a command sent while the bridge moved did not arrive";
    EXPECT_THAT(cmd->msg(), ::testing::HasSubstr(command));
  };

  std::this_thread::sleep_for(std::chrono::seconds(4));
  move_away(/*kill=*/false, 2, "during the first move");  // stopped as its operator stops it
  // The stopped node back (a quorum needs two of three); the ledger read through the node
  // that is neither the stopped one nor the one in use.
  ASSERT_TRUE(cluster_.node(0).Restart()) << cluster_.logs();
  const size_t spare = in_use == 1 ? 2 : 1;
  if (ledger_node != spare) {
    std::lock_guard lock(mu);
    ledger = std::make_unique<testing::AmqpQueue>(
        testing::AmqpQueue::Durable(cluster_.node(spare).port(), ledger_name, {"vrn.box.receive"}));
    ledger_node = spare;
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  move_away(/*kill=*/true, spare, "during the second move");  // killed
  std::this_thread::sleep_for(std::chrono::seconds(4));
  feeding = false;
  feeder.join();

  // Every reading sent, at least once.
  const int64_t total = sent;
  int64_t missing = 0, repeats = 0;
  // A basic.get channel that read the ledger before its leader died may go on finding it
  // empty (RabbitMQ 3.10): the ledger is read on a fresh connection whenever a few seconds
  // bring nothing new.
  int64_t last_missing = -1;
  auto progress = Clock::now();
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    missing = 0;
    repeats = 0;
    {
      std::lock_guard lock(mu);
      for (int64_t n = 1; n <= total; ++n) {
        auto it = copies.find(n);
        if (it == copies.end()) ++missing;
        else repeats += it->second - 1;
      }
      if (missing != last_missing) {
        last_missing = missing;
        progress = Clock::now();
      } else if (missing > 0 && Clock::now() - progress > std::chrono::seconds(3)) {
        ledger = std::make_unique<testing::AmqpQueue>(
            testing::AmqpQueue::Durable(cluster_.node(ledger_node).port(), ledger_name, {"vrn.box.receive"}));
        progress = Clock::now();
      }
    }
    if (missing == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  reading = false;
  reader.join();
  // Where they are missing, as ranges of reading numbers (a pull is 4000 in a row).
  std::string gaps;
  for (int64_t n = 1, shown = 0; n <= total && shown < 10; ++n) {
    if (copies.count(n)) continue;
    int64_t end = n;
    while (end < total && !copies.count(end + 1)) ++end;
    gaps += " " + std::to_string(n) + "-" + std::to_string(end);
    n = end;
    ++shown;
  }
  if (!gaps.empty()) std::cout << "missing:" << gaps << "\n";
  std::cout << "readings sent " << total << ", missing " << missing << ", repeated " << repeats << "; moves took";
  for (double m : moves) std::cout << " " << m << " s";
  std::cout << "; nodes " << path << "\n";
  EXPECT_EQ(missing, 0) << "of " << total;
  EXPECT_GT(total, 40000);
  EXPECT_THAT(Output(), ::testing::Not(::testing::HasSubstr("— restarting")));
  EXPECT_TRUE(bridge.running());
}

// The node in use paused (it answers nothing, and leads the routes' quorum queues, which
// the bridge declared through it): the bridge leaves it once; on the next node the routes'
// set-up goes unanswered until the cluster declares the paused node down and elects new
// leaders, and that is waited for on the same node, not taken for a lost broker (no move
// away from the healthy nodes). A command sent once the queues have their leaders again
// reaches the connector.
TEST_F(BridgeOnACluster, APausedNodeIsLeftOnceAndTheRoutesWaitForTheirLeadersOnTheNextNode) {
  testing::ConnectorStream connector(stub_.get());
  testing::Child bridge({VARNU_AMQP_BINARY}, root_ / "amqp.out");
  ASSERT_TRUE(SecondsUntil(InUse(0), 1, std::chrono::seconds(30))) << Output();
  ASSERT_TRUE(SecondsUntil("Registered route:", 5, std::chrono::seconds(20))) << Output();
  // Readings keep publications going, which is how the bridge finds a node that answers
  // nothing.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int64_t n = 1; feeding; n += 50) {
      std::vector<Data> batch;
      for (int i = 0; i < 50; ++i) batch.push_back(Reading(n + i));
      (void)testing::SendReadings(*stub_, batch, std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Resumed {
    testing::RabbitMqCluster& cluster;
    std::atomic<bool>& feeding;
    std::thread& feeder;
    ~Resumed() {
      cluster.node(0).Resume();
      feeding = false;
      if (feeder.joinable()) feeder.join();
    }
  } resumed{cluster_, feeding, feeder};
  cluster_.node(0).Pause();
  const auto paused = Clock::now();
  ASSERT_TRUE(SecondsUntil("moving to the next broker", 1, std::chrono::seconds(60))) << Output();
  // The move goes to the next node, not back to the paused one first (whose login would
  // take its whole time-out to fail).
  const std::optional<double> moved = SecondsUntil("Broker in use:", 2, std::chrono::seconds(60));
  ASSERT_TRUE(moved) << Output();
  EXPECT_LT(*moved, 5.0) << "the move tried the paused node first";
  // The routes' leaders come back once the cluster gives up on the paused node (its
  // net_ticktime, 60 s, and a quarter more): a command through a third node, sent until
  // the cluster confirms it.
  bool sent = false;
  for (auto until = paused + std::chrono::seconds(150); !sent && Clock::now() < until;)
    sent = Command(2, "after the leaders came back");
  ASSERT_TRUE(sent) << "the cluster never confirmed a command";
  auto cmd = connector.Next("cmd", std::chrono::seconds(60));
  ASSERT_TRUE(cmd.has_value()) << "the command did not reach the connector\n" << Output();
  EXPECT_THAT(cmd->msg(), ::testing::HasSubstr("after the leaders came back"));
  const std::string out = Output();
  EXPECT_EQ(testing::Occurrences(out, "moving to the next broker"), 1u) << "moved away from a healthy node";
  EXPECT_EQ(testing::Occurrences(out, "Broker in use:"), 2u);
  EXPECT_THAT(out, ::testing::HasSubstr("trying again on the same broker"));
  std::cout << "commands waited " << std::chrono::duration<double>(Clock::now() - paused).count()
            << " s after the pause\n";
  EXPECT_TRUE(bridge.running());
}

}  // namespace
}  // namespace varnu::amqp
