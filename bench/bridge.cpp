// varnu-amqp throughput: readings per second moved from a filled varnu-buffer to a queue
// bound to "vrn.box.receive", beside the rate at which a plain rabbitmq-c publisher pushes
// the same JSON bodies to the same broker (the broker's own limit), in the same run.
//
// Four figures:
// - broker: one rabbitmq-c connection publishing the bodies back to back, no confirms;
//   timed until the last reading is in the queue.
// - buffer: GetDataDb alone from two threads, nothing published (what any puller gets).
// - bridge pipeline: the bridge's own pull-and-publish (GetDataDb, decoding, JSON,
//   confirmed publication) fired back to back from two threads, as overlapping firings
//   of a fast schedule run; the schedule's one-second resolution taken out.
// - daemon: the real varnu-amqp with PULLRATE "* * * * * *" and a large QUEUEWIDTH.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "amqp/broker_connection.h"
#include "amqp/buffer_client.h"
#include "amqp/json_body.h"
#include "amqp/pulling.h"
#include "bench/readings.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "common/sys/heap.h"
#include "routes.grpc.pb.h"
#include "tests/peers/amqp_queue.h"
#include "tests/peers/child.h"
#include "tests/peers/free_port.h"
#include "tests/peers/rabbitmq.h"
#include "tests/peers/temp_root.h"

namespace {

using namespace varnu;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kReadings = 400'000;
constexpr int kAmount = 5000;       // readings per pull and per body
constexpr int kDaemonAmount = 100'000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int64_t CountReadings(const std::string& body) {
  int64_t n = 0;
  for (size_t at = body.find("\"id\":"); at != std::string::npos; at = body.find("\"id\":", at + 5)) ++n;
  return n;
}

// Takes messages from the queue until `expected` readings arrived; gives the time of the last.
Clock::time_point Drain(testing::AmqpQueue& queue, int64_t expected, std::chrono::seconds limit) {
  int64_t got = 0;
  Clock::time_point last = Clock::now();
  const auto until = Clock::now() + limit;
  while (got < expected && Clock::now() < until) {
    auto m = queue.Get();
    if (!m) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    got += CountReadings(m->body);
    last = Clock::now();
  }
  if (got < expected) std::printf("  (only %lld of %lld readings arrived)\n", static_cast<long long>(got),
                                  static_cast<long long>(expected));
  return last;
}

double PlainPublisher(const testing::RabbitMq& broker, const std::vector<std::string>& bodies) {
  testing::AmqpQueue queue(broker.port(), {"vrn.box.receive"});
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_open(amqp_tcp_socket_new(c), "127.0.0.1", broker.port());
  amqp_login(c, "/", 0, 131072, 60, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  amqp_channel_open(c, 1);
  amqp_get_rpc_reply(c);
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  const auto t0 = Clock::now();
  int64_t readings = 0;
  for (size_t i = 0; readings < kReadings; ++i) {
    const std::string& body = bodies[i % bodies.size()];
    amqp_basic_publish(c, 1, amqp_cstring_bytes("vrn-box"), amqp_cstring_bytes("vrn.box.receive"), 0, 0, &props,
                       amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    readings += kAmount;
  }
  const auto t1 = Drain(queue, readings, std::chrono::seconds(120));
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return static_cast<double>(readings) / Seconds(t0, t1);
}

class Buffer {
 public:
  explicit Buffer(const testing::TempRoot& root) : port_(testing::FreePort()) {
    fs::create_directories(root / "etc/varnu-gateway");
    std::ofstream(root / "etc/varnu-gateway/bufferConfig.yaml") << "grpc_port: " << port_ << "\ndebugmode: false\n";
    child_ = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, root / "buffer.out");
    auto channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20));
    stub_ = routesgRPC::iotService::NewStub(channel);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void Fill(const std::vector<std::string>& batches) {
    for (int b = 0; b < kReadings / 1000; ++b) {
      routesgRPC::SendMessage m;
      m.set_type("data");
      m.set_msg(batches[static_cast<size_t>(b) % batches.size()]);
      grpc::ClientContext ctx;
      google::protobuf::Empty e;
      stub_->SendData(&ctx, m, &e);
    }
  }

 private:
  int port_;
  std::unique_ptr<testing::Child> child_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
};

// GetDataDb alone, from two threads: the most any puller could move.
double BufferAlone(Buffer& buffer) {
  std::shared_ptr<amqp::BufferClient> client = std::move(amqp::BufferClient::Create(buffer.address())).value();
  std::atomic<int64_t> taken{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pullers;
  for (int t = 0; t < 2; ++t)
    pullers.emplace_back([&] {
      for (;;) {
        auto msg = client->GetDataDb(kAmount);
        if (!msg.ok() || msg->empty()) return;
        int64_t n = msg->rfind("- ", 0) == 0 ? 1 : 0;
        for (size_t at = msg->find("\n- "); at != std::string::npos; at = msg->find("\n- ", at + 3)) ++n;
        taken += n;
      }
    });
  for (auto& t : pullers) t.join();
  return static_cast<double>(taken) / Seconds(t0, Clock::now());
}

double BridgePipeline(const testing::RabbitMq& broker, Buffer& buffer) {
  testing::AmqpQueue queue(broker.port(), {"vrn.box.receive"});
  amqp::BrokerSettings s;
  s.port = broker.port();
  std::shared_ptr<amqp::BrokerConnection> conn = std::move(amqp::BrokerConnection::Open(s)).value();
  std::shared_ptr<amqp::BufferClient> client = std::move(amqp::BufferClient::Create(buffer.address())).value();
  auto holder = std::make_shared<amqp::LeaseHolder>(client->channel(), "bench");
  holder->Await(std::chrono::seconds(10));
  const auto t0 = Clock::now();
  std::vector<std::thread> firings;
  for (int t = 0; t < 2; ++t)
    firings.emplace_back([&] {
      while (amqp::PullReadings(conn, kAmount, client, holder) > 0) {
      }
    });
  for (auto& t : firings) t.join();
  const auto t1 = Drain(queue, kReadings, std::chrono::seconds(120));
  return kReadings / Seconds(t0, t1);
}

double Daemon(const testing::RabbitMq& broker, const testing::TempRoot& root, Buffer& buffer) {
  testing::AmqpQueue queue(broker.port(), {"vrn.box.receive"});
  std::ofstream(root / "etc/varnu-gateway/amqpConfig.yaml")
      << "url:\n  amqp_protocol: amqp\n  amqp_host: 127.0.0.1\n  amqp_port: \"" << broker.port()
      << "\"\n  amqp_user: guest\n  amqp_password: guest\n  amqp_vhost: /\n"
      << "gatewayuid: bench\npullrate: \"* * * * * *\"\nqueuewidth: \"" << kDaemonAmount << "\"\n"
      << "grpc_urls: [\"" << buffer.address() << "\"]\n";
  testing::Child bridge({VARNU_AMQP_BINARY}, root / "amqp.out");
  // From the first reading to the last: the firings, not the start-up, are measured.
  int64_t got = 0;
  Clock::time_point first{}, last{};
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (got < kReadings && Clock::now() < until) {
    auto m = queue.Get();
    if (!m) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (got == 0) first = Clock::now();
    got += CountReadings(m->body);
    last = Clock::now();
  }
  // The first message's own pull is not inside [first, last]: count the others only.
  return static_cast<double>(got - std::min<int64_t>(got, kDaemonAmount)) / std::max(Seconds(first, last), 1e-3);
}

}  // namespace

int main() {
  sys::KeepFreedHeap();
  log::Log().SetLevel(log::Level::kWarning);
  testing::RabbitMq broker;
  if (!broker.ready()) {
    std::fprintf(stderr, "the broker did not start:\n%s\n", broker.log().c_str());
    return 1;
  }
  testing::TempRoot root;
  std::vector<std::string> batches, bodies;
  for (int b = 0; b < 8; ++b) {
    const auto readings = bench::MakeReadings(1000, b * 1000, 11 + b);
    batches.push_back(payload::Encode(readings));
  }
  for (int b = 0; b < 4; ++b) {
    std::vector<amqp::AmqpFormat> records;
    for (const auto& d : bench::MakeReadings(kAmount, b * kAmount, 3 + b)) records.push_back({d.Value, d.MongoId, d.Timestamp});
    bodies.push_back(amqp::EncodeReadings(records));
  }
  std::printf("varnu-amqp bridge, %d readings per figure, bodies of %d readings (~%zu KB)\n", kReadings, kAmount,
              bodies[0].size() / 1024);
  Buffer buffer(root);
  for (int round = 0; round < 2; ++round) {
    const double plain = PlainPublisher(broker, bodies);
    buffer.Fill(batches);
    const double pulls = BufferAlone(buffer);
    buffer.Fill(batches);
    const double pipeline = BridgePipeline(broker, buffer);
    std::printf("  round %d: broker (plain rabbitmq-c) %8.0f readings/s; buffer pulls alone %8.0f readings/s; "
                "bridge pipeline %8.0f readings/s  ratio to broker %.2f, to buffer %.2f\n",
                round + 1, plain, pulls, pipeline, pipeline / plain, pipeline / pulls);
  }
  buffer.Fill(batches);
  const double daemon = Daemon(broker, root, buffer);
  std::printf("  daemon, PULLRATE every second, QUEUEWIDTH %d: %8.0f readings/s (the schedule's limit is %d/s)\n",
              kDaemonAmount, daemon, kDaemonAmount);
  return 0;
}
