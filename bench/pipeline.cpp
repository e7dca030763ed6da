// The whole path OPC UA -> RabbitMQ on this machine: the node-opcua test server changes
// 1000 variables at a few offered rates; the gateway (a monitoring varnu-opcua, varnu-buffer
// with the persistent store in the path, varnu-amqp pulling every second up to 200,000
// readings) carries them to the broker, where a consumer counts what arrives. Then, fed by
// the same server in the same run, a direct forwarder (node-opcua's client and amqplib with
// publisher confirms, no store: tests/peers/opcua/forwarder.js) does the same. Printed per rate: readings per second
// delivered, CPU per reading of each daemon and of the three together, the forwarder's, the
// ratio, and resident memory.
// A third part feeds the buffer directly, as connectors would, with 1000-reading batches
// by SendData at 50,000, 100,000 and 150,000 readings a second: buffer and bridge alone at
// rates no OPC UA test server here produces.
//   pipeline_bench [SECONDS_PER_RATE] [all|fed|max|RATE|metrics|sync] [PUBLISH_MS] [PAIRS]
//     "fed": the third part alone; "max" or a number: the OPC UA parts at the server's limit
//     or at RATE changes/s only; "metrics": the OPC UA path at 20,000 changes/s without and
//     with every daemon's metrics, scraped each second, in PAIRS (3) pairs of runs, and the
//     share of each daemon's CPU its metrics threads take. "sync": the OPC UA path at 10,000 changes/s with each
//     persistent_sync mode (off, 1000, always) in PAIRS (3) rounds, the modes in turn, each beside the first: CPU per
//     reading and how long a small SendData beside the connector's waits for its answer. PUBLISH_MS (100): the
//     publishing interval of the connector's
//     and the forwarder's subscriptions, which is also how often each sends what it has.
//   VARNU_BENCH_PREVIOUS=DIR: a folder with another build's varnu-opcua, varnu-buffer, varnu-amqp and varnu-alarms
//     (an earlier commit's, say); its gateway runs the OPC UA parts first, in the same run, and is printed beside
//     this build's with the ratio of each.
#include <amqp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/process_stats.h"
#include "bench/readings.h"
#include "common/payload/codec.h"
#include "routes.grpc.pb.h"
#include "tests/peers/amqp_queue.h"
#include "tests/peers/child.h"
#include "tests/peers/gateway.h"
#include "tests/peers/temp_root.h"

namespace varnu::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the readings that reach "vrn.box.receive", on a thread of its own.
class Counter {
 public:
  explicit Counter(int port) : queue_(port, {"vrn.box.receive"}), thread_([this] { Run(); }) {}
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  long long readings() const { return readings_.load(); }
  // Waits until nothing arrived for `quiet`.
  void WaitQuiet(std::chrono::seconds quiet, std::chrono::seconds at_most) {
    const auto until = Clock::now() + at_most;
    long long last = readings();
    auto since = Clock::now();
    while (Clock::now() < until && Clock::now() - since < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (readings() != last) {
        last = readings();
        since = Clock::now();
      }
    }
  }

 private:
  void Run() {
    while (!stop_) {
      auto m = queue_.Get();
      if (!m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Every reading of a body carries one "id" key; counting them is cheaper than parsing.
      long long n = 0;
      for (size_t at = m->body.find("\"id\":"); at != std::string::npos; at = m->body.find("\"id\":", at + 5)) ++n;
      readings_ += n;
    }
  }
  testing::AmqpQueue queue_;
  std::atomic<long long> readings_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  double delivered_per_s = 0;
  std::vector<double> cpu_us;   // per reading, one per process
  std::vector<MemoryUse> memory;  // the highest resident of each process
  double together = 0;            // the highest of ResidentTogetherMb
};

// Measures `pids` over `seconds` while the server produces; memory twice a second.
Sample Measure(const Counter& counter, const std::vector<pid_t>& pids, int seconds) {
  std::vector<double> cpu0;
  for (pid_t p : pids) cpu0.push_back(ProcessCpuMs(p));
  const long long r0 = counter.readings();
  const auto t0 = Clock::now();
  Sample s;
  s.memory.resize(pids.size());
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (size_t i = 0; i < pids.size(); ++i) {
      const MemoryUse m = MemoryOf(pids[i]);
      if (m.rss > s.memory[i].rss) s.memory[i] = m;
    }
    s.together = std::max(s.together, ResidentTogetherMb(pids));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long delivered = counter.readings() - r0;
  s.delivered_per_s = delivered / elapsed;
  for (size_t i = 0; i < pids.size(); ++i)
    s.cpu_us.push_back(delivered > 0 ? (ProcessCpuMs(pids[i]) - cpu0[i]) * 1000.0 / delivered : 0);
  return s;
}

// CPU milliseconds a second and memory of `pids` while nothing changes.
struct Idle {
  std::vector<double> cpu_ms_per_s;
  std::vector<MemoryUse> memory;
  double together = 0;
};
Idle MeasureIdle(const std::vector<pid_t>& pids, int seconds) {
  std::vector<double> cpu0;
  for (pid_t p : pids) cpu0.push_back(ProcessCpuMs(p));
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Idle idle;
  for (size_t i = 0; i < pids.size(); ++i) {
    idle.cpu_ms_per_s.push_back((ProcessCpuMs(pids[i]) - cpu0[i]) / elapsed);
    idle.memory.push_back(MemoryOf(pids[i]));
  }
  idle.together = ResidentTogetherMb(pids);
  return idle;
}

std::string Offered(int rate) { return rate > 0 ? std::to_string(rate) + "/s" : "max"; }

// Starts the server's production at `rate` changes a second over the 1000 variables (0:
// as fast as it can), or stops it.
bool Produce(testing::OpcuaServer& plc, int rate, bool on) {
  if (rate > 0) return plc.Command(on ? "rate " + std::to_string(rate) + " 1000" : "rate 0");
  return plc.Command(on ? "storm-on" : "storm-off");
}

// Sends `batch` (one encoded SendMessage of `readings`) at `per_second` readings a second
// until stopped; counts what the buffer refused.
class Feeder {
 public:
  Feeder(int port, const routesgRPC::SendMessage& batch, int readings, int per_second)
      : thread_([this, port, batch, readings, per_second] { Run(port, batch, readings, per_second); }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  long long refused() const { return refused_.load(); }

 private:
  void Run(int port, const routesgRPC::SendMessage& batch, int readings, int per_second) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(payload::kMaxGrpcMessageBytes);
    auto stub = routesgRPC::iotService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    const auto every = std::chrono::nanoseconds(1'000'000'000LL * readings / per_second);
    auto next = Clock::now();
    while (!stop_) {
      grpc::ClientContext ctx;
      google::protobuf::Empty e;
      if (!stub->SendData(&ctx, batch, &e).ok()) ++refused_;
      next += every;
      std::this_thread::sleep_until(next);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long long> refused_{0};
  std::thread thread_;
};

// The measured path: a monitoring connector over 1000 variables, the buffer with only its
// persistent store in the path, the bridge pulling every second up to 200,000 readings.
testing::GatewaySettings PipelineSettings(int publish_ms, const std::string& binaries = "") {
  testing::GatewaySettings settings;
  settings.gateway_id = "gw-bench";
  settings.buffer_binary = binaries.empty() ? VARNU_BUFFER_BINARY : binaries + "/varnu-buffer";
  settings.amqp_binary = binaries.empty() ? VARNU_AMQP_BINARY : binaries + "/varnu-amqp";
  settings.alarms_binary = binaries.empty() ? VARNU_ALARMS_BINARY : binaries + "/varnu-alarms";
  settings.opcua_binary = binaries.empty() ? VARNU_OPCUA_BINARY : binaries + "/varnu-opcua";
  settings.memory_buffer = false;
  settings.pullrate = "* * * * * *";
  settings.queuewidth = 200000;
  settings.alarms = false;
  settings.interval_connector = false;
  settings.browse_root.clear();
  settings.monitored_fast = 1000;
  // One subscription takes at most ~10,000 changes a second from this server (its
  // notifications per publish); four carry what it can produce.
  settings.nodes_per_session = 250;
  // Sampling as fast as the server goes with a queue of 1000 per item (publishing interval
  // / sampling interval), as the forwarder asks: every change is reported.
  settings.sampling_ms = 0.1;
  settings.monitor_interval_ms = publish_ms;
  return settings;
}

// One gateway's OPC UA part: its idle cost, then each rate in turn.
struct GatewayRun {
  Idle idle;
  std::vector<Sample> samples;
};
GatewayRun RunGateway(testing::Gateway& gateway, Counter& counter, const std::vector<int>& rates, int seconds) {
  // The connector subscribes, the bridge connects: wait for the first readings (the
  // initial values of the 1000 variables).
  for (int i = 0; i < 300 && counter.readings() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  counter.WaitQuiet(std::chrono::seconds(2), std::chrono::seconds(20));
  const auto pid_of = [](testing::Supervised* s) { return s ? s->pid() : -1; };
  const std::vector<pid_t> pids = {pid_of(gateway.connector(2)), gateway.buffer().pid(), gateway.bridge().pid()};
  GatewayRun run;
  run.idle = MeasureIdle(pids, 5);
  for (int rate : rates) {
    if (!Produce(gateway.plc(), rate, true)) std::fprintf(stderr, "the server did not take the rate %d\n", rate);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.samples.push_back(Measure(counter, pids, seconds));
    Produce(gateway.plc(), rate, false);
    counter.WaitQuiet(std::chrono::seconds(3), std::chrono::seconds(60));
  }
  return run;
}

// What the metrics cost. Counting is a few atomic adds per message in both runs; what the
// endpoint adds is its HTTP threads (civetweb's, named so) building the text at each scrape.
// Two measures in the same run, per daemon:
//  - with and without: the OPC UA path at 20,000 changes/s (about the server's limit), each
//    daemon's CPU per reading with every endpoint scraped each second (15 times the shipped
//    job's rate) and without metrics, in `pairs` pairs whose order alternates. Fresh
//    gateways deliver loads that differ by several percent, so a pair's ratio resolves a few
//    percent at best.
//  - attributed: in the runs with metrics, the CPU time of the endpoint's threads against
//    the daemon's whole, to the nanosecond (schedstat), and per scrape.
int MetricsCost(int seconds, int publish_ms, int pairs) {
  std::printf("metrics cost: 1000 variables at 20000 changes/s, publishing %d ms, %d s per run, %d pairs of runs "
              "(order alternating); endpoints scraped every 1 s\n\n",
              publish_ms, seconds, pairs);
  const char* daemons[] = {"opcua", "buffer", "bridge"};
  struct Run {
    bool with_metrics;
    Sample sample;
    double cpu_ms[3] = {0, 0, 0};       // each daemon's whole, over the window
    double endpoint_ms[3] = {0, 0, 0};  // its metrics threads', over the same window
    int scrapes = 0;                    // of each endpoint
  };
  std::vector<Run> runs;
  for (int pair = 0; pair < pairs; ++pair) {
    for (bool with_metrics : pair % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
      testing::TempRoot root;
      testing::GatewaySettings settings = PipelineSettings(publish_ms);
      settings.metrics = with_metrics;
      testing::Gateway gateway(root.path(), settings);
      if (!gateway.ready()) return 1;
      Counter counter(gateway.broker().port());
      for (int i = 0; i < 300 && counter.readings() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      counter.WaitQuiet(std::chrono::seconds(2), std::chrono::seconds(20));
      // The endpoints the daemons announced, read once: the scraper shares the two cores
      // with what it measures.
      std::vector<std::pair<std::string, int>> endpoints;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(root.path() + "/var/lib/varnu-gateway/metrics", ec)) {
        std::ifstream f(e.path());
        const auto doc = nlohmann::json::parse(f, nullptr, false);
        if (!doc.is_array() || doc.empty()) continue;
        const std::string address = doc[0]["targets"][0].get<std::string>();
        endpoints.emplace_back(address.substr(0, address.rfind(':')), std::atoi(address.c_str() + address.rfind(':') + 1));
      }
      std::atomic<bool> stop{false}, counting{false};
      std::atomic<int> scrapes{0};
      std::thread scraper([&] {
        while (!stop) {
          for (const auto& [host, port] : endpoints) {
            httplib::Client c(host, port);
            (void)c.Get("/metrics");
          }
          if (counting) ++scrapes;
          for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      Produce(gateway.plc(), 20000, true);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const std::vector<pid_t> pids = {gateway.connector(2)->pid(), gateway.buffer().pid(), gateway.bridge().pid()};
      Run run{with_metrics, {}};
      for (size_t i = 0; i < pids.size(); ++i) {
        run.cpu_ms[i] = -ProcessCpuMs(pids[i]);
        run.endpoint_ms[i] = -ThreadsCpuMs(pids[i], "civetweb");
      }
      counting = true;
      run.sample = Measure(counter, pids, seconds);
      counting = false;
      for (size_t i = 0; i < pids.size(); ++i) {
        run.cpu_ms[i] += ProcessCpuMs(pids[i]);
        run.endpoint_ms[i] += ThreadsCpuMs(pids[i], "civetweb");
      }
      run.scrapes = scrapes;
      Produce(gateway.plc(), 20000, false);
      stop = true;
      scraper.join();
      std::printf("run %zu %-8s delivered %6.0f/s, CPU µs per reading: opcua %.3f, buffer %.3f, bridge %.3f\n",
                  runs.size() + 1, with_metrics ? "with" : "without", run.sample.delivered_per_s, run.sample.cpu_us[0],
                  run.sample.cpu_us[1], run.sample.cpu_us[2]);
      std::fflush(stdout);
      runs.push_back(run);
    }
  }

  // Per pair, the ratio with/without of CPU per reading.
  std::printf("\n%-26s %10s %10s %10s\n", "", daemons[0], daemons[1], daemons[2]);
  std::vector<std::vector<double>> ratios(3);
  for (size_t r = 0; r + 1 < runs.size(); r += 2) {
    const Run& with = runs[r].with_metrics ? runs[r] : runs[r + 1];
    const Run& without = runs[r].with_metrics ? runs[r + 1] : runs[r];
    for (int d = 0; d < 3; ++d) ratios[d].push_back(with.sample.cpu_us[d] / without.sample.cpu_us[d]);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (size_t p = 0; p < ratios[0].size(); ++p)
    std::printf("%-26s %10.3f %10.3f %10.3f\n", ("ratio with/without, pair " + std::to_string(p + 1)).c_str(),
                ratios[0][p], ratios[1][p], ratios[2][p]);
  std::printf("%-26s %10.3f %10.3f %10.3f\n", "median ratio", median(ratios[0]), median(ratios[1]), median(ratios[2]));

  // In the runs with metrics: the endpoint's share of each daemon, scraped each second and
  // scaled to the shipped job's 15 s.
  double share[3] = {0, 0, 0}, per_scrape_ms[3] = {0, 0, 0}, cpu_ms_per_s[3] = {0, 0, 0};
  int with_runs = 0;
  for (const Run& run : runs) {
    if (!run.with_metrics) continue;
    ++with_runs;
    for (int d = 0; d < 3; ++d) {
      share[d] += run.endpoint_ms[d] / run.cpu_ms[d];
      per_scrape_ms[d] += run.scrapes > 0 ? run.endpoint_ms[d] / run.scrapes : 0;
      cpu_ms_per_s[d] += run.cpu_ms[d] / seconds;
    }
  }
  for (int d = 0; d < 3 && with_runs > 0; ++d) {
    share[d] /= with_runs;
    per_scrape_ms[d] /= with_runs;
    cpu_ms_per_s[d] /= with_runs;
  }
  std::printf("%-26s %10.1f %10.1f %10.1f\n", "daemon CPU, ms/s", cpu_ms_per_s[0], cpu_ms_per_s[1], cpu_ms_per_s[2]);
  std::printf("%-26s %10.3f %10.3f %10.3f\n", "endpoint CPU per scrape, ms", per_scrape_ms[0], per_scrape_ms[1],
              per_scrape_ms[2]);
  std::printf("%-26s %9.3f%% %9.3f%% %9.3f%%\n", "endpoint share, 1 s scrape", share[0] * 100, share[1] * 100,
              share[2] * 100);
  std::printf("%-26s %9.4f%% %9.4f%% %9.4f%%\n", "endpoint share, 15 s scrape", share[0] * 100 / 15,
              share[1] * 100 / 15, share[2] * 100 / 15);

  // Counting: what one of the hot paths' atomic adds costs here.
  std::atomic<int64_t> counter{0};
  const int kAdds = 50'000'000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kAdds; ++i) counter.fetch_add(1);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kAdds;
  std::printf("one atomic add (a counter on the hot path): %.1f ns\n", ns);
  return 0;
}

// A SendData of 10 readings every 100 ms beside the connector's: how long its answer takes
// (it waits for the same log writes and syncs as theirs).
class LatencyProbe {
 public:
  explicit LatencyProbe(int port) : thread_([this, port] { Run(port); }) {}
  ~LatencyProbe() {
    stop_ = true;
    thread_.join();
  }
  // Median and 99th percentile in ms of the answers since the last call.
  std::pair<double, double> TakeMs() {
    std::lock_guard lock(mu_);
    std::vector<double> ms = std::move(ms_);
    ms_.clear();
    if (ms.empty()) return {0, 0};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
  }

 private:
  void Run(int port) {
    auto stub = routesgRPC::iotService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    routesgRPC::SendMessage batch;
    batch.set_type("data");
    batch.set_msg(payload::Encode(MakeReadings(10)));
    auto next = Clock::now();
    while (!stop_) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
      google::protobuf::Empty e;
      const auto t0 = Clock::now();
      if (stub->SendData(&ctx, batch, &e).ok()) {
        std::lock_guard lock(mu_);
        ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  }
  std::mutex mu_;
  std::vector<double> ms_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The three persistent_sync modes side by side: a fresh gateway for each mode in each
// round, the OPC UA path at 10,000 changes/s; CPU per reading and the probe's latency.
int SyncCost(int seconds, int publish_ms, int rounds) {
  const char* modes[] = {"off", "1000", "always"};
  std::printf("persistent_sync: 1000 variables at 10000 changes/s, publishing %d ms, %d s per run, %d rounds of the three "
              "modes; the buffer with its persistent store only\n\n",
              publish_ms, seconds, rounds);
  std::printf("%-7s %-6s | %-11s %9s %9s %9s %9s | %12s %12s | %8s\n", "round", "mode", "gateway/s", "opcua µs",
              "buffer µs", "bridge µs", "all µs", "answer p50", "answer p99", "/ off");
  std::vector<std::vector<double>> ratio(3), buffer_us(3), p50(3), p99(3);
  for (int round = 0; round < rounds; ++round) {
    double off_all = 0;
    for (int m = 0; m < 3; ++m) {
      testing::TempRoot root;
      testing::GatewaySettings settings = PipelineSettings(publish_ms);
      settings.buffer_settings = std::string("persistent_sync: ") + modes[m] + "\n";
      testing::Gateway gateway(root.path(), settings);
      if (!gateway.ready()) return 1;
      Counter counter(gateway.broker().port());
      for (int i = 0; i < 300 && counter.readings() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      counter.WaitQuiet(std::chrono::seconds(2), std::chrono::seconds(20));
      const std::vector<pid_t> pids = {gateway.connector(2)->pid(), gateway.buffer().pid(), gateway.bridge().pid()};
      LatencyProbe probe(gateway.buffer_port());
      Produce(gateway.plc(), 10000, true);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      probe.TakeMs();
      const Sample s = Measure(counter, pids, seconds);
      const auto [median, high] = probe.TakeMs();
      Produce(gateway.plc(), 10000, false);
      const double all = s.cpu_us[0] + s.cpu_us[1] + s.cpu_us[2];
      if (m == 0) off_all = all;
      ratio[m].push_back(off_all > 0 ? all / off_all : 0);
      buffer_us[m].push_back(s.cpu_us[1]);
      p50[m].push_back(median);
      p99[m].push_back(high);
      std::printf("%-7d %-6s | %11.0f %9.2f %9.2f %9.2f %9.2f | %9.2f ms %9.2f ms | %8.2f\n", round + 1, modes[m],
                  s.delivered_per_s, s.cpu_us[0], s.cpu_us[1], s.cpu_us[2], all, median, high, ratio[m].back());
      std::fflush(stdout);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("\nmedians of the rounds: mode, gateway CPU / off's in the same round, buffer µs per reading, answer p50, "
              "p99\n");
  for (int m = 0; m < 3; ++m)
    std::printf("%-6s %8.2f %9.2f %9.2f ms %9.2f ms\n", modes[m], median(ratio[m]), median(buffer_us[m]), median(p50[m]),
                median(p99[m]));
  return 0;
}

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  const std::string part = argc > 2 ? argv[2] : "";
  if (part == "metrics")
    return MetricsCost(seconds, argc > 3 ? std::max(10, std::atoi(argv[3])) : 100, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  if (part == "sync")
    return SyncCost(seconds, argc > 3 ? std::max(10, std::atoi(argv[3])) : 100, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  const bool fed_only = part == "fed";
  const int publish_ms = argc > 3 ? std::max(10, std::atoi(argv[3])) : 100;
  // "max": the OPC UA part at the server's limit alone (for a profile of the daemons).
  // A number: the OPC UA parts at that offered rate alone.
  const int one_rate = std::atoi(part.c_str());
  const std::vector<int> rates = part == "max"   ? std::vector<int>{0}
                                 : one_rate > 0 ? std::vector<int>{one_rate}
                                                : std::vector<int>{5000, 10000, 15000, 0};
  // Another build's gateway first, on a server and broker of its own.
  const char* previous_dir = std::getenv("VARNU_BENCH_PREVIOUS");
  std::optional<GatewayRun> previous;
  if (previous_dir != nullptr && *previous_dir != '\0' && !fed_only) {
    testing::TempRoot previous_root;
    testing::Gateway previous_gateway(previous_root.path(), PipelineSettings(publish_ms, previous_dir));
    if (!previous_gateway.ready()) {
      std::fprintf(stderr, "the previous build's gateway did not come up (%s)\n", previous_root.path().c_str());
      return 1;
    }
    Counter previous_counter(previous_gateway.broker().port());
    previous = RunGateway(previous_gateway, previous_counter, rates, seconds);
  }

  testing::TempRoot root;
  testing::Gateway gateway(root.path(), PipelineSettings(publish_ms));
  if (!gateway.ready()) {
    std::fprintf(stderr, "the gateway did not come up (%s)\n", root.path().c_str());
    return 1;
  }
  Counter counter(gateway.broker().port());
  GatewayRun ours_run = RunGateway(gateway, counter, fed_only ? std::vector<int>{} : rates, seconds);
  const Idle& idle = ours_run.idle;
  std::printf("pipeline: node-opcua server, 1000 variables; %d s per rate after 3 s of warm-up; 2 cores\n", seconds);
  std::printf("gateway: varnu-opcua (4 sessions of 250 nodes, sampling 0.1 ms, queue %d, publishing %d ms) -> varnu-buffer "
              "(persistent store only) -> varnu-amqp (pull every 1 s, up to 200000) -> RabbitMQ\n",
              static_cast<int>(publish_ms / 0.1), publish_ms);
  std::printf("forwarder: node-opcua client, 4 subscriptions of 250 nodes (sampling 0, queue 1000, publishing %d ms) -> amqplib "
              "confirm channel, bodies of up to 5000 every %d ms\n\n",
              publish_ms, publish_ms);

  std::printf("idle (subscribed, nothing changing): CPU ms/s and resident MB (RSS / own anonymous): opcua %.1f, "
              "%.0f / %.0f; buffer %.1f, %.0f / %.0f; bridge %.1f, %.0f / %.0f; the three together %.0f MB\n\n",
              idle.cpu_ms_per_s[0], idle.memory[0].rss, idle.memory[0].anonymous, idle.cpu_ms_per_s[1],
              idle.memory[1].rss, idle.memory[1].anonymous, idle.cpu_ms_per_s[2], idle.memory[2].rss,
              idle.memory[2].anonymous, idle.together);
  if (previous)
    std::printf("previous build (%s), idle CPU ms/s: opcua %.1f, buffer %.1f, bridge %.1f; the three together %.0f MB\n\n",
                previous_dir, previous->idle.cpu_ms_per_s[0], previous->idle.cpu_ms_per_s[1],
                previous->idle.cpu_ms_per_s[2], previous->idle.together);
  const std::vector<Sample>& ours = ours_run.samples;
  std::vector<Sample> theirs;

  // The forwarder alone on the same server and broker.
  gateway.StopConnectors();
  if (!fed_only) {
    const std::string log = root.path() + "/forwarder.out";
    testing::Child forwarder({"/usr/bin/env", "node", std::string(VARNU_SOURCE_DIR) + "/tests/peers/opcua/forwarder.js",
                              gateway.plc().url(), gateway.broker().url(), "1000", "4", std::to_string(publish_ms), "5000"},
                             log);
    const auto forwarder_ready = [&] {
      std::ifstream f(log);
      return std::string(std::istreambuf_iterator<char>(f), {}).find("READY") != std::string::npos;
    };
    for (int i = 0; i < 300 && !forwarder_ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!forwarder_ready()) {
      std::ifstream f(log);
      std::fprintf(stderr, "the forwarder did not start:\n%s\n", std::string(std::istreambuf_iterator<char>(f), {}).c_str());
      return 1;
    }
    counter.WaitQuiet(std::chrono::seconds(2), std::chrono::seconds(20));
    for (int rate : rates) {
      Produce(gateway.plc(), rate, true);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      theirs.push_back(Measure(counter, {forwarder.pid()}, seconds));
      Produce(gateway.plc(), rate, false);
      counter.WaitQuiet(std::chrono::seconds(3), std::chrono::seconds(60));
    }
    forwarder.Signal(SIGTERM);
    forwarder.Wait(std::chrono::seconds(10));
  }

  // Buffer and bridge fed directly.
  const std::vector<int> fed_rates =
      part == "max" || one_rate > 0 ? std::vector<int>{} : std::vector<int>{50000, 100000, 150000};
  routesgRPC::SendMessage batch;
  batch.set_type("data");
  batch.set_msg(payload::Encode(MakeReadings(1000)));
  std::vector<Sample> fed;
  std::vector<long long> refused;
  for (int rate : fed_rates) {
    Feeder feeder(gateway.buffer_port(), batch, 1000, rate);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fed.push_back(Measure(counter, {gateway.buffer().pid(), gateway.bridge().pid()}, seconds));
    refused.push_back(feeder.refused());
  }
  counter.WaitQuiet(std::chrono::seconds(3), std::chrono::seconds(60));

  std::printf("%-8s | %-11s %9s %9s %9s %9s %9s | %-11s %9s | %8s\n", "offered", "gateway/s", "opcua µs", "buffer µs",
              "bridge µs", "buf+br µs", "all µs", "forwarder/s", "fwd µs", "ratio");
  for (size_t i = 0; i < ours.size(); ++i) {
    const Sample& g = ours[i];
    const Sample& f = theirs[i];
    const double all = g.cpu_us[0] + g.cpu_us[1] + g.cpu_us[2];
    std::printf("%-8s | %11.0f %9.2f %9.2f %9.2f %9.2f %9.2f | %11.0f %9.2f | %8.2f\n", Offered(rates[i]).c_str(),
                g.delivered_per_s, g.cpu_us[0], g.cpu_us[1], g.cpu_us[2], g.cpu_us[1] + g.cpu_us[2], all,
                f.delivered_per_s, f.cpu_us[0], f.cpu_us[0] > 0 ? all / f.cpu_us[0] : 0);
  }
  std::printf("\nresident memory, MB (RSS / own anonymous), the highest of each rate; \"together\": the three daemons'"
              " own pages plus each shared library and binary once:\n");
  std::printf("%-8s | %-13s %-13s %-13s %-13s %8s | %-13s | %8s\n", "offered", "opcua", "buffer", "bridge", "sum",
              "together", "forwarder", "ratio");
  const auto cell = [](const MemoryUse& m) {
    char out[32];
    std::snprintf(out, sizeof out, "%5.0f / %-5.0f", m.rss, m.anonymous);
    return std::string(out);
  };
  for (size_t i = 0; i < ours.size(); ++i) {
    const Sample& g = ours[i];
    const Sample& f = theirs[i];
    MemoryUse sum;
    for (const MemoryUse& m : g.memory) {
      sum.rss += m.rss;
      sum.anonymous += m.anonymous;
    }
    std::printf("%-8s | %-13s %-13s %-13s %-13s %8.0f | %-13s | %8.2f\n", Offered(rates[i]).c_str(),
                cell(g.memory[0]).c_str(), cell(g.memory[1]).c_str(), cell(g.memory[2]).c_str(), cell(sum).c_str(),
                g.together, cell(f.memory[0]).c_str(), f.memory[0].rss > 0 ? g.together / f.memory[0].rss : 0);
  }
  if (previous) {
    std::printf("\nthis build beside the previous one (CPU µs per reading; ratio this / previous):\n");
    std::printf("%-8s | %-11s %9s %9s %9s %9s | %-11s %9s %9s %9s %9s | %8s %8s %8s %8s | %8s\n", "offered", "previous/s",
                "opcua µs", "buffer µs", "bridge µs", "all µs", "this/s", "opcua µs", "buffer µs", "bridge µs", "all µs",
                "opcua", "buffer", "bridge", "all", "MB ratio");
    for (size_t i = 0; i < ours.size() && i < previous->samples.size(); ++i) {
      const Sample& p = previous->samples[i];
      const Sample& g = ours[i];
      const double p_all = p.cpu_us[0] + p.cpu_us[1] + p.cpu_us[2];
      const double g_all = g.cpu_us[0] + g.cpu_us[1] + g.cpu_us[2];
      const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
      std::printf("%-8s | %11.0f %9.2f %9.2f %9.2f %9.2f | %11.0f %9.2f %9.2f %9.2f %9.2f | %8.2f %8.2f %8.2f %8.2f | %8.2f\n",
                  Offered(rates[i]).c_str(), p.delivered_per_s, p.cpu_us[0], p.cpu_us[1], p.cpu_us[2], p_all,
                  g.delivered_per_s, g.cpu_us[0], g.cpu_us[1], g.cpu_us[2], g_all, ratio(g.cpu_us[0], p.cpu_us[0]),
                  ratio(g.cpu_us[1], p.cpu_us[1]), ratio(g.cpu_us[2], p.cpu_us[2]), ratio(g_all, p_all),
                  ratio(g.together, p.together));
    }
  }
  std::printf("\nbuffer and bridge fed with 1000-reading batches by SendData (%zu bytes each):\n", batch.msg().size());
  std::printf("%-8s | %-11s %9s %9s %9s | %-15s %-15s %8s | %s\n", "offered", "delivered/s", "buffer µs", "bridge µs",
              "buf+br µs", "buffer MB", "bridge MB", "together", "refused batches");
  for (size_t i = 0; i < fed_rates.size(); ++i) {
    const Sample& f = fed[i];
    std::printf("%-8s | %11.0f %9.2f %9.2f %9.2f | %5.0f / %-7.0f %5.0f / %-7.0f %8.0f | %lld\n",
                Offered(fed_rates[i]).c_str(), f.delivered_per_s, f.cpu_us[0], f.cpu_us[1], f.cpu_us[0] + f.cpu_us[1],
                f.memory[0].rss, f.memory[0].anonymous, f.memory[1].rss, f.memory[1].anonymous, f.together, refused[i]);
  }
  return 0;
}

}  // namespace
}  // namespace varnu::bench

int main(int argc, char** argv) { return varnu::bench::Main(argc, argv); }
