// varnu-buffer throughput: SendData with 1000-reading batches and GetDataDb with amount
// 1000, through gRPC on loopback, into the persistent and the memory buffer; beside a raw
// RocksDB WriteBatch of the same encoded bytes, measured in the same run. Then the real
// daemon's resident memory when idle and under load.
#include <grpcpp/grpcpp.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/readings.h"
#include "buffer/hub.h"
#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/free_port.h"

// Measures how many readings per second go into and come out of the gRPC buffer service, with
// plain RocksDB as the yardstick. Every run works through the same pre-encoded payloads. Through
// is the shared client side: it fills a target from several threads and then empties it, whether
// the target is a hub in this process or a spawned daemon. The raw run comes first in main because
// the printed ratios divide by its rates. The environ declared here hands the changed environment
// to the spawned daemon.
extern char** environ;

namespace {

using namespace varnu;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kBatch = 1000;
constexpr int kBatches = 400;  // 400,000 readings per measurement
constexpr int kClients = 2;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Encoding happens once, before any clock starts, so its cost stays out of every rate. The 400
// batches cycle through these 16 payloads, so each one is sent 25 times per run.
std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  for (int b = 0; b < 16; ++b) out.push_back(payload::Encode(bench::MakeReadings(kBatch, b * kBatch, 7 + b)));
  return out;
}

// Both rates are in readings per second, not batches or calls.
struct Rates {
  double ingest = 0, pull = 0;
};

// SendData from kClients threads, then GetDataDb until empty.
Rates Through(const std::string& target, const std::vector<std::string>& payloads) {
  grpc::ChannelArguments args;
  // A pulled reply carries up to 1000 encoded readings in one message; gRPC's default receive
  // limit is 4 MB, so it is raised to 64 MB.
  args.SetMaxReceiveMessageSize(64 << 20);
  // Gives this channel its own subchannel pool, so it opens its own connection instead of sharing
  // one from the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20));
  Rates r;
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      auto stub = routesgRPC::iotService::NewStub(channel);
      // The shared counter hands each batch number to exactly one thread. Each thread stops on its
      // first number of 400 or more, so with two clients the counter ends at 402.
      for (int b; (b = next++) < kBatches;) {
        routesgRPC::SendMessage m;
        m.set_type("data");
        m.set_serviceid("1");
        m.set_msg(payloads[static_cast<size_t>(b) % payloads.size()]);
        grpc::ClientContext ctx;
        google::protobuf::Empty e;
        // A failed call is counted and not retried. The ingest rate still divides the full 400,000
        // readings, so read it together with the failure line printed below.
        if (!stub->SendData(&ctx, m, &e).ok()) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto t1 = Clock::now();
  r.ingest = kBatches * kBatch / Seconds(t0, t1);
  if (failed) std::printf("  (%d SendData calls failed)\n", failed.load());

  auto stub = routesgRPC::iotService::NewStub(channel);
  int64_t pulled = 0;
  const auto t2 = Clock::now();
  // Pulling removes what it returns, so an empty message means the buffer is drained. A failed
  // call ends the loop as well, and the count check after it then reports the shortfall.
  for (;;) {
    grpc::ClientContext ctx;
    routesgRPC::Amount a;
    a.set_amount(kBatch);
    routesgRPC::SendMessage resp;
    if (!stub->GetDataDb(&ctx, a, &resp).ok() || resp.msg().empty()) break;
    // Count records by their item marks rather than decoding: the figure is the buffer's.
    const std::string& msg = resp.msg();
    // A top-level YAML item starts with a dash in the first column. For "- a\n  b\n- c" the first
    // test gives 1 and the search finds one more mark at offset 7, so n is 2. Indented lines do
    // not match, because spaces follow their newline.
    int64_t n = msg.rfind("- ", 0) == 0 ? 1 : 0;
    for (size_t at = msg.find("\n- "); at != std::string::npos; at = msg.find("\n- ", at + 3)) ++n;
    pulled += n;
  }
  const auto t3 = Clock::now();
  r.pull = static_cast<double>(pulled) / Seconds(t2, t3);
  if (pulled != kBatches * kBatch) std::printf("  (pulled %lld of %d readings)\n", static_cast<long long>(pulled), kBatches * kBatch);
  return r;
}

// Runs the hub inside this process on its own server. The persistent store is opened in both
// modes; the memory store is added only when asked for, and otherwise the hub gets a null pointer.
// The hub holds raw pointers to the stores and counters, so these are declared before it and
// destroyed after it.
Rates InProcess(const std::string& dir, bool memory, const std::vector<std::string>& payloads) {
  buffer::Config c;
  c.MemoryBuffer = memory ? 10'000'000 : 0;
  c.MemoryBufferEnabled = memory;
  c.PersistanceBuffer = 64 << 20;
  c.ValueThreshold = 512;
  buffer::Counters counters;
  auto persistent = std::move(buffer::Store::Open(buffer::Store::Kind::kPersistent, dir, c, &counters)).value();
  std::unique_ptr<buffer::Store> mem;
  if (memory) mem = std::move(buffer::Store::Open(buffer::Store::Kind::kMemory, "", c, &counters)).value();
  buffer::Hub hub(c, buffer::Stores{persistent.get(), mem.get(), nullptr, &counters});
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port. gRPC writes the chosen one into port during
  // BuildAndStart, so it must not be read earlier.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&hub);
  auto server = b.BuildAndStart();
  Rates r = Through("127.0.0.1:" + std::to_string(port), payloads);
  server->Shutdown();
  return r;
}

// The same bytes straight into RocksDB, one WriteBatch per batch, then read and deleted.
Rates RawRocks(const std::string& dir, const std::vector<std::string>& payloads) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.compression = rocksdb::kNoCompression;
  o.enable_blob_files = true;
  // Values of 512 bytes or more go to blob files, so a whole batch is stored outside the LSM tree.
  o.min_blob_size = 512;
  o.write_buffer_size = 16 << 20;
  o.max_write_buffer_number = 2;
  rocksdb::DB* raw = nullptr;
  rocksdb::DB::Open(o, dir, &raw);
  std::unique_ptr<rocksdb::DB> db(raw);
  Rates r;
  const auto t0 = Clock::now();
  for (int b = 0; b < kBatches; ++b) {
    char key[64];
    // Zero padding makes RocksDB's bytewise key order equal the numeric order. Batch 7 becomes
    // "~batch_00000000000000000007_000007_1000", 39 characters, well inside the 64.
    std::snprintf(key, sizeof key, "~batch_%020d_%06d_%d", b, b, kBatch);
    rocksdb::WriteBatch wb;
    wb.Put(key, payloads[static_cast<size_t>(b) % payloads.size()]);
    db->Write(rocksdb::WriteOptions(), &wb);
  }
  const auto t1 = Clock::now();
  r.ingest = kBatches * kBatch / Seconds(t0, t1);
  const auto t2 = Clock::now();
  for (;;) {
    // An iterator sees the database as it was when created, so each round needs a new one. A
    // reused iterator would find the entry just deleted again and the loop would not end.
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    it->SeekToFirst();
    if (!it->Valid()) break;
    // Copying the value out makes the baseline pay for reading the bytes, not just for finding the
    // key.
    std::string value = it->value().ToString();
    rocksdb::WriteBatch wb;
    wb.Delete(it->key());
    db->Write(rocksdb::WriteOptions(), &wb);
  }
  const auto t3 = Clock::now();
  r.pull = kBatches * kBatch / Seconds(t2, t3);
  return r;
}

// The kernel reports kB, so "VmRSS: 20480 kB" gives 20. Returns -1 when the process is gone or has
// no such line.
long RssMb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

void RealDaemon(const std::string& root, const std::vector<std::string>& payloads) {
  // The port goes into the config file before the daemon starts, so it has to be chosen here and
  // not by the daemon.
  const int port = testing::FreePort();
  fs::create_directories(root + "/etc/varnu-gateway");
  std::ofstream(root + "/etc/varnu-gateway/bufferConfig.yaml")
      << "grpc_port: " << port << "\ndebugmode: false\nmemorybuffer_enabled: false\n";
  ::setenv("VARNU_ROOT", root.c_str(), 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = root + "/buffer.out";
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT, 0644);
  char* argv[] = {const_cast<char*>(VARNU_BUFFER_BINARY), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) return;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // The daemon needs time to start listening; the channel keeps retrying for up to 20 seconds. The
  // pause after it lets startup work settle before the idle figure is taken.
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = RssMb(pid);
  long peak = 0;
  std::atomic<bool> done{false};
  // Samples every 20 ms through both ingest and pull, so a shorter spike can be missed. Only this
  // thread writes peak, and the main thread reads it after join.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RssMb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Rates r = Through(target, payloads);
  done = true;
  sampler.join();
  std::printf("  real daemon, persistent buffer: ingest %9.0f readings/s, pull %9.0f readings/s\n", r.ingest, r.pull);
  std::printf("  real daemon resident memory: idle %ld MB, under load up to %ld MB\n", idle, peak);
  ::kill(pid, SIGTERM);
  // Waiting for the exit reaps the child and ensures it no longer uses its directory when main
  // removes the tree.
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace

int main() {
  const std::string root = fs::temp_directory_path() / ("varnu-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const auto payloads = Payloads();
  std::printf("varnu-buffer through gRPC on loopback, %d-reading batches, %d clients, %d readings per run\n", kBatch,
              kClients, kBatches * kBatch);
  // Each run gets its own directory, so none finds entries left by another; leftovers would be
  // pulled and counted.
  const Rates raw = RawRocks(root + "/raw", payloads);
  const Rates disk = InProcess(root + "/disk", false, payloads);
  const Rates mem = InProcess(root + "/mem", true, payloads);
  std::printf("  raw RocksDB WriteBatch (baseline): put %10.0f readings/s, take %10.0f readings/s\n", raw.ingest, raw.pull);
  std::printf("  persistent buffer:                 ingest %8.0f readings/s (%.2fx raw), pull %8.0f readings/s (%.2fx raw)\n",
              disk.ingest, disk.ingest / raw.ingest, disk.pull, disk.pull / raw.pull);
  std::printf("  memory buffer:                     ingest %8.0f readings/s (%.2fx raw), pull %8.0f readings/s (%.2fx raw)\n",
              mem.ingest, mem.ingest / raw.ingest, mem.pull, mem.pull / raw.pull);
  RealDaemon(root + "/daemon", payloads);
  fs::remove_all(root);
  return 0;
}
