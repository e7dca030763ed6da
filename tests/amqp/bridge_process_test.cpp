// The real varnu-amqp binary between a real RabbitMQ and a real varnu-buffer: readings and
// alarms published as JSON, refused publications handed back, every command route reaching
// a connector stream held open on the buffer (or the recording systemctl), new services,
// the watchers, and a broker that goes away.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "amqp/broker_connection.h"
#include "amqp/buffer_client.h"
#include "amqp/publishing.h"
#include "common/payload/codec.h"
#include "common/sys/files.h"
#include "routes.grpc.pb.h"
#include "tests/peers/amqp_queue.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/connector_stream.h"
#include "tests/peers/free_port.h"
#include "tests/peers/link.h"
#include "tests/peers/rabbitmq.h"
#include "tests/peers/read_file.h"
#include "tests/peers/scrape.h"
#include "tests/peers/temp_root.h"

namespace varnu::amqp {
namespace {

namespace fs = std::filesystem;
using payload::Data;
using payload::FullAlarm;
using payload::Value;
using routesgRPC::SendMessage;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

using testing::ConnectorStream;
using testing::ReadFile;

Data Reading(int i, Value v = {}, std::string id = {}) {
  Data d;
  d.NodeId = "ns=2;i=" + std::to_string(i);
  d.Value = v.is_null() ? Value::Int(i) : std::move(v);
  d.MongoId = id.empty() ? "dp-" + std::to_string(i) : std::move(id);
  d.Timestamp = 1700000000000 + i;
  d.Path = "Line/" + std::to_string(i);
  return d;
}

// How often each value of `key` came in the JSON bodies taken from `queue` (a body "full",
// the filler that makes a queue refuse, aside), until `distinct` values came or `timeout`
// passed; a test that must see repeats too waits its whole timeout.
std::map<int64_t, int> Copies(testing::AmqpQueue& queue, const char* key, size_t distinct,
                              std::chrono::seconds timeout) {
  std::map<int64_t, int> copies;
  for (auto until = Clock::now() + timeout; copies.size() < distinct && Clock::now() < until;) {
    auto m = queue.Next(std::chrono::milliseconds(500));
    if (!m || m->body == "full") continue;
    for (const auto& r : nlohmann::json::parse(m->body)) ++copies[r.at(key).get<int64_t>()];
  }
  return copies;
}

// Everything the buffer holds, taken out.
std::vector<Data> PullEverything(routesgRPC::iotService::Stub* stub) {
  std::vector<Data> all;
  for (;;) {
    grpc::ClientContext ctx;
    routesgRPC::Amount a;
    a.set_amount(5000);
    SendMessage resp;
    if (!stub->GetDataDb(&ctx, a, &resp).ok() || resp.msg().empty()) return all;
    auto batch = payload::DecodeBatch<Data>(resp.msg());
    EXPECT_TRUE(batch.ok());
    if (!batch.ok()) return all;
    all.insert(all.end(), batch->begin(), batch->end());
  }
}

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new testing::RabbitMq(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(broker_->ready()) << broker_->log();
    fs::create_directories(config_dir_);
    fs::create_directories(root_ / "bin");
    // The service manager: records its arguments, exits with the status in a file.
    std::ofstream(root_ / "bin/systemctl") << "#!/bin/sh\necho \"$@\" >> \"$VARNU_ROOT/systemctl.log\"\n"
                                              "exit $(cat \"$VARNU_ROOT/systemctl.exit\" 2>/dev/null || echo 0)\n";
    fs::permissions(root_ / "bin/systemctl", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (root_ / "bin:" + old_path_).c_str(), 1);
    StartBuffer();
  }
  void TearDown() override {
    bridge_.reset();
    buffer_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    if (HasFailure()) std::cerr << "--- bridge output\n" << ReadFile(root_ / "amqp.out") << "---\n";
  }

  void StartBuffer() {
    buffer_port_ = testing::FreePort();
    std::ofstream(config_dir_ + "/bufferConfig.yaml") << "grpc_port: " << buffer_port_ << "\ndebugmode: false\n";
    buffer_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, root_ / "buffer.out");
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(payload::kMaxGrpcMessageBytes);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(buffer_port_),
                                         grpc::InsecureChannelCredentials(), args);
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_ = routesgRPC::iotService::NewStub(channel_);
  }

  void WriteSettings(const std::string& extra = "", int port = 0, int queuewidth = 500) {
    std::ofstream(config_dir_ + "/amqpConfig.yaml")
        << "url:\n  amqp_protocol: amqp\n  amqp_host: 127.0.0.1\n  amqp_port: \"" << (port ? port : broker_->port())
        << "\"\n  amqp_user: guest\n  amqp_password: guest\n  amqp_vhost: /\n"
        << "gatewayuid: " << gw_ << "\npullrate: \"* * * * * *\"\nqueuewidth: \"" << queuewidth
        << "\"\ndebugmode: true\n"
        << "grpc_urls: [\"127.0.0.1:" << buffer_port_ << "\", \"127.0.0.1:1\"]\n"
        << extra;
  }

  // Starts the bridge and waits until it pulls and has `routes` routes registered.
  void StartBridge(size_t routes) {
    if (!fs::exists(config_dir_ + "/amqpConfig.yaml")) WriteSettings();
    std::ofstream(root_ / "amqp.out", std::ios::trunc).close();
    bridge_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_AMQP_BINARY}, root_ / "amqp.out");
    ASSERT_TRUE(WaitForOutput("Start pulling data", 1));
    ASSERT_TRUE(WaitForOutput("Registered route:", routes)) << Output();
  }
  std::string Output() { return ReadFile(root_ / "amqp.out"); }
  bool WaitForOutput(const std::string& what, size_t times = 1, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (testing::Occurrences(Output(), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool Send(const std::string& type, const std::string& yaml) {
    SendMessage m;
    m.set_type(type);
    m.set_msg(yaml);
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    return stub_->SendData(&ctx, m, &e).ok();
  }
  std::vector<Data> PullAll() { return PullEverything(stub_.get()); }
  // A command as the broker's owner sends it.
  void Command(const std::string& routing_key, const std::string& body) {
    if (!publisher_) {
      BrokerSettings s;
      s.port = broker_->port();
      publisher_ = std::move(BrokerConnection::Open(s)).value();
    }
    ASSERT_TRUE(publisher_->Publish({"vrn-box", routing_key, body, "text/plain"}).get().ok());
  }

  static testing::RabbitMq* broker_;
  testing::TempRoot root_;
  std::string config_dir_ = root_ / "etc/varnu-gateway";
  std::string gw_ = "gw" + std::to_string(::getpid()) + std::to_string(testing::FreePort());
  std::string old_path_;
  int buffer_port_ = 0;
  std::unique_ptr<testing::Child> buffer_, bridge_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
  std::unique_ptr<BrokerConnection> publisher_;
};
testing::RabbitMq* Bridge::broker_ = nullptr;

TEST_F(Bridge, PublishesReadingsAndAlarmsAsJsonAndDropsOnlyTheRecordsItCannotSend) {
  testing::AmqpQueue readings(broker_->port(), {"vrn.box.receive"});
  testing::AmqpQueue alarms(broker_->port(), {"vrn.alarm.receive"});
  std::vector<Data> batch = {Reading(1), Reading(2, {}, "-"), Reading(3, Value::Float(std::nan(""))),
                             Reading(4, Value::List({Value::Float(1.5), Value::Bool(true)})),
                             Reading(5, Value::String("a<b"))};
  batch[1].MongoId = "";  // incomplete: no datapoint
  ASSERT_TRUE(Send("data", payload::Encode(batch)));
  FullAlarm a;
  a.AlarmClassID = 12;
  a.AlarmClassName = "Overheat";
  a.RaiseTime = "2024-03-01T08:15:30.250Z";
  a.EventText = {"too hot"};
  a.HostName = "press-7";
  a.GatewayUID = "not-this-one";
  FullAlarm b = a;
  b.AlarmClassID = 13;
  b.RaiseTime = "2024-03-01T08:15:30Z";  // no milliseconds: does not parse, still published
  ASSERT_TRUE(Send("alarm", payload::Encode(std::vector{a, b})));
  const int metrics_port = testing::FreePort();
  WriteSettings("metrics_port: " + std::to_string(metrics_port) + "\n");
  StartBridge(1);

  auto r = readings.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->routing_key, "vrn.box.receive");
  EXPECT_EQ(r->body,
            "[{\"value\":1,\"id\":\"dp-1\",\"timestamp\":1700000000001},"
            "{\"value\":[1.5,true],\"id\":\"dp-4\",\"timestamp\":1700000000004},"
            "{\"value\":\"a\\u003cb\",\"id\":\"dp-5\",\"timestamp\":1700000000005}]");
  EXPECT_EQ(r->content_type, "application/json");
  EXPECT_EQ(r->property_flags, AMQP_BASIC_CONTENT_TYPE_FLAG);  // nothing else: transient, no headers
  auto m = alarms.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body,
            "[{\"GatewayUID\":\"" + gw_ +
                "\",\"Machinery\":\"press-7\",\"AlarmClassID\":12,\"AlarmClassName\":\"Overheat\","
                "\"RaiseTime\":1709280930250,\"EventText\":[\"too hot\"],\"StateText\":[]},"
                "{\"GatewayUID\":\"" +
                gw_ +
                "\",\"Machinery\":\"press-7\",\"AlarmClassID\":13,\"AlarmClassName\":\"Overheat\","
                "\"RaiseTime\":-62135596800000,\"EventText\":[\"too hot\"],\"StateText\":[]}]");
  EXPECT_EQ(m->content_type, "application/json");
  ASSERT_TRUE(WaitForOutput("Data sent to AMQP: 2"));
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Warning Data incomplete: 1 of 5 records dropped"));
  EXPECT_THAT(out, HasSubstr("datapoint dp-3"));
  EXPECT_THAT(out, HasSubstr("Failed to parse time"));
  EXPECT_THAT(out, HasSubstr("Buffer connected: 127.0.0.1:" + std::to_string(buffer_port_)));
  EXPECT_THAT(out, Not(HasSubstr("127.0.0.1:1")));  // only the first buffer address is used
  // What Prometheus sees of it: the incomplete reading and the NaN dropped, the rest
  // confirmed, nothing handed back, both connections and the one route.
  const std::string text =
      testing::ScrapeWhenAtLeast(metrics_port, "varnu_amqp_records_published_total{kind=\"readings\"}", 3);
  for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
           {"varnu_amqp_records_published_total{kind=\"readings\"}", 3},
           {"varnu_amqp_records_published_total{kind=\"alarms\"}", 2},
           {"varnu_amqp_records_dropped_total{kind=\"readings\"}", 2},
           {"varnu_amqp_records_handed_back_total{kind=\"readings\"}", 0},
           {"varnu_amqp_publish_failures_total", 0},
           {"varnu_amqp_broker_connected", 2},
           {"varnu_amqp_routes", 1}})
    EXPECT_EQ(testing::MetricValue(text, series), value) << series << "\n" << text;
  // Nothing went back to the buffer, nothing more was published.
  bridge_.reset();
  EXPECT_TRUE(PullAll().empty());
  EXPECT_FALSE(readings.Get().has_value());
  EXPECT_FALSE(alarms.Get().has_value());
}

// Pulls of 45,000 readings (about 5 MB): each refused publication must go back whole.
TEST_F(Bridge, PublicationsTheBrokerRefusesGoBackToTheBufferAndArriveLater) {
  const int metrics_port = testing::FreePort();
  WriteSettings("metrics_port: " + std::to_string(metrics_port) + "\n", 0, 50000);
  StartBridge(1);
  // The exchange disappears while the bridge runs: every publication is refused (404).
  {
    amqp_connection_state_t c = amqp_new_connection();
    amqp_socket_open(amqp_tcp_socket_new(c), "127.0.0.1", broker_->port());
    amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    amqp_channel_open(c, 1);
    amqp_exchange_delete(c, 1, amqp_cstring_bytes("vrn-box"), 0);
    ASSERT_EQ(amqp_get_rpc_reply(c).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  std::set<int64_t> sent;
  for (int b = 0; b < 3; ++b) {
    std::vector<Data> batch;
    for (int i = b * 15000; i < b * 15000 + 15000; ++i) {
      batch.push_back(Reading(i + 1));
      sent.insert(i + 1);
    }
    ASSERT_TRUE(Send("data", payload::Encode(batch)));
  }
  ASSERT_TRUE(WaitForOutput("Error publishing data: channel closed by the broker: 404", 2));
  EXPECT_THAT(Output(), Not(HasSubstr("Error handing")));
  {
    amqp_connection_state_t c = amqp_new_connection();
    amqp_socket_open(amqp_tcp_socket_new(c), "127.0.0.1", broker_->port());
    amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    amqp_channel_open(c, 1);
    amqp_exchange_declare(c, 1, amqp_cstring_bytes("vrn-box"), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(c).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  testing::AmqpQueue readings(broker_->port(), {"vrn.box.receive"});
  std::set<int64_t> got;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (got.size() < sent.size() && Clock::now() < until) {
    auto m = readings.Next(std::chrono::seconds(1));
    if (!m) continue;
    const Value body = payload::DecodeValue(m->body).value();
    for (const Value& r : body.as_list()) got.insert(r.as_map()[0].second.as_int());
  }
  EXPECT_EQ(got, sent);
  // Each reading confirmed once; what was refused went back, none lost.
  const std::string text =
      testing::ScrapeWhenAtLeast(metrics_port, "varnu_amqp_records_published_total{kind=\"readings\"}", 45000);
  EXPECT_EQ(testing::MetricValue(text, "varnu_amqp_records_published_total{kind=\"readings\"}"), 45000) << text;
  EXPECT_GE(testing::MetricValue(text, "varnu_amqp_records_handed_back_total{kind=\"readings\"}"), 15000) << text;
  EXPECT_EQ(testing::MetricValue(text, "varnu_amqp_records_lost_total{kind=\"readings\"}"), 0) << text;
  EXPECT_GE(testing::MetricValue(text, "varnu_amqp_publish_failures_total"), 2) << text;
}

// The broker refuses publications (a queue that holds one message and rejects what comes
// while it is full, so the broker sends a negative confirm): each refused pull goes back to
// the buffer and is published again once there is room, every reading once.
TEST_F(Bridge, PublicationsTheBrokerNacksGoBackAndArriveOnce) {
  const int metrics_port = testing::FreePort();
  WriteSettings("metrics_port: " + std::to_string(metrics_port) + "\n", 0, 40);
  StartBridge(1);
  testing::AmqpQueue readings = testing::AmqpQueue::Refusing(broker_->port(), {"vrn.box.receive"}, 1);
  std::vector<Data> batch;
  for (int i = 1; i <= 200; ++i) batch.push_back(Reading(i));
  ASSERT_TRUE(Send("data", payload::Encode(batch)));
  EXPECT_TRUE(WaitForOutput("the broker refused the message (negative confirm)", 2)) << Output();

  // Taken one at a time: room for one more publication each time.
  const std::map<int64_t, int> copies = Copies(readings, "value", 200, std::chrono::seconds(60));
  EXPECT_EQ(copies.size(), 200u);
  for (const auto& [value, n] : copies) EXPECT_EQ(n, 1) << "reading " << value;
  const std::string text =
      testing::ScrapeWhenAtLeast(metrics_port, "varnu_amqp_records_published_total{kind=\"readings\"}", 200);
  EXPECT_EQ(testing::MetricValue(text, "varnu_amqp_records_published_total{kind=\"readings\"}"), 200) << text;
  EXPECT_GE(testing::MetricValue(text, "varnu_amqp_records_handed_back_total{kind=\"readings\"}"), 40) << text;
  EXPECT_EQ(testing::MetricValue(text, "varnu_amqp_records_lost_total{kind=\"readings\"}"), 0) << text;
}

// A batch the broker refuses after the records that can never be published (incomplete, a
// NaN) were taken out of it: exactly the others come back and are published, once; what
// was taken out never is.
TEST_F(Bridge, ARefusedBatchComesBackWithoutWhatCouldNeverBePublished) {
  testing::AmqpQueue readings = testing::AmqpQueue::Refusing(broker_->port(), {"vrn.box.receive"}, 1);
  testing::AmqpQueue alarms = testing::AmqpQueue::Refusing(broker_->port(), {"vrn.alarm.receive"}, 1);
  ASSERT_TRUE(readings.Publish("vrn.box.receive", "full"));  // each queue full: the next is refused
  ASSERT_TRUE(alarms.Publish("vrn.alarm.receive", "full"));
  std::vector<Data> batch;
  for (int i = 1; i <= 6; ++i) batch.push_back(Reading(i));
  batch[1].MongoId = "";                        // 2: incomplete
  batch[3].Value = Value::Float(std::nan(""));  // 4: no JSON form
  ASSERT_TRUE(Send("data", payload::Encode(batch)));
  FullAlarm a;
  a.AlarmClassName = "Overheat";
  a.RaiseTime = "2024-03-01T08:15:30.250Z";
  a.HostName = "press-7";
  std::vector<FullAlarm> raised(3, a);
  raised[0].AlarmClassID = 12;
  raised[1].AlarmClassID = 13;
  raised[1].RaiseTime = "1970-01-01T00:00:00.000Z";  // incomplete: no raise time
  raised[2].AlarmClassID = 14;
  ASSERT_TRUE(Send("alarm", payload::Encode(raised)));
  StartBridge(1);
  ASSERT_TRUE(WaitForOutput("the broker refused the message (negative confirm)", 2)) << Output();

  // Room again: what comes is the refused batches, then nothing.
  constexpr size_t kAll = SIZE_MAX;
  EXPECT_EQ(Copies(readings, "value", kAll, std::chrono::seconds(8)),
            (std::map<int64_t, int>{{1, 1}, {3, 1}, {5, 1}, {6, 1}}));
  EXPECT_EQ(Copies(alarms, "AlarmClassID", kAll, std::chrono::seconds(8)), (std::map<int64_t, int>{{12, 1}, {14, 1}}));
}

// The broker's confirm never comes: the link holds the publication (its channel opened),
// and the connection is then cut with what it held. The pull goes back to the buffer when
// its confirm is late, and the bridge started again (as its unit does) publishes it, every
// reading once.
TEST_F(Bridge, PublicationsWhoseConfirmNeverComesGoBackAndArriveOnce) {
  testing::Link link(broker_->port());
  WriteSettings("", link.port(), 500);  // one pull takes them all
  StartBridge(1);
  testing::AmqpQueue readings(broker_->port(), {"vrn.box.receive"});
  link.HoldAfter(1000);  // opening a channel takes a few dozen bytes, a publication of 120 readings ~10 KB
  std::vector<Data> batch;
  for (int i = 1; i <= 120; ++i) batch.push_back(Reading(i));
  ASSERT_TRUE(Send("data", payload::Encode(batch)));
  EXPECT_TRUE(WaitForOutput("no confirm from the broker before the deadline", 1)) << Output();
  link.Cut();  // what the link held never reaches the broker
  EXPECT_EQ(bridge_->Wait(std::chrono::seconds(30)), 1) << Output();
  StartBridge(1);

  const std::map<int64_t, int> copies = Copies(readings, "value", 120, std::chrono::seconds(30));
  EXPECT_EQ(copies.size(), 120u) << Output();
  for (const auto& [value, n] : copies) EXPECT_EQ(n, 1) << "reading " << value;
}

// A queuewidth far above what one answer may hold, readings of every size: the buffer
// bounds each pull so that the bridge can decode it, and nothing is lost on the way.
// A broker that raises its memory alarm blocks publishing and keeps the connections: the
// bridge waits (says so once, with the broker's reason, and pulls nothing meanwhile), stays
// up, and once the alarm clears every reading arrives, once. The broker is the test's own:
// its alarm must not reach the other tests.
TEST_F(Bridge, ABrokerInFlowControlIsWaitedForAndEveryReadingArrivesOnce) {
  testing::RabbitMq own;
  ASSERT_TRUE(own.ready()) << own.log();
  testing::AmqpQueue readings(own.port(), {"vrn.box.receive"});
  const int metrics_port = testing::FreePort();
  WriteSettings("metrics_port: " + std::to_string(metrics_port) + "\n", own.port());
  StartBridge(1);
  constexpr int kBatches = 80, kPerBatch = 100;
  std::thread feeder([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Data> batch;
      for (int i = b * kPerBatch; i < (b + 1) * kPerBatch; ++i) batch.push_back(Reading(i));
      EXPECT_TRUE(Send("data", payload::Encode(batch)));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(own.Ctl("set_vm_memory_high_watermark 0.00001"), 0);
  ASSERT_TRUE(WaitForOutput("blocks publishing (", 1, std::chrono::seconds(30))) << Output();
  EXPECT_EQ(testing::MetricValue(testing::ScrapeWhenAtLeast(metrics_port, "varnu_amqp_broker_blocked", 1),
                                 "varnu_amqp_broker_blocked"),
            1);
  // Longer than a publication's deadline and a channel's time-out together.
  std::this_thread::sleep_for(std::chrono::seconds(17));
  EXPECT_TRUE(bridge_->running());
  ASSERT_EQ(own.Ctl("set_vm_memory_high_watermark 0.4"), 0);
  feeder.join();
  const std::map<int64_t, int> copies = Copies(readings, "timestamp", kBatches * kPerBatch, std::chrono::seconds(60));
  EXPECT_EQ(copies.size(), static_cast<size_t>(kBatches * kPerBatch)) << "readings missing";
  for (const auto& [ts, n] : copies) EXPECT_EQ(n, 1) << "reading " << ts - 1700000000000 << " arrived " << n << " times";
  EXPECT_TRUE(bridge_->running());
  const std::string out = Output();
  EXPECT_EQ(testing::Occurrences(out, "blocks publishing ("), 1u) << out;
  EXPECT_THAT(out, HasSubstr("memory"));
  EXPECT_THAT(out, HasSubstr("publishes again after"));
  EXPECT_THAT(out, Not(HasSubstr("AMQP connection lost")));
}

TEST_F(Bridge, PullsOfAnySizeArriveWhole) {
  std::set<int64_t> sent;
  for (int b = 0; b < 60; ++b) {
    std::vector<Data> batch;
    for (int i = b * 5000; i < b * 5000 + 5000; ++i) {
      batch.push_back(Reading(i + 1));
      sent.insert(i + 1);
    }
    ASSERT_TRUE(Send("data", payload::Encode(batch)));
  }
  // Readings holding a million values each: a few of them are more nodes than any
  // default limit of the decoder allows.
  payload::ValueList values(1'000'000, Value::Int(7));
  for (int i = 1'000'001; i <= 1'000'006; ++i) {
    ASSERT_TRUE(Send("data", payload::Encode(std::vector<Data>{Reading(i, Value::List(values))})));
    sent.insert(i);
  }
  testing::AmqpQueue readings(broker_->port(), {"vrn.box.receive"});
  WriteSettings("", 0, 400000);
  StartBridge(1);
  std::set<int64_t> got;
  size_t list_values = 0;
  const auto until = Clock::now() + std::chrono::seconds(90);
  while (got.size() < sent.size() && Clock::now() < until) {
    auto m = readings.Next(std::chrono::seconds(1));
    if (!m) continue;
    const auto body = nlohmann::json::parse(m->body);
    for (const auto& r : body) {
      got.insert(std::stoll(r["id"].get<std::string>().substr(3)));
      if (r["value"].is_array()) list_values += r["value"].size();
    }
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(list_values, 6u * 1'000'000);
  EXPECT_THAT(Output(), Not(HasSubstr("Error decoding data from Buffer")));
  EXPECT_TRUE(PullAll().empty());
}

TEST_F(Bridge, EveryRouteReachesTheConnectorsOrTheServiceManager) {
  std::ofstream(config_dir_ + "/opcuaConfig_3.yaml") << "service_id: \"3\"\n";
  std::ofstream(config_dir_ + "/opcuaConfig_007.yaml") << "service_id: \"007\"\n";
  ConnectorStream connector(stub_.get());
  StartBridge(9);
  const std::string s3 = gw_ + ".opcua_3";

  // Node lists: bad ones dropped (in order on their route), then good ones passed on as they came.
  const std::string nodes =
      R"({"nodeIds":[{"namespaceIndex":2,"identifierType":"s","identifier":"Line1.Speed","uid":"u1","active":true},)"
      R"({"namespaceIndex":3,"identifierType":"i","identifier":"5","uid":"u2","active":null,"extra":[1]}]})";
  Command(s3 + ".config", R"({"nodeIds":[{"namespaceIndex":"2"}]})");
  Command(s3 + ".config", "{not json");
  Command(s3 + ".config", R"({"other":1})");
  Command(s3 + ".config", std::string(100, '[') + std::string(100, ']'));
  Command(s3 + ".config", std::string(17 << 20, ' '));  // above the body limit
  std::string large = R"({"nodeIds":[)";  // within the body limit, too large to pass on
  while (large.size() < (12u << 20))
    large += R"({"namespaceIndex":2,"identifierType":"s","identifier":"Line1.Motor.Speed","uid":"u1"},)";
  large.back() = ']';
  large += "}";
  Command(s3 + ".config", large);
  Command(s3 + ".config", nodes);
  Command(s3 + ".config", R"({"nodeIds":[]})");
  auto config = connector.Next("config");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->serviceid(), "AMQP");
  EXPECT_EQ(payload::DecodeRecord<payload::SetNode>(config->msg()).value(), (payload::SetNode{"3", nodes}));
  config = connector.Next("config");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(payload::DecodeRecord<payload::SetNode>(config->msg())->Nodes, R"({"nodeIds":[]})");

  Command(s3 + ".rootnode", R"({"rootnode":""})");
  Command(s3 + ".rootnode", R"({"rootnode":5})");
  Command(s3 + ".rootnode", R"({"rootnode":"ns=2;s=Line1"})");
  auto root = connector.Next("rootnode");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(payload::DecodeRecord<payload::SetRootNode>(root->msg()).value(),
            (payload::SetRootNode{"3", "ns=2;s=Line1"}));

  Command(s3 + ".write.ns.2.i", R"({"value":1,"dataType":"Int32"})");
  Command(s3 + ".write.ns.2.s.", R"({"value":1,"dataType":"Int32"})");
  Command(s3 + ".write.ns.2.s.X", R"({"value":"","dataType":"String"})");
  Command(s3 + ".write.ns.2.s.X", R"({"value":[1],"dataType":"String"})");
  Command(s3 + ".write.ns.2.s.X", R"({"value":1,"dataType":7})");
  Command(s3 + ".write.ns.2.s.Line1.Speed", R"({"value":1000000,"dataType":"Double"})");
  Command(s3 + ".write.ns.2.i.1001", R"({"value":true,"dataType":"Boolean"})");
  Command(gw_ + ".opcua_007.write.ns.3.s.Mode", R"({"value":"auto","dataType":"String"})");
  std::vector<payload::CMD> writes;
  for (int i = 0; i < 3; ++i) {
    auto cmd = connector.Next("cmd");
    ASSERT_TRUE(cmd.has_value()) << i;
    writes.push_back(payload::DecodeRecord<payload::CMD>(cmd->msg()).value());
  }
  EXPECT_THAT(writes, ::testing::UnorderedElementsAre(payload::CMD{"opcua_3", "ns=2;s=Line1.Speed", "1e+06", "Double"},
                                                      payload::CMD{"opcua_3", "ns=2;i=1001", "true", "Boolean"},
                                                      payload::CMD{"opcua_007", "ns=3;s=Mode", "auto", "String"}));

  Command(s3 + ".cmd", "Restart");
  Command(s3 + ".cmd", "restart\n");
  Command(s3 + ".cmd", "restart");
  Command(gw_ + ".opcua_007.cmd", "restart");
  ASSERT_TRUE(WaitForOutput("Received restart for: 007"));
  std::ofstream(root_ / "systemctl.exit") << "3\n";
  Command(s3 + ".cmd", "restart");
  ASSERT_TRUE(WaitForOutput("Error restarting OPCUA-Service: 3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> calls;
  std::istringstream log(ReadFile(root_ / "systemctl.log"));
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre("restart varnu-opcua@3", "restart varnu-opcua@007",
                                                     "restart varnu-opcua@3"));

  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Failed to decode message: json: cannot unmarshal string into field "
                             "nodeIds.namespaceIndex of type int"));
  EXPECT_THAT(out, HasSubstr("above the limit"));
  EXPECT_THAT(out, HasSubstr("bytes on its way to the connector, above the limit of 67108864"));
  EXPECT_THAT(out, HasSubstr("Received empty rootnode, ignoring"));
  EXPECT_THAT(out, HasSubstr("Failed to decode rootnode message"));
  EXPECT_THAT(out, HasSubstr("malformed write routing key: " + s3 + ".write.ns.2.i"));
  EXPECT_THAT(out, HasSubstr("write routing key without identifier: " + s3 + ".write.ns.2.s."));
  EXPECT_THAT(out, HasSubstr("Failed to Convert"));
  EXPECT_EQ(connector.count("config"), 2u);
  EXPECT_EQ(connector.count("rootnode"), 1u);
  EXPECT_EQ(connector.count("cmd"), 3u);
  EXPECT_TRUE(bridge_->running());
}

TEST_F(Bridge, ACreateRequestClonesAServiceStartsItAndRestartsTheBridge) {
  for (const char* id : {"1", "2", "5"})
    std::ofstream(config_dir_ + "/opcuaConfig_" + id + ".yaml")
        << "service_id: \"" << id << "\"\nopcuaoption:\n  url_opcua: opc.tcp://plc:4840\n  nodes:\n    i=85: dp\n";
  StartBridge(13);
  Command(gw_ + ".opcua.create", "make");
  std::ofstream(root_ / "systemctl.exit") << "3\n";
  Command(gw_ + ".opcua.create", "create");
  ASSERT_TRUE(WaitForOutput("Error starting varnu-opcua@6: exit status 3"));
  EXPECT_TRUE(fs::exists(config_dir_ + "/opcuaConfig_6.yaml"));  // the file stays
  EXPECT_TRUE(bridge_->running());                               // and its own creation did not restart it
  fs::remove(root_ / "systemctl.exit");
  Command(gw_ + ".opcua.create", " create\n");
  EXPECT_EQ(bridge_->Wait(), 1);
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Unknown create command: make"));
  EXPECT_THAT(out, HasSubstr("Created opcuaConfig_7.yaml from service 1"));
  EXPECT_THAT(out, HasSubstr("Created OPCUA service varnu-opcua@7, restarting to register its routes"));
  EXPECT_THAT(out, Not(HasSubstr("restarting to register routes")));
  EXPECT_EQ(ReadFile(root_ / "systemctl.log"), "enable --now varnu-opcua@6\nenable --now varnu-opcua@7\n");
  EXPECT_THAT(ReadFile(config_dir_ + "/opcuaConfig_7.yaml"), HasSubstr("OPC UA Service 7"));

  // With twenty services the next request is refused and the bridge runs on.
  for (int id = 8; fs::exists(config_dir_) && id <= 22; ++id)
    std::ofstream(config_dir_ + "/opcuaConfig_" + std::to_string(id) + ".yaml") << "service_id: x\n";
  StartBridge(1 + 4 * 20);
  Command(gw_ + ".opcua.create", "create");
  ASSERT_TRUE(WaitForOutput("Error creating OPCUA service: refusing to create more than 20 OPC UA services"));
  EXPECT_TRUE(bridge_->running());
}

TEST_F(Bridge, ServiceFilesAddedBySomeoneElseOrNewSettingsRestartIt) {
  std::ofstream(config_dir_ + "/opcuaConfig_1.yaml") << "service_id: \"1\"\n";
  // A save's temporary file that a crash left behind has no routes of its own.
  std::ofstream(config_dir_ + "/opcuaConfig_4.yaml.tmp") << "service_id: \"4\"\n";
  StartBridge(5);
  std::ofstream(config_dir_ + "/notes.yaml") << "x\n";
  std::ofstream(config_dir_ + "/opcuaConfig_7.yaml.bak") << "x\n";
  std::ofstream(config_dir_ + "/opcuaConfig_1.yaml") << "service_id: \"1\"\ndescription: edited\n";
  // A connector saving its file as it does: a temporary file renamed over the old one.
  for (int save = 0; save < 3; ++save)
    ASSERT_TRUE(sys::WriteFileAtomically(config_dir_ + "/opcuaConfig_1.yaml", "service_id: \"1\"\nversion: x\n", 0640).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(bridge_->running()) << Output();
  EXPECT_EQ(testing::Occurrences(Output(), "Registered route:"), 5u) << Output();
  std::ofstream(config_dir_ + "/opcuaConfig_7.yaml") << "service_id: \"7\"\n";
  EXPECT_EQ(bridge_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("OPCUA service config opcuaConfig_7.yaml CREATE, restarting to register routes"));

  StartBridge(9);
  WriteSettings("queue: changed\n");
  EXPECT_EQ(bridge_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Config changed, restarting"));
}

TEST_F(Bridge, UnusableSettingsAreReportedAtStart) {
  WriteSettings("", broker_->port());
  std::string text = ReadFile(config_dir_ + "/amqpConfig.yaml");
  text.replace(text.find("pullrate: \"* * * * * *\""), 23, "pullrate: \"every now and then\"");
  text.replace(text.find("queuewidth: \"500\""), 17, "queuewidth: lots");
  std::ofstream(config_dir_ + "/amqpConfig.yaml") << text;
  StartBridge(1);
  ASSERT_TRUE(WaitForOutput("is not a valid schedule"));
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Error converting string: strconv.Atoi: parsing \\\"lots\\\": invalid syntax"));
  EXPECT_THAT(out, HasSubstr("PULLRATE \\\"every now and then\\\" is not a valid schedule"));
  EXPECT_TRUE(bridge_->running());
  bridge_.reset();

  // A broker that refuses the login ends the bridge at start; the password is not shown.
  WriteSettings();
  text = ReadFile(config_dir_ + "/amqpConfig.yaml");
  text.replace(text.find("amqp_password: guest"), 20, "amqp_password: \"s3cr@t:%\"");
  std::ofstream(config_dir_ + "/amqpConfig.yaml") << text;
  bridge_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_AMQP_BINARY}, root_ / "amqp.out");
  EXPECT_EQ(bridge_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Error connecting to RabbitMQ Err:login refused"));
  EXPECT_THAT(Output(), Not(HasSubstr("s3cr@t")));
  bridge_.reset();

  // A list of brokers: a malformed one, or one whose every node refuses, ends it at start;
  // one whose first node is down starts on the next.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  for (const auto& [hosts, said] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1,,127.0.0.2", "Error connecting to RabbitMQ Err:an empty entry"},
           {closed + "," + closed, "Error connecting to RabbitMQ Err:" + closed + ": "},
           {closed + ",127.0.0.1", "Broker in use: 127.0.0.1:" + std::to_string(broker_->port()) + " (2 of 2 listed)"}}) {
    SCOPED_TRACE(hosts);
    WriteSettings();
    text = ReadFile(config_dir_ + "/amqpConfig.yaml");
    text.replace(text.find("amqp_host: 127.0.0.1"), 20, "amqp_host: \"" + hosts + "\"");
    std::ofstream(config_dir_ + "/amqpConfig.yaml") << text;
    std::ofstream(root_ / "amqp.out", std::ios::trunc).close();
    bridge_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_AMQP_BINARY}, root_ / "amqp.out");
    EXPECT_TRUE(WaitForOutput(said)) << Output();
    bridge_.reset();
  }
}

TEST_F(Bridge, OverTlsTheBrokersCertificateIsVerified) {
  WriteSettings();
  std::string text = ReadFile(config_dir_ + "/amqpConfig.yaml");
  text.replace(text.find("amqp_protocol: amqp"), 19, "amqp_protocol: amqps");
  text.replace(text.find("amqp_host: 127.0.0.1"), 20, "amqp_host: localhost");
  text.replace(text.find(std::to_string(broker_->port())), std::to_string(broker_->port()).size(),
               std::to_string(broker_->tls_port()));
  std::ofstream(config_dir_ + "/amqpConfig.yaml") << text;
  // Not among the trusted authorities: refused.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  bridge_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_AMQP_BINARY}, root_ / "amqp.out");
  EXPECT_EQ(bridge_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Error connecting to RabbitMQ Err:"));

  ::setenv("SSL_CERT_FILE", broker_->ca_file().c_str(), 1);
  // Trusted, but dialled under an address its certificate does not name: refused.
  const std::string by_name = text;
  std::string by_address = by_name;
  by_address.replace(by_address.find("amqp_host: localhost"), 20, "amqp_host: 127.0.0.1");
  std::ofstream(config_dir_ + "/amqpConfig.yaml") << by_address;
  std::ofstream(root_ / "amqp.out", std::ios::trunc).close();
  bridge_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_AMQP_BINARY}, root_ / "amqp.out");
  EXPECT_EQ(bridge_->Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("Error connecting to RabbitMQ Err:dial 127.0.0.1:" +
                                  std::to_string(broker_->tls_port()) + ": SSL hostname verification failed"));
  std::ofstream(config_dir_ + "/amqpConfig.yaml") << by_name;

  testing::AmqpQueue readings(broker_->port(), {"vrn.box.receive"});
  ASSERT_TRUE(Send("data", payload::Encode(std::vector{Reading(9)})));
  StartBridge(1);
  ::unsetenv("SSL_CERT_FILE");
  auto m = readings.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "[{\"value\":9,\"id\":\"dp-9\",\"timestamp\":1700000000009}]");
}

// A hub busy decoding (its budget, made small for the test, takes one of these batches at
// a time) refuses the others as RESOURCE_EXHAUSTED; the bridge's hand-back sends each again
// within its deadline: every batch of four hand-backs at once arrives.
TEST(HandBackToBusyHub, EveryBatchArrives) {
  testing::TempRoot root;
  // 3 MB: a batch below costs twice its ~1 MB
  const auto busy = testing::BusyBufferProcess(root.path(), VARNU_BUFFER_BINARY, 3'000'000);
  testing::BufferProcess& buffer = *busy;
  ASSERT_TRUE(buffer.ready());
  auto client = BufferClient::Create(buffer.address());
  ASSERT_TRUE(client.ok()) << client.status().message();
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t * 5; i < t * 5 + 5; ++i) {
        std::vector<Data> batch = {Reading(i), Reading(1000 + i, Value::String(std::string(1'000'000, 'p')))};
        if (!(*client)->SendData("data", payload::Encode(batch, payload::WithCategory::kYes), kHandBackDeadline).ok())
          ++failed;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<int64_t> got;
  for (auto until = Clock::now() + std::chrono::seconds(20); got.size() < 20 && Clock::now() < until;)
    for (const Data& d : buffer.Pull())
      if (d.Value.kind() == Value::Kind::kInt && d.Value.as_int() < 1000) got.insert(d.Value.as_int());
  EXPECT_EQ(got.size(), 20u);
  EXPECT_THAT(buffer.output(), HasSubstr("decoding them would take more memory than is left"));  // it was busy
}

// A broker of the test's own; the settings of a buffer on a free port and of a bridge
// pulling 50 readings a second from it to that broker, under a production-shaped gateway id.
struct BrokerLossSetup {
  BrokerLossSetup() {
    fs::create_directories(dir);
    std::ofstream(dir + "/bufferConfig.yaml") << "grpc_port: " << buffer_port << "\n";
    std::ofstream(dir + "/amqpConfig.yaml")
        << "url:\n  amqp_protocol: amqp\n  amqp_host: 127.0.0.1\n  amqp_port: \"" << broker.port()
        << "\"\n  amqp_user: guest\n  amqp_password: guest\n  amqp_vhost: /\n"
        << "gatewayuid: 7d1e4c2a-5b8f-4a3e-9c61-0f2d8b7e4a19\npullrate: \"* * * * * *\"\nqueuewidth: \"50\"\n"
        << "grpc_urls: [\"127.0.0.1:" << buffer_port << "\"]\n";
  }
  std::string output() const { return ReadFile(root / "amqp.out"); }

  testing::RabbitMq broker;
  testing::TempRoot root;
  const std::string dir = root / "etc/varnu-gateway";
  const int buffer_port = testing::FreePort();
};

// Until the bridge's schedule runs (by what it printed), for up to 10 s.
void WaitUntilPulling(const std::function<std::string()>& output) {
  for (int i = 0; i < 200 && output().find("Start pulling data") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Readings 1..120 into the buffer, as one batch.
bool SendReadings1To120(routesgRPC::iotService::Stub* stub) {
  std::vector<Data> batch;
  for (int i = 1; i <= 120; ++i) batch.push_back(Reading(i));
  SendMessage m;
  m.set_type("data");
  m.set_msg(payload::Encode(batch));
  grpc::ClientContext ctx;
  google::protobuf::Empty e;
  return stub->SendData(&ctx, m, &e).ok();
}

// A broker of its own: this test ends it. Frozen first, so that publications are certainly
// waiting for the broker when the bridge ends: because the connection is lost, because
// the bridge is told to stop while a channel cannot even be opened (10 s) and its batch
// must still be handed back afterwards, or because it is killed and hands back nothing
// (the buffer kept what it had leased).
TEST(BridgeBrokerLoss, TheBridgeHandsBackWhatWasInFlightAndExits) {
  enum class End { kConnectionLost, kSigterm, kSigkill };
  for (const End end : {End::kConnectionLost, End::kSigterm, End::kSigkill}) {
    const bool by_signal = end != End::kConnectionLost;
    SCOPED_TRACE(end == End::kSigkill ? "killed" : by_signal ? "stopped by SIGTERM" : "connection lost");
    BrokerLossSetup setup;
    testing::RabbitMq& broker = setup.broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    testing::Child buffer({VARNU_BUFFER_BINARY}, setup.root / "buffer.out");
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(setup.buffer_port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    auto stub = routesgRPC::iotService::NewStub(channel);
    testing::Child bridge({VARNU_AMQP_BINARY}, setup.root / "amqp.out");
    const auto output = [&] { return setup.output(); };
    WaitUntilPulling(output);

    broker.Pause();
    ASSERT_TRUE(SendReadings1To120(stub.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // pulled, waiting for the frozen broker
    if (by_signal) {
      bridge.Signal(end == End::kSigkill ? SIGKILL : SIGTERM);
      EXPECT_EQ(bridge.Wait(), end == End::kSigkill ? -SIGKILL : 1);
      broker.Stop();
    } else {
      broker.Stop();
      EXPECT_EQ(bridge.Wait(), 1);
      EXPECT_THAT(output(), HasSubstr("AMQP connection lost"));
    }
    EXPECT_THAT(output(), Not(HasSubstr("still in flight")));

    // The buffer notices a killed holder's stream end within moments.
    std::set<int64_t> back;
    for (int i = 0; i < 50 && back.size() < 120; ++i) {
      for (const Data& d : PullEverything(stub.get())) back.insert(d.Value.as_int());
      if (back.size() < 120) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(back.size(), 120u) << output();
  }
}

// The broker lost while the buffer restarts: the batch in flight goes back once the buffer
// is up again (within the 10 s a hand-back may take) instead of being lost at the first
// refusal.
TEST(BridgeBrokerLoss, AHandBackWaitsForABufferThatIsRestarting) {
  BrokerLossSetup setup;
  testing::RabbitMq& broker = setup.broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  const std::string buffer_out = setup.root / "buffer.out";
  auto buffer = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, buffer_out);
  const auto connect = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(setup.buffer_port),
                                             grpc::InsecureChannelCredentials(), args);
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    return routesgRPC::iotService::NewStub(channel);
  };
  auto stub = connect();
  testing::Child bridge({VARNU_AMQP_BINARY}, setup.root / "amqp.out");
  const auto output = [&] { return setup.output(); };
  WaitUntilPulling(output);

  broker.Pause();
  ASSERT_TRUE(SendReadings1To120(stub.get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // pulled, waiting for the frozen broker
  buffer->Signal(SIGTERM);
  ASSERT_EQ(buffer->Wait(), 0);
  broker.Stop();  // the bridge hands the batch back to a buffer that is down
  std::this_thread::sleep_for(std::chrono::seconds(3));
  buffer = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, buffer_out);
  stub = connect();
  EXPECT_EQ(bridge.Wait(std::chrono::seconds(30)), 1);
  // Once each: the stop kept the memory tier, so the bridge hands nothing back twice.
  std::vector<int64_t> back;
  for (const Data& d : PullEverything(stub.get())) back.push_back(d.Value.as_int());
  std::sort(back.begin(), back.end());
  std::vector<int64_t> want(120);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(back, want) << output();
}

// A buffer stopped as planned while the bridge waits for the broker's confirms of what it
// pulled: the stop waits for the bridge to settle its pulls, so the buffer that starts
// again has nothing of them to hand out a second time. Every reading reaches the broker
// once.
TEST(BridgeBrokerLoss, ABufferStoppedWhileItsPullsArePublishedHandsNothingOutTwice) {
  BrokerLossSetup setup;
  testing::RabbitMq& broker = setup.broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  testing::AmqpQueue readings(broker.port(), {"vrn.box.receive"});
  const std::string buffer_out = setup.root / "buffer.out";
  auto buffer = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, buffer_out);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(setup.buffer_port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  auto stub = routesgRPC::iotService::NewStub(channel);
  testing::Child bridge({VARNU_AMQP_BINARY}, setup.root / "amqp.out");
  WaitUntilPulling([&] { return setup.output(); });

  broker.Pause();
  ASSERT_TRUE(SendReadings1To120(stub.get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // pulled and published; no confirm yet
  buffer->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  broker.Resume();  // the confirms come while the buffer stops
  EXPECT_EQ(buffer->Wait(), 0);
  const std::string stop_output = ReadFile(buffer_out);
  EXPECT_THAT(stop_output, Not(HasSubstr("not settled by their holders")));
  buffer = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, buffer_out);

  // Whatever the restarted buffer handed out again would be published within a few pulls.
  const std::map<int64_t, int> copies = Copies(readings, "value", SIZE_MAX, std::chrono::seconds(8));
  int repeated = 0;
  for (const auto& [value, n] : copies) repeated += n - 1;
  EXPECT_EQ(copies.size(), 120u) << setup.output();
  EXPECT_EQ(repeated, 0) << stop_output;
}

}  // namespace
}  // namespace varnu::amqp
