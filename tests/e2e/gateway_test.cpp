// The whole gateway, every part real: the node-opcua server read by an interval connector
// and monitored by a browsing, provisioning connector; varnu-buffer; varnu-amqp publishing
// to RabbitMQ, read by a consumer as the gateway's owner reads it; varnu-alarms fed by the
// GraphQL server. Then the faults a site sees: the broker gone for a while, the buffer
// killed under load.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/amqp_queue.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/gateway.h"
#include "tests/peers/prometheus.h"
#include "tests/peers/temp_root.h"

namespace varnu {
namespace {

using nlohmann::json;
using testing::Gateway;
using testing::GatewaySettings;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// What reached the broker, as its consumer sees it.
struct Received {
  std::vector<json> readings;  // every element of every "vrn.box.receive" body
  std::vector<json> alarms;
};

// A consumer on a durable queue bound to both routing keys; it survives the broker's
// restart and is reopened after one.
class Consumer {
 public:
  explicit Consumer(int port) : port_(port) { Open(); }
  void Open() {
    queue_.reset();
    queue_ = std::make_unique<testing::AmqpQueue>(
        testing::AmqpQueue::Durable(port_, "e2e-consumer", {"vrn.box.receive", "vrn.alarm.receive"}));
  }
  void Close() { queue_.reset(); }
  // Takes everything waiting.
  void Drain(Received& into) {
    while (auto m = queue_->Get()) {
      json body = json::parse(m->body, nullptr, false);
      if (!body.is_array()) continue;
      auto& list = m->routing_key == "vrn.alarm.receive" ? into.alarms : into.readings;
      list.insert(list.end(), body.begin(), body.end());
    }
  }
  // Drains until `done` holds for what was received, for up to `timeout`.
  bool DrainUntil(Received& into, const std::function<bool(const Received&)>& done,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      Drain(into);
      if (done(into)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool Publish(const std::string& key, const std::string& body) { return queue_->Publish(key, body); }

 private:
  int port_;
  std::unique_ptr<testing::AmqpQueue> queue_;
};

std::vector<json> WithId(const std::vector<json>& readings, const std::string& id) {
  std::vector<json> out;
  for (const json& r : readings)
    if (r.value("id", "") == id) out.push_back(r);
  return out;
}

// Readings that arrived more than once: the same datapoint, timestamp and value (two
// changes of a node that reach the connector in one millisecond share a timestamp).
std::vector<std::string> Repeated(const std::vector<json>& readings) {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  for (const json& r : readings)
    if (const std::string key = r.dump(); ++seen[key] == 2) out.push_back(key);
  return out;
}

class GatewayEndToEnd : public ::testing::Test {
 protected:
  static GatewaySettings Settings() {
    GatewaySettings s;
    s.buffer_binary = VARNU_BUFFER_BINARY;
    s.amqp_binary = VARNU_AMQP_BINARY;
    s.alarms_binary = VARNU_ALARMS_BINARY;
    s.opcua_binary = VARNU_OPCUA_BINARY;
    return s;
  }
  void Start(const GatewaySettings& s) {
    gateway_ = std::make_unique<Gateway>(root_.path(), s);
    ASSERT_TRUE(gateway_->ready()) << gateway_->broker().log() << gateway_->plc().output();
    consumer_ = std::make_unique<Consumer>(gateway_->broker().port());
  }
  void TearDown() override {
    if (HasFailure() && gateway_) {
      for (const char* d : {"buffer", "amqp", "alarms", "opcua_1", "opcua_2"}) {
        const std::string out = gateway_->output(d);
        std::cerr << "--- " << d << " (last 3000 bytes)\n" << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
      }
    }
    consumer_.reset();
    gateway_.reset();
  }

  // A write of Setpoint = `value` through the broker until its ack arrives: the route may
  // be down while the bridge restarts (it does when a connector saves its file).
  bool WriteSetpointUntilAcked(const std::string& value) {
    const auto acked = [&](const Received& r) {
      for (const json& x : WithId(r.readings, testing::kSetpointId))
        if (x["value"] == value) return true;
      return false;
    };
    for (int attempt = 0; attempt < 10 && !acked(got_); ++attempt) {
      if (!consumer_->Publish(gateway_->WriteKey(1, "ns=1;s=Setpoint"), R"({"value":)" + value + R"(,"dataType":"Double"})"))
        return false;
      consumer_->DrainUntil(got_, acked, std::chrono::seconds(3));
    }
    return acked(got_);
  }

  testing::TempRoot root_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Consumer> consumer_;
  Received got_;
};

// Readings of both connectors reach the broker with their datapoint ids (the monitored ones
// with the ids the portal gave while provisioning, each value under the id of the node
// that had it), a write ordered on the broker changes the PLC's value and its ack comes
// back, and an alarm of the GraphQL server arrives.
TEST_F(GatewayEndToEnd, ReadingsWritesAndAlarmsCrossTheWholeGateway) {
  Start(Settings());
  // The server changes Fast.0 .. Fast.49 in turn, each to the count of changes so far.
  constexpr int kChanging = 50;
  ASSERT_TRUE(gateway_->plc().Command("rate 200 " + std::to_string(kChanging)));

  const auto monitored = [](const Received& r) {
    return std::count_if(r.readings.begin(), r.readings.end(), [](const json& x) {
             return x.value("id", "").size() == 24 && x["value"] != 0;
           }) >= 100;
  };
  ASSERT_TRUE(consumer_->DrainUntil(got_, [&](const Received& r) {
    return monitored(r) && !WithId(r.readings, testing::kCounterId).empty();
  })) << got_.readings.size() << " readings";

  // The ids the portal handed out, by node, in the order it created them.
  std::map<std::string, std::string> node_of_id;
  size_t n = 0;
  for (const auto& request : gateway_->portal().requests()) {
    if (request.path != testing::kDatapointsPath) continue;
    for (const json& point : json::parse(request.body)) {
      node_of_id[testing::PortalDatapointId(n++)] = point["Options"].value("Identifier", "");
    }
  }
  ASSERT_GE(node_of_id.size(), 1001u);  // the Fast folder and its 1000 variables
  size_t checked = 0;
  for (const json& r : got_.readings) {
    const std::string id = r.value("id", "");
    if (id.size() != 24) continue;
    ASSERT_TRUE(node_of_id.count(id)) << r.dump();
    ASSERT_TRUE(r["value"].is_number_integer()) << r.dump();
    if (r["value"] == 0) continue;  // a first notification, before the node changed
    EXPECT_EQ(node_of_id[id], "Fast." + std::to_string(r["value"].get<int64_t>() % kChanging)) << r.dump();
    ++checked;
  }
  EXPECT_GE(checked, 100u);
  const json counter = WithId(got_.readings, testing::kCounterId).back();
  EXPECT_TRUE(counter["value"].is_number_integer()) << counter.dump();
  EXPECT_GT(counter["timestamp"].get<int64_t>(), 1700000000000);

  ASSERT_TRUE(WriteSetpointUntilAcked("42.5")) << gateway_->output("opcua_1");
  // The interval connector then reads the new value from the PLC.
  ASSERT_TRUE(consumer_->DrainUntil(got_, [](const Received& r) {
    for (const json& x : WithId(r.readings, testing::kSetpointId))
      if (x["value"] == 42.5) return true;
    return false;
  }));

  // An alarm, once the collector has subscribed.
  for (int attempt = 0; attempt < 10 && got_.alarms.empty(); ++attempt) {
    if (gateway_->graphql().output().find("SUBSCRIBE") != std::string::npos) {
      ASSERT_TRUE(gateway_->RaiseAlarm(12, "Overheat", "too hot"));
    }
    consumer_->DrainUntil(got_, [](const Received& r) { return !r.alarms.empty(); }, std::chrono::seconds(3));
  }
  ASSERT_FALSE(got_.alarms.empty()) << gateway_->output("alarms");
  const json& alarm = got_.alarms.front();
  EXPECT_EQ(alarm["GatewayUID"], gateway_->settings().gateway_id);
  EXPECT_EQ(alarm["Machinery"], "press-7");
  EXPECT_EQ(alarm["AlarmClassID"], 12);
  EXPECT_EQ(alarm["AlarmClassName"], "Overheat");
  EXPECT_EQ(alarm["EventText"], json::array({"too hot"}));
  EXPECT_TRUE(Repeated(got_.readings).empty()) << ::testing::PrintToString(Repeated(got_.readings));
}

// The hub on every address with mutual TLS: each daemon presents a certificate of the
// site's CA and carries what it carries without TLS, readings, a write and an alarm.
TEST_F(GatewayEndToEnd, WithMutualTlsToTheHubReadingsWritesAndAlarmsStillCross) {
  GatewaySettings s = Settings();
  s.hub_tls = true;
  s.browse_root = "";
  Start(s);
  EXPECT_THAT(gateway_->output("buffer"), ::testing::HasSubstr("gRPC clients must present a certificate of"));
  ASSERT_TRUE(consumer_->DrainUntil(got_, [](const Received& r) { return !WithId(r.readings, testing::kCounterId).empty(); }))
      << got_.readings.size() << " readings";
  ASSERT_TRUE(WriteSetpointUntilAcked("7.25")) << gateway_->output("opcua_1");
  for (int attempt = 0; attempt < 10 && got_.alarms.empty(); ++attempt) {
    if (gateway_->graphql().output().find("SUBSCRIBE") != std::string::npos) {
      ASSERT_TRUE(gateway_->RaiseAlarm(14, "Overpressure", "too high"));
    }
    consumer_->DrainUntil(got_, [](const Received& r) { return !r.alarms.empty(); }, std::chrono::seconds(3));
  }
  ASSERT_FALSE(got_.alarms.empty()) << gateway_->output("alarms");
  EXPECT_EQ(got_.alarms.front()["AlarmClassName"], "Overpressure");
}

// Debian's Prometheus scrapes the whole gateway with the one job the package describes: every
// daemon is a target and up, a service's readings-sent rate is above zero, and a stopped PLC
// shows that service's sessions reconnecting within a scrape and a reconnect.
TEST_F(GatewayEndToEnd, PrometheusScrapesEveryDaemonWithOneJob) {
  GatewaySettings s = Settings();
  s.metrics = true;
  s.monitored_fast = 20;
  s.browse_root.clear();
  Start(s);
  testing::Prometheus prometheus(gateway_->root() + "/var/lib/varnu-gateway/metrics/*.json");
  ASSERT_TRUE(prometheus.ready()) << prometheus.output();
  ASSERT_TRUE(gateway_->plc().Command("rate 100 20"));
  const auto until = [](std::chrono::seconds timeout, const std::function<bool()>& done) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return done();
  };
  const auto all_up = [&] {
    const auto targets = prometheus.Targets();
    std::set<std::string> up;
    if (targets.is_array())
      for (const auto& t : targets)
        if (t.value("health", "") == "up") up.insert(t["labels"].value("daemon", "") + t["labels"].value("service", ""));
    return up == std::set<std::string>{"buffer", "amqp", "alarms", "opcua1", "opcua2"};
  };
  EXPECT_TRUE(until(std::chrono::seconds(60), all_up)) << prometheus.Targets().dump();
  for (const char* service : {"1", "2"}) {
    const std::string rate = std::string("rate(varnu_opcua_readings_sent_total{service=\"") + service + "\"}[5s])";
    EXPECT_TRUE(until(std::chrono::seconds(30), [&] { return prometheus.Value(rate).value_or(0) > 0; })) << rate;
  }
  EXPECT_TRUE(until(std::chrono::seconds(30), [&] { return prometheus.Value("varnu_buffer_readings_pulled_total").value_or(0) > 0; }));
  EXPECT_TRUE(until(std::chrono::seconds(30), [&] {
    return prometheus.Value("sum(varnu_amqp_records_published_total)").value_or(0) > 0;
  }));
  EXPECT_GT(prometheus.Value("process_resident_memory_bytes{daemon=\"buffer\"}").value_or(0), 1e6);
  // The status command reads the same endpoints: all well, a line each.
  const auto status = [&](int* exit_status) {
    const std::string out = gateway_->root() + "/status.out";
    const int st = std::system(("VARNU_ROOT=" + gateway_->root() + " " VARNU_GATEWAY_BINARY " status > " + out + " 2>&1").c_str());
    *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream f(out);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  int exit_status = -1;
  std::string screen = status(&exit_status);
  EXPECT_EQ(exit_status, 0) << screen;
  for (const char* row : {"buffer      ok", "amqp        ok", "alarms      ok", "opcua@1     ok", "opcua@2     ok"})
    EXPECT_THAT(screen, HasSubstr(row)) << screen;

  gateway_->plc().Kill();
  // The connectors see the PLC gone at their next read or keep-alive (5 s); a scrape a second.
  EXPECT_TRUE(until(std::chrono::seconds(20), [&] {
    return prometheus.Value("sum(varnu_opcua_sessions{state=\"connected\"})").value_or(-1) == 0 &&
           prometheus.Value("min(varnu_opcua_sessions{state=\"reconnecting\"})").value_or(0) >= 1;
  })) << prometheus.Query("varnu_opcua_sessions").dump();
  screen = status(&exit_status);
  EXPECT_EQ(exit_status, 1) << screen;
  EXPECT_THAT(screen, HasSubstr("opcua@1     TROUBLE")) << screen;
}

// The broker away for ten seconds: the readings made meanwhile wait in the buffer and all
// arrive once it is back, none of them twice. The connector reads every second, so a lost
// reading shows as a gap in Counter's timestamps.
TEST_F(GatewayEndToEnd, ABrokerOutageHoldsEveryReadingUntilTheBrokerIsBack) {
  GatewaySettings s = Settings();
  s.alarms = false;
  s.browse_root.clear();
  s.bulk_nodes = 100;
  Start(s);
  ASSERT_TRUE(consumer_->DrainUntil(got_, [](const Received& r) { return WithId(r.readings, testing::kCounterId).size() >= 3; }));

  consumer_->Close();
  gateway_->broker().Stop();
  const int64_t outage_from = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_TRUE(gateway_->broker().Restart()) << gateway_->broker().log();
  const int64_t outage_to = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  consumer_->Open();
  ASSERT_TRUE(consumer_->DrainUntil(got_, [&](const Received& r) {
    const auto counter = WithId(r.readings, testing::kCounterId);
    return !counter.empty() && counter.back()["timestamp"].get<int64_t>() > outage_to + 3000;
  }, std::chrono::seconds(90)));

  std::vector<int64_t> stamps;
  for (const json& r : WithId(got_.readings, testing::kCounterId)) stamps.push_back(r["timestamp"].get<int64_t>());
  std::sort(stamps.begin(), stamps.end());
  size_t during = 0;
  for (size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_LE(stamps[i] - stamps[i - 1], 2500) << "no readings between " << stamps[i - 1] << " and " << stamps[i]
                                                << " (outage " << outage_from << " to " << outage_to << ")";
    if (stamps[i] > outage_from && stamps[i] < outage_to) ++during;
  }
  EXPECT_GE(during, 7u);
  // Every tick's reading of each of the 103 nodes, so Bulk.99 as often as Counter.
  EXPECT_EQ(WithId(got_.readings, "dp-bulk-99").size(), WithId(got_.readings, testing::kCounterId).size());
  EXPECT_TRUE(Repeated(got_.readings).empty()) << ::testing::PrintToString(Repeated(got_.readings));
}

// The buffer killed (SIGKILL) while readings pour in, with the persistent store in their
// path: every batch it acknowledged reaches the broker once it is back, none twice.
TEST_F(GatewayEndToEnd, ABufferKilledUnderLoadLosesNothingItAcknowledged) {
  GatewaySettings s = Settings();
  s.alarms = false;
  s.interval_connector = false;
  s.browse_root.clear();
  s.memory_buffer = false;
  s.queuewidth = 20000;
  Start(s);

  // A connector's part, played here so that every acknowledgement is known: batches of
  // 200 readings every 20 ms (10,000 a second), each reading numbered by its timestamp.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(gateway_->buffer_port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = routesgRPC::iotService::NewStub(channel);
  std::set<int64_t> acknowledged;
  int64_t next = 1;
  const auto send_for = [&](std::chrono::milliseconds how_long) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      std::vector<payload::Data> batch(200);
      for (payload::Data& d : batch) {
        d.NodeId = "ns=1;s=Load";
        d.MongoId = "dp-load";
        d.Value = payload::Value::Int(next);
        d.Timestamp = next++;
      }
      if (testing::SendReadings(*stub, batch, std::chrono::seconds(2)))
        for (const payload::Data& d : batch) acknowledged.insert(d.Timestamp);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  send_for(std::chrono::seconds(3));
  const int starts = gateway_->buffer().starts();
  gateway_->buffer().Signal(SIGKILL);
  send_for(std::chrono::seconds(4));
  EXPECT_GT(gateway_->buffer().starts(), starts);
  ASSERT_GT(acknowledged.size(), 20000u);

  ASSERT_TRUE(consumer_->DrainUntil(got_, [&](const Received& r) {
    std::set<int64_t> arrived;
    for (const json& x : r.readings) arrived.insert(x["timestamp"].get<int64_t>());
    return std::includes(arrived.begin(), arrived.end(), acknowledged.begin(), acknowledged.end());
  }, std::chrono::seconds(90))) << got_.readings.size() << " of " << acknowledged.size() << " acknowledged readings arrived";
  EXPECT_TRUE(Repeated(got_.readings).empty()) << Repeated(got_.readings).size() << " readings arrived twice";
}

}  // namespace
}  // namespace varnu
