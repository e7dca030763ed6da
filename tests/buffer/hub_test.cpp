// The iotService through real gRPC on loopback, with real stores.
#include "buffer/hub.h"

#include <grpcpp/generic/generic_stub.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "common/payload/codec.h"
#include "tests/peers/temp_root.h"

namespace varnu::buffer {
namespace {

using payload::Data;
using routesgRPC::SendMessage;
using ::testing::HasSubstr;

// The value of a reading equals its index, so the values pulled later tell which readings came
// back and in which order. DataBatch(15, 10) holds the values 15 to 24 with the paths Line1/T15 to
// Line1/T24.
std::string DataBatch(int first, int count, const std::string& path_prefix = "Line1/") {
  std::vector<Data> out;
  for (int i = first; i < first + count; ++i) {
    Data d;
    d.NodeId = "ns=2;i=" + std::to_string(i);
    d.Value = payload::Value::Int(i);
    d.Path = path_prefix + "T" + std::to_string(i);
    out.push_back(d);
  }
  return payload::Encode(out);
}

// The service id has a default because most of the tests do not depend on it.
SendMessage Msg(std::string type, std::string msg, std::string service = "7") {
  SendMessage m;
  m.set_type(std::move(type));
  m.set_msg(std::move(msg));
  m.set_serviceid(std::move(service));
  return m;
}

// Runs a hub with its stores and a gRPC server inside the test process. Tests talk to it through
// the stub but can also look into the stores and counters directly. Start must come first in a
// test, since the config differs from one to the next.
class HubTest : public ::testing::Test {
 protected:
  void Start(Config config, std::chrono::milliseconds relay_timeout = std::chrono::milliseconds(300)) {
    config_ = config;
    persistent_ = std::move(Store::Open(Store::Kind::kPersistent, root_ / "p", config, &counters_)).value();
    // The memory and alarm stores are opened only if the config calls for them; otherwise the
    // pointer stays null, and the hub is given that null for the tier it must do without.
    if (config.UseMemoryBuffer()) memory_ = std::move(Store::Open(Store::Kind::kMemory, "", config, &counters_)).value();
    if (!config.IsCustomerBuffer()) alarm_ = std::move(Store::Open(Store::Kind::kAlarm, root_ / "a", config, &counters_)).value();
    // The hub gets plain pointers while the fixture keeps ownership, so the stores must outlive
    // it.
    hub_ = std::make_unique<Hub>(config, Stores{persistent_.get(), memory_.get(), alarm_.get(), &counters_}, relay_timeout);
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose. The number is filled in by BuildAndStart, so the channel can
    // be created only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(hub_.get());
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = routesgRPC::iotService::NewStub(channel_);
  }
  void TearDown() override {
    // Calls still open after one second are cancelled; without a deadline, Shutdown would wait for
    // an open stream to end by itself. The pointer is null if a test did not get as far as
    // starting the server.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  grpc::Status Send(const SendMessage& m) {
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    return stub_->SendData(&ctx, m, &e);
  }
  // The amount is the largest number of readings wanted, and the readings handed out are gone from
  // the buffer afterwards.
  SendMessage Pull(int64_t amount) {
    grpc::ClientContext ctx;
    routesgRPC::Amount a;
    a.set_amount(amount);
    SendMessage resp;
    EXPECT_TRUE(stub_->GetDataDb(&ctx, a, &resp).ok());
    return resp;
  }
  std::vector<int64_t> PullIds(int64_t amount) {
    const SendMessage resp = Pull(amount);
    std::vector<int64_t> ids;
    // An empty message is how the hub says that it has nothing, so there is no batch to decode.
    if (resp.msg().empty()) return ids;
    auto records = payload::DecodeBatch<Data>(resp.msg());
    EXPECT_TRUE(records.ok());
    for (const Data& d : *records) ids.push_back(d.Value.as_int());
    return ids;
  }
  // Sets neither whitelist nor categories, so IsCustomerBuffer() is false and the alarm store is
  // opened. A memory size of 0 switches the memory tier off.
  static Config MainMode(int64_t memory = 2000) {
    Config c;
    c.MemoryBuffer = memory;
    c.MemoryBufferEnabled = memory > 0;
    c.PersistanceBuffer = 64 << 20;
    c.ValueThreshold = 512;
    return c;
  }

  // The order of the members matters, as they are destroyed from the last to the first: the server
  // goes before the hub it calls, the hub before the stores it points to, the stores before their
  // counters, and the directory last.
  testing::TempRoot root_;
  Config config_;
  Counters counters_;
  std::unique_ptr<Store> persistent_, memory_, alarm_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
};

// Takes the same arguments as DataBatch and gives the values that such a batch holds.
std::vector<int64_t> Range(int first, int count) {
  std::vector<int64_t> out;
  for (int i = first; i < first + count; ++i) out.push_back(i);
  return out;
}

TEST_F(HubTest, MemoryTierFillsPastItsCapacityByOneBatchThenDiskTakesOver) {
  Start(MainMode(20));
  ASSERT_TRUE(Send(Msg("data", DataBatch(0, 15))).ok());
  ASSERT_TRUE(Send(Msg("data", DataBatch(15, 10))).ok());  // 15 < 20: still memory, now 25
  ASSERT_TRUE(Send(Msg("data", DataBatch(25, 5))).ok());   // full: the persistent buffer
  // The limit is checked before a batch is taken and a batch is not split, hence 25 entries with a
  // capacity of 20.
  EXPECT_EQ(counters_.memEntries, 25);
  EXPECT_EQ(PullIds(12), Range(0, 12));
  // Twelve of the 25 are gone, so 13 come from memory and 5 from disk: 18 values, 12 to 29, in one
  // answer and in the order sent.
  EXPECT_EQ(PullIds(100), Range(12, 18));  // the rest of memory first, then disk
  EXPECT_EQ(counters_.memEntries, 0);
  const SendMessage empty = Pull(100);
  EXPECT_EQ(empty.type(), "");
  EXPECT_EQ(empty.msg(), "");
  EXPECT_EQ(empty.serviceid(), "");
  EXPECT_EQ(Pull(0).msg(), "");
}

// What the memory tier leased out stays in RAM until it is settled, so it counts against
// the tier's bound (and in its gauge): a lease holder that never settles cannot make the
// tier take everything, and a crash loses at most the bound.
TEST_F(HubTest, LeasedReadingsCountAgainstTheMemoryTierUntilSettled) {
  Start(MainMode(2000));
  std::vector<uint64_t> leases;
  // Rounds one and two find 0 and 1000 entries, below 2000, and go to memory. From the third on
  // the tier is full, so eight batches of 1000 go to disk.
  for (int b = 0; b < 10; ++b) {
    ASSERT_TRUE(Send(Msg("data", DataBatch(b * 1000, 1000))).ok());
    auto leased = memory_->LeaseYaml(100000);
    ASSERT_TRUE(leased.ok());
    // Id 0 means that there was nothing to lease, as in the rounds whose batch went to disk. Two
    // leases are collected.
    if (leased->id != 0) leases.push_back(leased->id);
  }
  // Past the bound by one batch at most, as without leases; the rest on disk.
  EXPECT_EQ(counters_.storedMemory, 2000);
  EXPECT_EQ(counters_.storedPersistent, 8000);
  EXPECT_EQ(counters_.memEntries, 2000);  // leased, not settled: still held
  // Returned: still held (and handed out again first); settled: room again.
  ASSERT_TRUE(memory_->Return(leases.front()).ok());
  EXPECT_EQ(counters_.memEntries, 2000);
  auto again = memory_->LeaseYaml(100000);
  ASSERT_TRUE(again.ok());
  // Only the returned lease can be handed out again; the other 1000 readings are still held by
  // theirs.
  EXPECT_EQ(again->taken.count, 1000);
  ASSERT_TRUE(*memory_->Settle(again->id));
  // Starts at 1 because the readings of the first lease were settled just above under their new
  // id.
  for (size_t i = 1; i < leases.size(); ++i) ASSERT_TRUE(*memory_->Settle(leases[i]));
  EXPECT_EQ(counters_.memEntries, 0);
  ASSERT_TRUE(Send(Msg("data", DataBatch(10000, 500))).ok());
  // A running total of what memory took, 2000 + 500; unlike memEntries, it does not fall when
  // readings leave.
  EXPECT_EQ(counters_.storedMemory, 2500);
}

TEST_F(HubTest, WithoutTheMemoryTierEverythingGoesToDisk) {
  Start(MainMode(0));
  ASSERT_TRUE(Send(Msg("data", DataBatch(0, 5))).ok());
  EXPECT_EQ(counters_.memEntries, 0);
  const SendMessage resp = Pull(3);
  EXPECT_EQ(resp.type(), "data");
  EXPECT_EQ(resp.serviceid(), "");
  EXPECT_THAT(resp.msg(), HasSubstr("category: \"\""));  // the buffer's records carry the key
  // The first pull took the values 0 to 2, so two of the five are left.
  EXPECT_EQ(PullIds(10), Range(3, 2));
}

TEST_F(HubTest, UndecodablePayloadsAreRefusedAndStoreNothing) {
  Start(MainMode());
  // Well-formed YAML, but a single mapping where a list is expected. The next message fails
  // earlier, as its brackets do not match.
  const grpc::Status s = Send(Msg("data", "nodeid: a\nvalue: 1\n"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(s.error_message(), HasSubstr("expected a sequence of mappings"));
  EXPECT_FALSE(Send(Msg("data", "- {a: [1, 2}\n")).ok());
  EXPECT_TRUE(Send(Msg("data", "")).ok());  // nothing to store is not an error
  // Shows that the refused batches left nothing behind, not even in part.
  EXPECT_TRUE(PullIds(100).empty());
}

TEST_F(HubTest, CustomerModeFiltersDataButNotAcksAndHasNoAlarms) {
  Config c = MainMode();
  // A whitelist alone makes IsCustomerBuffer() true, so Start opens no alarm store.
  c.WhiteListTagPatterns = {"Line1/*"};
  Start(c);
  ASSERT_TRUE(Send(Msg("data", DataBatch(0, 3, "Line2/"))).ok());  // all filtered: success, nothing stored
  ASSERT_TRUE(Send(Msg("data", DataBatch(3, 2, "Line1/"))).ok());
  ASSERT_TRUE(Send(Msg("ack", DataBatch(5, 1, "Line9/"))).ok());
  payload::FullAlarm alarm{1, "x", "2024-01-01T00:00:00.000Z", {}, {}, "h", "g"};
  // The sender is told that all went well although there is no place to keep the alarm; the pull
  // at the end shows that it was dropped.
  ASSERT_TRUE(Send(Msg("alarm", payload::Encode(std::vector<payload::FullAlarm>{alarm}), "alarm-delivery")).ok());
  // 3 and 4 passed the whitelist. 5 has a path outside it but came as an ack, and acks are not
  // filtered.
  EXPECT_EQ(PullIds(100), (std::vector<int64_t>{3, 4, 5}));
  grpc::ClientContext ctx;
  SendMessage resp;
  ASSERT_TRUE(stub_->GetAlarmDataDb(&ctx, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(resp.msg(), "");
}

TEST_F(HubTest, AlarmsRoundTripInMainMode) {
  Start(MainMode());
  payload::FullAlarm a{17, "Pressure", "2024-03-01T10:00:00.000Z", {"low"}, {"active"}, "press-7", "gw"};
  // The same alarm is sent twice in one batch and comes back once.
  ASSERT_TRUE(Send(Msg("alarm", payload::Encode(std::vector<payload::FullAlarm>{a, a}), "alarm-delivery")).ok());
  EXPECT_TRUE(Send(Msg("alarm", "garbage: [", "alarm-delivery")).ok());  // alarm failures never reach the caller
  grpc::ClientContext ctx;
  SendMessage resp;
  ASSERT_TRUE(stub_->GetAlarmDataDb(&ctx, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(resp.type(), "alarm");
  auto alarms = payload::DecodeBatch<payload::FullAlarm>(resp.msg());
  ASSERT_TRUE(alarms.ok());
  EXPECT_EQ(*alarms, std::vector<payload::FullAlarm>{a});
  EXPECT_TRUE(PullIds(10).empty());  // alarms are not readings
}

// A connector: holds a ConnectToServices stream and collects what arrives.
class Connector {
 public:
  // With `reads` false the stream is opened but nothing is taken from it, which imitates a client
  // that hangs. The reading thread uses mu_ and got_, declared after thread_; it is started in the
  // body, when all members exist.
  Connector(routesgRPC::iotService::Stub* stub, std::string stream, bool reads = true) {
    routesgRPC::Channel ch;
    ch.set_stream(std::move(stream));
    ch.set_serviceid("7");
    reader_ = stub->ConnectToServices(&ctx_, ch);
    if (reads) {
      thread_ = std::thread([this] {
        SendMessage m;
        while (reader_->Read(&m)) {
          std::lock_guard lock(mu_);
          got_.push_back(m.type());
        }
      });
    }
  }
  // Cancelling comes first: it makes a blocked Read return false, which ends the thread's loop.
  // Joining without it would wait until the server closes the stream.
  ~Connector() {
    ctx_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> got() {
    // Returns a copy made under the lock, since the reading thread may be adding to the list at
    // the same moment.
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  // Declared before the reader and so destroyed after it, because the context has to outlive the
  // call.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<SendMessage>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

grpc::Status Relay(routesgRPC::iotService::Stub* stub, const SendMessage& m, SendMessage* resp) {
  // A client context serves a single call, so each relay makes its own.
  grpc::ClientContext ctx;
  return stub->SendToOPCUA(&ctx, m, resp);
}

// A relay reaches a stream only once the server has filed it: probe until each of the
// given connectors has seen a probe (or, with none given, until any stream took one).
void WaitForStreams(routesgRPC::iotService::Stub* stub, std::vector<Connector*> connectors = {}) {
  // Gives up after 200 rounds, about two seconds of waiting, without reporting a failure; the
  // checks of the calling test then fail. A connector may have received several probes by the time
  // all are ready, so tests must not count on exactly one.
  for (int i = 0; i < 200; ++i) {
    SendMessage probe = Msg("probe", ""), resp;
    const bool taken = Relay(stub, probe, &resp).ok();
    bool all = taken;
    for (Connector* c : connectors) {
      const auto got = c->got();
      all = all && std::find(got.begin(), got.end(), "probe") != got.end();
    }
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(HubTest, RelayReachesOpcuaStreamsOnly) {
  Start(MainMode());
  SendMessage resp;
  grpc::Status s = Relay(stub_.get(), Msg("cmd", "receiver: opcua_7\n", "AMQP"), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  // The exact text matters: another test waits for it to learn that a stream has been removed.
  EXPECT_EQ(s.error_message(), "no OPCUA target streams available");

  Connector other(stub_.get(), "other");
  Connector a(stub_.get(), "opcua"), b(stub_.get(), "opcua");
  WaitForStreams(stub_.get(), {&a, &b});
  const SendMessage cmd = Msg("cmd", "receiver: opcua_7\n", "AMQP");
  s = Relay(stub_.get(), cmd, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.SerializeAsString(), cmd.SerializeAsString());  // the request echoed
  // Looks at the last message only, because an unknown number of probes arrived before it.
  const auto last_is_cmd = [](Connector& c) {
    const auto got = c.got();
    return !got.empty() && got.back() == "cmd";
  };
  // A successful relay does not mean that the reading threads have stored the message yet, so the
  // test waits up to about two seconds for both.
  for (int i = 0; i < 200 && !(last_is_cmd(a) && last_is_cmd(b)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(last_is_cmd(a));
  EXPECT_TRUE(last_is_cmd(b));
  for (const std::string& type : other.got()) EXPECT_NE(type, "cmd");
  // Goes further than the loop above: the stream named "other" did not get the probes either.
  EXPECT_TRUE(other.got().empty());
}

TEST_F(HubTest, AStuckStreamCostsTheTimeoutAndTheOthersStillGetTheMessage) {
  Start(MainMode(), std::chrono::milliseconds(300));
  Connector good(stub_.get(), "opcua");
  Connector stuck(stub_.get(), "opcua", /*reads=*/false);
  // Waits for the good connector alone; the stuck one does not read, so it could not show a probe.
  WaitForStreams(stub_.get(), {&good});
  // Large messages fill the stuck stream's flow-control window, so its server task blocks
  // in the write and stops taking relays.
  const SendMessage big = Msg("config", std::string(1 << 20, 'x'), "AMQP");
  SendMessage resp;
  bool waited_out = false;
  // How many messages fit into the window is not fixed, so the loop sends up to 32 of 1 MiB and
  // stops at the first relay that had to wait.
  for (int i = 0; i < 32 && !waited_out; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Relay(stub_.get(), big, &resp).ok());  // the good stream took it
    EXPECT_EQ(resp.type(), "config");
    // A little below the relay timeout of 300 ms, so that timer inaccuracy does not hide a relay
    // that waited it out.
    waited_out = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250);
  }
  EXPECT_TRUE(waited_out);
  // Probes count here as well; the loop leaves the reader time to catch up with the large
  // messages.
  for (int i = 0; i < 200 && good.got().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(good.got().size(), 3u);
}

TEST_F(HubTest, AVanishedStreamIsForgotten) {
  Start(MainMode());
  {
    // Leaving the block cancels the stream, as the connector's destructor does.
    Connector gone(stub_.get(), "opcua");
    WaitForStreams(stub_.get(), {&gone});
  }
  SendMessage resp;
  grpc::Status s;
  // The server notices the cancelled stream with a delay, and until then a relay may give another
  // result. The check after the loop fails if the expected message does not come within the 200
  // tries.
  for (int i = 0; i < 200; ++i) {
    s = Relay(stub_.get(), Msg("cmd", "x", "AMQP"), &resp);
    if (s.error_message() == "no OPCUA target streams available") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.error_message(), "no OPCUA target streams available");
}

TEST_F(HubTest, TheOldPullMethodIsUnimplemented) {
  Start(MainMode());
  // Calls a method by its name as text, which is needed because the generated stub cannot call one
  // that the service does not define.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  // Zero bytes are a valid protobuf message with no fields set, so the request itself is no cause
  // for an error.
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::Status result;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  generic.UnaryCall(&ctx, "/routesgRPC.iotService/GetDataMemDb", grpc::StubOptions(), &request, &response,
                                   [&](grpc::Status s) {
                                     // Runs on a gRPC thread and writes to locals of the test,
                                     // which therefore must not return before the callback has
                                     // run.
                                     std::lock_guard lock(mu);
                                     result = s;
                                     done = true;
                                     cv.notify_all();
                                   });
  std::unique_lock lock(mu);
  // The condition also covers a callback that finished before the wait began, whose notification
  // would otherwise be missed.
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(result.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace varnu::buffer
