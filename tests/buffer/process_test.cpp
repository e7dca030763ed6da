// The real varnu-buffer binary: durability across SIGKILL, planned stops that keep the
// memory tier, and the restart on a configuration change.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <future>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/child.h"
#include "tests/peers/free_port.h"
#include "tests/peers/read_file.h"
#include "tests/peers/scrape.h"
#include "tests/peers/small_disk.h"
#include "tests/peers/temp_root.h"

namespace varnu::buffer {
namespace {

namespace fs = std::filesystem;
using payload::Data;
using routesgRPC::SendMessage;

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class BufferProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    fs::create_directories(root_ / "etc/varnu-gateway");
  }
  void WriteConfig(const std::string& extra) {
    std::ofstream(config_path()) << "grpc_port: " << port_ << "\ndebugmode: false\n" << extra;
  }
  std::string config_path() { return root_ / "etc/varnu-gateway/bufferConfig.yaml"; }
  std::unique_ptr<testing::Child> Start() {
    auto child = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_BUFFER_BINARY}, root_ / "buffer.out");
    // A channel of its own: a shared subchannel could still be attached to the previous,
    // dead process and report itself ready.
    stub_.reset();
    channel_.reset();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
    EXPECT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
        << Read(root_ / "buffer.out");
    stub_ = routesgRPC::iotService::NewStub(channel_);
    return child;
  }
  bool Send(routesgRPC::iotService::Stub* stub, int first, int count) { return SendStatus(stub, first, count).ok(); }
  grpc::Status SendStatus(routesgRPC::iotService::Stub* stub, int first, int count) {
    std::vector<Data> batch;
    for (int i = first; i < first + count; ++i) {
      Data d;
      d.NodeId = "ns=2;i=" + std::to_string(i);
      d.Value = payload::Value::Int(i);
      batch.push_back(d);
    }
    SendMessage m;
    m.set_type("data");
    m.set_msg(payload::Encode(batch));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    google::protobuf::Empty e;
    return stub->SendData(&ctx, m, &e);
  }
  std::vector<int64_t> PullAll() {
    std::vector<int64_t> ids;
    for (;;) {
      grpc::ClientContext ctx;
      routesgRPC::Amount a;
      a.set_amount(5000);
      SendMessage resp;
      EXPECT_TRUE(stub_->GetDataDb(&ctx, a, &resp).ok());
      if (resp.msg().empty()) return ids;
      auto records = payload::DecodeBatch<Data>(resp.msg());
      EXPECT_TRUE(records.ok());
      for (const Data& d : *records) ids.push_back(d.Value.as_int());
    }
  }

  testing::TempRoot root_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<routesgRPC::iotService::Stub> stub_;
};

TEST_F(BufferProcess, KilledUnderLoadItLosesNoAcknowledgedBatch) {
  WriteConfig("memorybuffer_enabled: false\n");
  auto buffer = Start();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int64_t> acked;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      auto stub = routesgRPC::iotService::NewStub(channel_);
      for (int b = 0; !stop; ++b) {
        const int first = (t * 1'000'000) + b * 100;
        if (!Send(stub.get(), first, 100)) continue;  // refused or cut off: not counted
        std::lock_guard lock(mu);
        for (int i = first; i < first + 100; ++i) acked.insert(i);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  buffer->Signal(SIGKILL);
  EXPECT_EQ(buffer->Wait(), -SIGKILL);
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_GT(acked.size(), 1000u);

  auto again = Start();
  std::vector<int64_t> pulled = PullAll();
  const std::set<int64_t> unique(pulled.begin(), pulled.end());
  EXPECT_EQ(unique.size(), pulled.size()) << "a record came out twice";
  size_t missing = 0;
  for (int64_t id : acked) missing += unique.count(id) == 0;
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged readings";
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(BufferProcess, APlannedStopKeepsTheMemoryTier) {
  WriteConfig("memorybuffer_enabled: true\nmemorybuffer: 100000\n");
  auto buffer = Start();
  for (int b = 0; b < 5; ++b) ASSERT_TRUE(Send(stub_.get(), b * 10, 10));
  buffer->Signal(SIGTERM);
  EXPECT_EQ(buffer->Wait(), 0);
  const std::string out = Read(root_ / "buffer.out");
  EXPECT_THAT(out, ::testing::HasSubstr("Signal received, shutting down"));
  EXPECT_THAT(out, ::testing::HasSubstr("Moved 50 readings from the memory buffer to the persistent buffer"));

  auto again = Start();
  std::vector<int64_t> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(PullAll(), want);
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(BufferProcess, AChangedConfigurationEndsTheRunWithStatusZero) {
  WriteConfig("");
  auto buffer = Start();
  // The standard health service answers SERVING (status 1) for the empty service name.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) { done.set_value(s); });
  ASSERT_TRUE(done.get_future().get().ok());
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(response.Dump(&slices).ok());
  std::string bytes;
  for (const auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));

  std::ofstream(config_path(), std::ios::app) << "healthcheck: false\n";
  EXPECT_EQ(buffer->Wait(std::chrono::seconds(20)), 0);
  EXPECT_THAT(Read(root_ / "buffer.out"), ::testing::HasSubstr("Restarting to pick up the new configuration"));
}

// A settings file a power cut emptied is never read as "every key missing": the buffer
// puts back the copy it kept when it last loaded the file, or, without one, stops with the
// file named and leaves it as it is. A planned stop also makes the persistent store
// durable (the store's own power-cut tests show what that means on a disk).
TEST_F(BufferProcess, AnEmptiedSettingsFileIsPutBackFromItsLastGoodCopy) {
  WriteConfig("memorybuffer_enabled: false\npersistent_sync: always\n");
  auto first = Start();
  ASSERT_TRUE(Send(stub_.get(), 0, 10));
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(), 0);
  const std::string good = Read(config_path());
  const std::string copy = root_ / "var/lib/varnu-gateway/settings/buffer/bufferConfig.yaml";
  ASSERT_EQ(Read(copy), good);

  for (const std::string& damage : {std::string(), std::string(64, '\0')}) {
    std::ofstream(config_path(), std::ios::trunc) << damage;
    std::ofstream(root_ / "buffer.out", std::ios::trunc).close();
    auto again = Start();
    const std::string out = Read(root_ / "buffer.out");
    EXPECT_THAT(out, ::testing::HasSubstr("Settings file " + config_path() + (damage.empty() ? " is empty" : " holds NUL bytes") +
                                          ": put back the last good copy " + copy));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Missing config key")));
    EXPECT_EQ(Read(config_path()), good);
    if (damage.empty()) EXPECT_EQ(PullAll().size(), 10u);  // what it stored before, on the same store
    again->Signal(SIGTERM);
    ASSERT_EQ(again->Wait(), 0);
  }

  // No copy: the buffer stops and says which file, and leaves it for the operator.
  fs::remove(copy);
  std::ofstream(config_path(), std::ios::trunc).close();
  std::ofstream(root_ / "buffer.out", std::ios::trunc).close();
  testing::Child without({VARNU_BUFFER_BINARY}, root_ / "buffer.out");
  EXPECT_EQ(without.Wait(), 1);
  EXPECT_THAT(Read(root_ / "buffer.out"),
              ::testing::HasSubstr("Error reading config file: " + config_path() + " is empty and there is no good copy of it in"));
  EXPECT_EQ(Read(config_path()), "");
}

TEST_F(BufferProcess, ACorruptStoreIsMovedAsideAndTheNextStartIsFresh) {
  WriteConfig("");
  const std::string store = root_ / "var/lib/varnu-gateway/kv-db-buffer";
  fs::create_directories(store);
  std::ofstream(store + "/CURRENT") << "garbage without a newline";
  testing::Child broken({VARNU_BUFFER_BINARY}, root_ / "buffer.out");
  EXPECT_EQ(broken.Wait(), 1);
  EXPECT_THAT(Read(root_ / "buffer.out"), ::testing::HasSubstr("Moved database aside for inspection: " + store + ".corrupt-"));
  EXPECT_FALSE(fs::exists(store + "/CURRENT") && Read(store + "/CURRENT") == "garbage without a newline");
  auto fresh = Start();
  EXPECT_TRUE(Send(stub_.get(), 0, 1));
  fresh->Signal(SIGTERM);
  EXPECT_EQ(fresh->Wait(), 0);
}


// Many senders at once with payloads that cost a hundred times their size to decode
// ("{}" is a whole reading): the buffer refuses what its decoding budget cannot hold
// instead of growing without bound, and takes batches again afterwards. Messages up to
// the agreed size are taken; larger ones are refused by gRPC.
TEST_F(BufferProcess, ConcurrentDecodingIsBoundedAndMessagesUpToTheAgreedSizeAreTaken) {
  WriteConfig("");
  auto child = Start();
  const auto peak_kb = [&] {
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  // 650,000 empty readings and then something that is not one, so nothing is stored.
  std::string hostile = "[";
  for (int i = 0; i < 650'000; ++i) hostile += "{},";
  hostile += "5]";
  constexpr int kSenders = 16;
  std::vector<std::future<grpc::StatusCode>> calls;
  for (int i = 0; i < kSenders; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      SendMessage m;
      m.set_type("data");
      m.set_msg(hostile);
      grpc::ClientContext ctx;
      google::protobuf::Empty e;
      return stub_->SendData(&ctx, m, &e).error_code();
    }));
  }
  int busy = 0;
  for (auto& c : calls) {
    const grpc::StatusCode code = c.get();
    EXPECT_TRUE(code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::UNKNOWN) << code;
    busy += code == grpc::StatusCode::RESOURCE_EXHAUSTED;
  }
  EXPECT_GT(busy, 0);
  // The budget is 1 GiB and charges more than decoding takes: far below the 2 GB and
  // more that these calls took when nothing bounded them.
  EXPECT_LT(peak_kb(), 1'300'000) << Read(root_ / "buffer.out");
  EXPECT_TRUE(Send(stub_.get(), 1, 100));

  // A batch of almost the agreed 64 MiB is taken; a message above it is not.
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  args.SetMaxReceiveMessageSize(-1);
  auto big_channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
  auto big = routesgRPC::iotService::NewStub(big_channel);
  const auto send_text = [&](size_t bytes) {
    Data d;
    d.NodeId = "ns=2;s=big";
    d.Value = payload::Value::String(std::string(bytes, 'x'));
    SendMessage m;
    m.set_type("data");
    m.set_msg(payload::Encode(std::vector<Data>{d}));
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    return big->SendData(&ctx, m, &e).error_code();
  };
  EXPECT_EQ(send_text(payload::kMaxBatchBytes - 4096), grpc::StatusCode::OK);
  EXPECT_EQ(send_text(payload::kMaxBatchBytes + (2u << 20)), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The 100 readings and the big one come back, the big one alone in its answer.
  std::vector<size_t> answers;
  for (;;) {
    grpc::ClientContext ctx;
    routesgRPC::Amount a;
    a.set_amount(5000);
    SendMessage resp;
    ASSERT_TRUE(big->GetDataDb(&ctx, a, &resp).ok());
    if (resp.msg().empty()) break;
    auto records = payload::DecodeBatch<Data>(resp.msg(), payload::BatchLimits());
    ASSERT_TRUE(records.ok()) << records.status().message();
    answers.push_back(records->size());
  }
  EXPECT_EQ(answers, (std::vector<size_t>{100, 1}));
}

// What Prometheus scrapes from the buffer follows what it stores, hands out and refuses,
// and the scrape target it announces goes when it stops.
TEST_F(BufferProcess, MetricsFollowWhatItStoresHandsOutAndRefuses) {
  const int metrics_port = testing::FreePort();
  WriteConfig("memorybuffer_enabled: false\nmetrics_port: " + std::to_string(metrics_port) + "\n");
  auto buffer = Start();
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(Send(stub_.get(), b * 10, 10));
  SendMessage bad;
  bad.set_type("data");
  bad.set_msg("nodeid: a\n");
  grpc::ClientContext ctx;
  google::protobuf::Empty e;
  ASSERT_FALSE(stub_->SendData(&ctx, bad, &e).ok());
  const auto scrape = [&] { return testing::Scrape(metrics_port); };
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::string text = scrape();
  for (const char* line : {"varnu_buffer_readings_stored_total{store=\"persistent\"} 30",
                           "varnu_buffer_readings_pulled_total 0",
                           "varnu_buffer_senddata_refused_total{reason=\"undecodable\"} 1",
                           "varnu_buffer_store_failing 0"})
    EXPECT_THAT(text, ::testing::HasSubstr(line)) << text;
  EXPECT_THAT(text, ::testing::ContainsRegex("varnu_buffer_store_oldest_age_seconds\\{store=\"persistent\"\\} [1-9]"));
  EXPECT_EQ(PullAll().size(), 30u);
  text = scrape();
  EXPECT_THAT(text, ::testing::HasSubstr("varnu_buffer_readings_pulled_total 30")) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("varnu_buffer_store_oldest_age_seconds{store=\"persistent\"} 0")) << text;
  const std::string target = root_ / "var/lib/varnu-gateway/metrics/buffer.json";
  EXPECT_THAT(Read(target), ::testing::HasSubstr("127.0.0.1:" + std::to_string(metrics_port)));
  buffer->Signal(SIGTERM);
  EXPECT_EQ(buffer->Wait(), 0);
  EXPECT_FALSE(fs::exists(target));
}

// The persistent store's disk fills under a running buffer: batches are refused with the
// error, the log says so once (not once a call), every acknowledged batch is still handed
// out once, and storing resumes without a restart once there is space again. Both ways a
// write fails: on a 6 MiB disk the write-ahead log's append in the call itself, on a 40 MiB
// disk a flush writing a value file in the background (the log fits, the flush does not).
struct FullDiskCase {
  const char* size;
  const char* failing_file;  // what the first error names
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.size; }
class FullDisk : public BufferProcess, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, RefusesBatchesWithOneLineAndStoringResumesWhenSpaceReturns) {
  testing::SmallDisk disk(root_ / "var/lib/varnu-gateway", GetParam().size);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  WriteConfig("memorybuffer_enabled: false\npersistancebuffer: 1048576\n");
  auto buffer = Start();
  int next = 0;
  std::vector<int> acknowledged;
  int refused = 0;
  for (int attempt = 0; attempt < 2000 && refused < 20; ++attempt) {
    const grpc::Status s = SendStatus(stub_.get(), next, 2000);
    if (s.ok()) {
      for (int i = next; i < next + 2000; ++i) acknowledged.push_back(i);
    } else {
      ++refused;
      // What a sender may try again later, as for a buffer that is down.
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
    }
    next += 2000;
  }
  ASSERT_EQ(refused, 20) << "the disk never filled";
  const std::string full = Read(root_ / "buffer.out");
  EXPECT_EQ(testing::Occurrences(full, "Error storing batch in the persistent buffer"), 1u) << full;
  EXPECT_THAT(full, ::testing::HasSubstr(std::string(GetParam().failing_file) + ": No space left on device")) << full;

  ASSERT_TRUE(disk.Resize("256m"));
  bool stored = false;
  for (int attempt = 0; attempt < 100 && !stored; ++attempt) {
    stored = Send(stub_.get(), next, 10);
    if (stored) {
      for (int i = next; i < next + 10; ++i) acknowledged.push_back(i);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    next += 10;
  }
  ASSERT_TRUE(stored) << Read(root_ / "buffer.out");
  EXPECT_THAT(Read(root_ / "buffer.out"), ::testing::HasSubstr("The persistent buffer stores again, after refusing"));
  std::vector<int64_t> pulled = PullAll();
  std::sort(pulled.begin(), pulled.end());
  std::vector<int64_t> expected(acknowledged.begin(), acknowledged.end());
  std::sort(expected.begin(), expected.end());
  // Each acknowledged reading once; a refused batch may still have reached the store, as
  // an answer lost in flight may.
  std::vector<int64_t> missing;
  std::set_difference(expected.begin(), expected.end(), pulled.begin(), pulled.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged readings not handed out";
  EXPECT_EQ(std::adjacent_find(pulled.begin(), pulled.end()), pulled.end()) << "a reading handed out twice";
  buffer->Signal(SIGTERM);
  EXPECT_EQ(buffer->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(WriteAheadLogOrFlush, FullDisk,
                         ::testing::Values(FullDiskCase{"6m", ".log"}, FullDiskCase{"40m", ".blob"}));

// A planned stop while the store's disk is full: what the memory tier acknowledged goes
// to the persistent buffer all the same (the room for it was kept), or, when that room
// was taken from under the buffer and the disk stays full for as long as the stop may
// take, the stop says how many readings it lost and ends with a failure. Never a silent
// loss with status 0.
struct StopCase {
  const char* name;
  bool take_reserve;      // an operator empties the kept room and another program fills it
  size_t path_bytes;      // of each reading
  int give_back_after_s;  // the disk has room again this long after the stop; -1: never
  int exit_status;
  const char* line;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class StopOnAFullDisk : public BufferProcess, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopOnAFullDisk, NeverLosesAcknowledgedReadingsSilently) {
  const StopCase& c = GetParam();
  testing::SmallDisk disk(root_ / "var/lib/varnu-gateway", "160m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  WriteConfig("memorybuffer_enabled: true\nmemorybuffer: 1000000\n");
  auto buffer = Start();
  if (c.take_reserve) {
    const std::string reserve = root_ / "var/lib/varnu-gateway/kv-db-buffer/memory-buffer-reserve";
    ASSERT_TRUE(fs::exists(reserve));
    fs::resize_file(reserve, 0);
  }
  ASSERT_GT(disk.Fill(), 0u);
  const bool large = c.path_bytes > 1000;
  const int readings = large ? 2000 : 210;
  std::vector<int64_t> acknowledged;
  for (int first = 0; first < readings; first += 10) {
    std::vector<Data> batch;
    for (int i = first; i < first + 10; ++i) {
      Data d;
      d.NodeId = "ns=2;i=" + std::to_string(i);
      d.Value = payload::Value::Int(i);
      d.Path = std::string(c.path_bytes, 'p');
      batch.push_back(d);
    }
    SendMessage m;
    m.set_type("data");
    m.set_msg(payload::Encode(batch));
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    const grpc::Status s = stub_->SendData(&ctx, m, &e);
    if (!s.ok()) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
      break;
    }
    for (int i = first; i < first + 10; ++i) acknowledged.push_back(i);
  }
  if (large) {
    // More than the disk could keep at a stop: refused, for the sender to try again.
    EXPECT_LT(acknowledged.size(), static_cast<size_t>(readings));
    ASSERT_GE(acknowledged.size(), 20u);
  } else {
    ASSERT_EQ(acknowledged.size(), static_cast<size_t>(readings));
  }

  buffer->Signal(SIGTERM);
  std::thread give_back;
  if (c.give_back_after_s >= 0) {
    give_back = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(c.give_back_after_s));
      disk.Free();
    });
  }
  EXPECT_EQ(buffer->Wait(std::chrono::seconds(90)), c.exit_status);
  if (give_back.joinable()) give_back.join();
  const std::string out = Read(root_ / "buffer.out");
  EXPECT_THAT(out, ::testing::HasSubstr(std::string(c.line) + " " + std::to_string(acknowledged.size()) + " readings"))
      << out;

  disk.Free();
  auto again = Start();
  std::vector<int64_t> pulled = PullAll();
  if (c.exit_status == 0) {
    EXPECT_EQ(pulled, acknowledged);
  } else {
    EXPECT_TRUE(pulled.empty());
  }
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopOnAFullDisk,
    ::testing::Values(StopCase{"Full", false, 8, -1, 0, "Moved"},
                      // Readings far larger than the room first kept: the memory tier takes
                      // what the disk can keep and refuses the rest.
                      StopCase{"FullWithLargeReadings", false, 100'000, -1, 0, "Moved"},
                      StopCase{"RoomTakenForAWhile", true, 8, 5, 0, "Moved"},
                      StopCase{"RoomTakenForGood", true, 8, -1, 1, "Lost"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnu::buffer
