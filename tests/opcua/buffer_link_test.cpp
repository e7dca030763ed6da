// The connector's buffer link against a real varnu-buffer: sends reach every buffer that
// is up, the command stream hands on what the buffer relays and comes back after the
// buffer restarts, and commands act only for their instance. And against a hub that stops
// with the send in hand: the send comes again to the hub that follows.
#include "opcua/buffer_link.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <barrier>
#include <map>
#include <numeric>
#include <functional>
#include <set>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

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

// A message with reading `i` of node "seq".
SendMessage Numbered(int i) {
  Data d;
  d.NodeId = "seq";
  d.Value = payload::Value::Int(i);
  d.MongoId = "dp-seq";
  SendMessage m;
  m.set_type("data");
  m.set_msg(payload::Encode(std::vector<Data>{d}));
  return m;
}

// The readings of "seq" pulled from `buffer` until `n` distinct ones came or `timeout`.
std::set<int64_t> PullNumbers(testing::BufferProcess& buffer, size_t n, std::chrono::seconds timeout) {
  std::set<int64_t> got;
  const auto until = Clock::now() + timeout;
  while (got.size() < n && Clock::now() < until) {
    for (const Data& d : buffer.Pull())
      if (d.NodeId == "seq" && d.Value.kind() == payload::Value::Kind::kInt) got.insert(d.Value.as_int());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// Two buffers, one of which is down, hung (frozen, its connections open) or restarting
// while a reading comes every 100 ms: the live one takes every reading as it comes (none
// waits for the other), and the other gets its backlog when it is back, within its bound.
TEST_F(LinkToBuffer, ABufferThatIsDownHungOrRestartingNeverDelaysTheOther) {
  const struct {
    const char* what;
    std::function<void(testing::BufferProcess&)> trouble, back;
  } cases[] = {
      {"down", [](testing::BufferProcess& b) { b.Stop(); }, [](testing::BufferProcess& b) { b.Restart(); }},
      {"hung", [](testing::BufferProcess& b) { b.Pause(); }, [](testing::BufferProcess& b) { b.Resume(); }},
      {"restarting", [](testing::BufferProcess& b) { b.Restart(); }, [](testing::BufferProcess&) {}},
  };
  constexpr int kReadings = 50;
  static_assert(kReadings < static_cast<int>(BufferLink::kMaxWaitingMessages));
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempRoot other_root;
    testing::BufferProcess other(other_root.path(), VARNU_BUFFER_BINARY);
    ASSERT_TRUE(other.ready());
    auto link = BufferLink::Connect({other.address(), address()});
    c.trouble(other);
    const int first = next;
    Clock::duration longest_send{0};
    std::stop_source keep_trying;  // as the connector's readers and subscriptions send
    for (int i = 0; i < kReadings; ++i, ++next) {
      const auto before = Clock::now();
      link->Send(Numbered(next), keep_trying.get_token());
      longest_send = std::max(longest_send, Clock::now() - before);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Each reading reaches the live buffer at once, whatever the other does.
      if (i % 10 == 9) {
        const std::set<int64_t> live = PullNumbers(buffer_, 10, std::chrono::seconds(3));
        EXPECT_EQ(live.size(), 10u) << "readings " << next - 9 << ".." << next;
      }
    }
    EXPECT_LT(longest_send, std::chrono::milliseconds(200));
    c.back(other);
    link->Flush(std::chrono::seconds(20));
    const std::set<int64_t> backlog = PullNumbers(other, kReadings, std::chrono::seconds(10));
    EXPECT_EQ(backlog.size(), static_cast<size_t>(kReadings));
    if (!backlog.empty()) {
      EXPECT_EQ(*backlog.begin(), first);
      EXPECT_EQ(*backlog.rbegin(), next - 1);
    }
    for (const auto& q : link->Queues()) EXPECT_EQ(q.dropped, 0u) << q.address;
  }
}

// The queue of a buffer that does not come back is bounded: what does not fit is dropped
// for that buffer alone, counted and said once; the live buffer still takes everything.
TEST_F(LinkToBuffer, TheQueueOfABufferThatStaysDownIsBounded) {
  const std::string down = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto link = BufferLink::Connect({down, address()});
  constexpr int kReadings = static_cast<int>(BufferLink::kMaxWaitingMessages) + 20;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kReadings; ++i) {
    link->Send(Numbered(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // as readings come: the live one keeps up
  }
  const std::set<int64_t> live = PullNumbers(buffer_, kReadings, std::chrono::seconds(20));
  const auto queues = link->Queues();
  link->Flush(std::chrono::seconds(1));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(live.size(), static_cast<size_t>(kReadings));
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].address, down);
  EXPECT_GE(queues[0].dropped, 19u);  // the first may be in hand, not queued
  EXPECT_LE(queues[0].waiting, BufferLink::kMaxWaitingMessages);
  EXPECT_EQ(queues[1].dropped, 0u);
  EXPECT_THAT(log, HasSubstr("[Warn] The queue for buffer " + down + " is full"));
  EXPECT_THAT(log, HasSubstr("[Warn] Error sending data to " + down));
}

// A hub that counts the SendData calls it answers.
class Hub final : public routesgRPC::iotService::Service {
 public:
  explicit Hub(int port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~Hub() override {
    if (server_) server_->Shutdown();
  }
  grpc::Status SendData(grpc::ServerContext*, const SendMessage* m, google::protobuf::Empty*) override {
    ++calls_;
    std::lock_guard lock(mu_);
    messages_.push_back(*m);
    return grpc::Status::OK;
  }
  int calls() const { return calls_.load(); }
  std::vector<SendMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::vector<SendMessage> messages_;
  std::unique_ptr<grpc::Server> server_;
};

// Sessions flush on the same beat: their small "data" messages, handed over at the same
// moment, reach the hub in fewer calls (each costs both sides a few hundred microseconds),
// every reading once, each sender's in its order, no message above the link's cap.
TEST(LinkToHub, SmallDataOfSendersOnTheSameBeatGoesInFewerCalls) {
  const int port = testing::FreePort();
  Hub hub(port);
  auto link = BufferLink::Connect({"127.0.0.1:" + std::to_string(port)});
  // A round's four messages fit one joined message (800 readings): 20 calls when every
  // round's senders meet within the link's 2 ms, 80 without joining.
  constexpr int kSenders = 4, kRounds = 20, kPerMessage = 200;
  std::barrier beat(kSenders);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<Data> readings;
        for (int i = 0; i < kPerMessage; ++i) {
          Data d;
          d.NodeId = "sender-" + std::to_string(t);
          d.Value = payload::Value::Int(r * kPerMessage + i);
          readings.push_back(d);
        }
        SendMessage m;
        m.set_serviceid("3");
        m.set_type("data");
        m.set_msg(payload::Encode(readings));
        beat.arrive_and_wait();
        if (!link->Send(m)) ++refused;
      }
    });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LT(hub.calls(), kSenders * kRounds * 3 / 4) << "a busy machine may split a round, not most";
  std::map<std::string, std::vector<int64_t>> by_sender;
  for (const SendMessage& m : hub.messages()) {
    EXPECT_EQ(m.serviceid(), "3");
    auto records = payload::DecodeBatch<Data>(m.msg());
    ASSERT_TRUE(records.ok()) << records.status().message();
    EXPECT_LE(records->size(), BufferLink::kMaxJoinedRecords);
    for (const Data& d : *records) by_sender[d.NodeId].push_back(d.Value.as_int());
  }
  std::vector<int64_t> want(kRounds * kPerMessage);
  std::iota(want.begin(), want.end(), 0);
  ASSERT_EQ(by_sender.size(), static_cast<size_t>(kSenders));
  for (const auto& [sender, values] : by_sender) EXPECT_EQ(values, want) << sender;
}

// A hub whose handlers are all busy, as a buffer's are while its store stalls on a full
// disk: calls wait unanswered, and its shutdown (SIGTERM) cancels them.
class BusyHub {
 public:
  BusyHub() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
  }
  ~BusyHub() { Stop(); }
  void Stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now());
    queue_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) {
    }
    server_.reset();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  routesgRPC::iotService::AsyncService service_;  // asks for no call: none is ever answered
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
};

TEST(LinkToStoppingHub, ASendTheHubCancelledAsItStoppedComesToTheHubThatFollows) {
  BusyHub busy;
  const int port = busy.port();
  ASSERT_NE(port, 0);
  auto link = BufferLink::Connect({"127.0.0.1:" + std::to_string(port)});
  SendMessage m;
  m.set_type("data");
  m.set_msg(payload::Encode(std::vector<Data>{Data{}}));
  std::stop_source keep_trying;
  std::atomic<int> sent{-1};
  ::testing::internal::CaptureStderr();
  std::thread sender([&] { sent = link->Send(m, keep_trying.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  busy.Stop();
  Hub next(port);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (sent.load() < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  keep_trying.request_stop();
  sender.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent.load(), 1) << log;
  EXPECT_EQ(next.calls(), 1);
}

// A hub busy decoding (its budget, made small for the test, takes one of these batches at
// a time) refuses the others as RESOURCE_EXHAUSTED; the link sends each again until it is
// taken: every message of four senders at once arrives.
TEST(LinkToBusyHub, EveryMessageOfSendersAtOnceArrives) {
  testing::TempRoot root;
  // 3 MB: a batch below costs twice its ~1.2 MB (too large to be joined with another)
  const auto busy = testing::BusyBufferProcess(root.path(), VARNU_BUFFER_BINARY, 3'000'000);
  testing::BufferProcess& buffer = *busy;
  ASSERT_TRUE(buffer.ready());
  auto link = BufferLink::Connect({buffer.address()});
  std::stop_source keep_trying;
  std::atomic<int> refused_sends{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t * 10; i < t * 10 + 10; ++i) {
        Data seq;
        seq.NodeId = "seq";
        seq.Value = payload::Value::Int(i);
        Data pad;
        pad.NodeId = "pad";
        pad.Value = payload::Value::String(std::string(1'200'000, 'p'));
        SendMessage m;
        m.set_type("data");
        m.set_msg(payload::Encode(std::vector<Data>{seq, pad}));
        if (!link->Send(m, keep_trying.get_token())) ++refused_sends;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused_sends.load(), 0);
  std::set<int64_t> want;
  for (int i = 0; i < 40; ++i) want.insert(i);
  EXPECT_EQ(PullNumbers(buffer, 40, std::chrono::seconds(30)), want);
  EXPECT_THAT(buffer.output(), HasSubstr("decoding them would take more memory than is left"));  // it was busy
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
