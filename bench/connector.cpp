// What a reading costs in the connector, against the node-opcua test server and a real
// varnu-buffer, with node-opcua clients doing the same work in the same run as baseline:
//  1. the interval path in this process: one Read of 1000 nodes, the readings, their YAML
//     and SendData to the buffer, back to back: readings per second and CPU per reading;
//     beside a node-opcua client that reads the same nodes and turns them into JSON;
//  2. monitoring through the varnu-opcua daemon: four sessions of 250 over 1000 variables
//     the server changes as fast as it can: changes per second stored in the buffer, changes
//     dropped, and the daemon's CPU per change; beside a node-opcua subscription client
//     that turns each change into JSON;
//  3. the daemon's resident memory while it monitors those 1000 nodes and polls them every
//     second (1000 monitored and 1000 polled nodes), against the 20 MB it should stay under.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "common/sys/heap.h"
#include "opcua/buffer_link.h"
#include "opcua/interval_reading.h"
#include "opcua/readings.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/child.h"
#include "tests/peers/opcua_server.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"
#include "ua/client.h"

namespace {

using namespace varnu;
using Clock = std::chrono::steady_clock;

// Measures the connector's cost per reading in three stages that share one OPC UA server and one
// buffer process. The first stage calls the connector's code directly in this process; the other
// two write a service file, start the daemon on it and watch it from outside through its CPU time,
// memory, log text and what arrives in the buffer. Because the buffer is shared, a completed stage
// empties it before the next one begins. The node-opcua baselines run as separate scripts whose
// last output line is parsed.
constexpr int kNodes = 1000, kReads = 200;

// Runs a node script of the test peers and gives back its last line of output.
std::string RunNodeScript(const std::string& command) {
  // Each fgets overwrites the line before, so the last one remains. If the script cannot start or
  // prints nothing the result is empty, the callers' sscanf then leaves their figures at 0, and
  // the ratio line is skipped.
  std::string last;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) last = line;
    ::pclose(p);
  }
  return last;
}

// Pulls until one pull comes back empty and returns the total. While a producer is still running
// this can take several rounds, so callers that need a time span read the clock after it.
size_t DrainBuffer(testing::BufferProcess& buffer) {
  size_t n = 0;
  for (;;) {
    const size_t got = buffer.Pull(100000).size();
    if (got == 0) return n;
    n += got;
  }
}

// Builds 1000 mappings, then repeats the full read-to-send round on one connection. Connecting and
// building the read list come before the clock, so only the repeated work is measured.
void IntervalPath(const std::string& url, testing::BufferProcess& buffer) {
  opcua::Session session;
  std::map<std::string, opcua::NodeMapping> nodes;
  for (int i = 0; i < kNodes; ++i) {
    opcua::NodeMapping m;
    m.NodeID = "ns=1;s=Bulk." + std::to_string(i);
    // Adding 1000 keeps the suffix at four digits for all nodes, 1000 to 1999, so each id is 24
    // characters long.
    m.MongoID = "65a1b2c3d4e5f6071829" + std::to_string(1000 + i);
    m.Path = "Plant/Bulk/B" + std::to_string(i);
    session.push_back(m);
    nodes["ns=1;s=bulk." + std::to_string(i)] = m;  // as the file's reader folds the keys
  }
  // The results are matched to nodes through this same list, so the list that is read and the list
  // that is interpreted must stay the same object.
  const opcua::ReadList list = opcua::GetValueIds(session);
  auto client = ua::Client::Connect(url);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.status().message().c_str());
    return;
  }
  const auto link = opcua::BufferLink::Connect({buffer.address()});
  size_t readings = 0;
  // One round of the interval path. A failed read returns false before anything is added, so
  // readings counts only what successful reads produced.
  const auto tick = [&] {
    auto results = (*client)->Read(list.items, 1000, ua::TimestampsToReturn::kBoth);
    if (!results.ok()) return false;
    const opcua::ReadOutcome out = opcua::ReadingsFromResults(list, *results, nodes, opcua::NowUnixMillis());
    for (const auto& d : opcua::DataMessages("3", out.readings)) link->Send(d.message);
    readings += out.readings.size();
    return true;
  };
  // Twenty unmeasured rounds warm up the connection and caches. Their readings still reach the
  // buffer, so if every node yields a reading and all arrive, 220,000 are stored against 200,000
  // measured.
  for (int i = 0; i < 20; ++i) tick();
  readings = 0;
  const double cpu0 = bench::SelfCpuMs();
  const auto t0 = Clock::now();
  for (int i = 0; i < kReads; ++i)
    if (!tick()) std::fprintf(stderr, "a read failed\n");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // CPU and wall time are both taken before the drain, so emptying the buffer is not charged to
  // the connector. Milliseconds times 1000 gives microseconds: 400 ms over 200,000 readings is 2
  // us each.
  const double cpu_us = (bench::SelfCpuMs() - cpu0) * 1000.0 / static_cast<double>(readings);
  const size_t stored = DrainBuffer(buffer);

  double node_ms = 0, node_cpu_ms = 0;
  const std::string line = RunNodeScript("READINGS_AS_JSON=1 node --security-revert=CVE-2023-46809 " +
                                         std::string(VARNU_SOURCE_DIR) + "/tests/peers/opcua/read_client.js " + url +
                                         " " + std::to_string(kNodes) + " " + std::to_string(kReads) + " 2>/dev/null");
  // The format must match the script's JSON exactly, including the order of the keys; otherwise
  // the figures stay 0.
  std::sscanf(line.c_str(), "{\"median_ms\":%lf,\"cpu_ms_per_read\":%lf}", &node_ms, &node_cpu_ms);
  // The script reports CPU per Read of all 1000 nodes, so 5 ms per Read is 5 us per reading.
  const double node_us = node_cpu_ms * 1000.0 / kNodes;
  std::printf("Interval path: Read of %d nodes -> readings -> YAML -> SendData to varnu-buffer, %d times\n", kNodes,
              kReads);
  std::printf("  connector:          %8.0f readings/s, CPU %6.2f us per reading (%zu stored in the buffer)\n",
              static_cast<double>(readings) / seconds, cpu_us, stored);
  std::printf("  node-opcua client:  Read -> JSON only, CPU %6.2f us per reading (median read %.2f ms)\n", node_us,
              node_ms);
  if (node_us > 0) std::printf("  ratio of CPU per reading, connector / node-opcua: %.3f (goal at most 0.2)\n", cpu_us / node_us);
}

// The options text is pasted inside the opcuaoption block, so each of its lines needs a two-space
// indent and a closing newline. With 250 nodes per session, the 1000 nodes make four sessions. The
// file is flushed and closed on return, before the daemon is started.
void WriteServiceFile(const testing::TempRoot& root, const std::string& url, const std::string& buffer,
                      const std::string& options) {
  std::ofstream f(root / "etc/varnu-gateway/opcuaConfig_3.yaml");
  f << "service_id: \"3\"\ngrpc_urls: [\"" << buffer << "\"]\ndebugmode: false\nopcuaoption:\n  url_opcua: \"" << url
    << "\"\n  maxstorednodes: 250\n" << options << "  nodes:\n";
  // The map key is lower case while nodeid keeps the server's spelling, the same folding as in
  // IntervalPath.
  for (int i = 0; i < kNodes; ++i)
    f << "    ns=1;s=fast." << i << ":\n      nodeid: \"ns=1;s=Fast." << i << "\"\n      mongoid: \"dp-" << i
      << "\"\n      path: \"Plant/Fast/F" << i << "\"\n";
}

// The instance name 3 has to match the number in the service file's name. It is set only around
// the start, so processes started later do not inherit it.
std::unique_ptr<testing::Child> StartConnector(const testing::TempRoot& root) {
  ::setenv("INSTANCE_NAME", "3", 1);
  auto child = std::make_unique<testing::Child>(std::vector<std::string>{VARNU_OPCUA_BINARY}, root / "opcua.out");
  ::unsetenv("INSTANCE_NAME");
  return child;
}

// Reads the daemon's log every 100 ms for up to 60 seconds. It depends on the exact wording of
// that log message: if the daemon's text changes, this times out and the stage is abandoned.
bool WaitForSessions(const testing::TempRoot& root, size_t sessions) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (testing::Occurrences(testing::ReadFile(root / "opcua.out"), "OPC UA session established") >= sessions) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Publishing interval 50 ms and queues of 1000 (sampling 0.05 ms: every change the server
// makes is queued), for the connector and the baseline alike.
constexpr char kMonitorOptions[] =
    "  monitorenabled: true\n  monitorinterval: 50\n  samplinginterval: 0.05\n  monitorworkers: 4\n";

// Measures the baseline first, with the changes on only for its run, so the two clients never
// compete for the single server. The daemon is then measured twice, first without changes and then
// under them.
void Monitoring(testing::OpcuaServer& server, testing::BufferProcess& buffer, const testing::TempRoot& root) {
  constexpr int kSeconds = 10;
  server.Command("storm-on");
  double node_rate = 0, node_us = 0;
  const std::string line = RunNodeScript("node " + std::string(VARNU_SOURCE_DIR) +
                                         "/tests/peers/opcua/subscribe_client.js " + server.url() + " " +
                                         std::to_string(kNodes) + " " + std::to_string(kSeconds) + " 50 1000 2>/dev/null");
  std::sscanf(line.c_str(), "{\"changes_per_s\":%lf,\"cpu_us_per_change\":%lf}", &node_rate, &node_us);
  server.Command("storm-off");

  WriteServiceFile(root, server.url(), buffer.address(), std::string("  intervalenabled: false\n") + kMonitorOptions);
  auto connector = StartConnector(root);
  if (!WaitForSessions(root, 4)) {
    std::fprintf(stderr, "the connector did not start its sessions:\n%s\n", testing::ReadFile(root / "opcua.out").c_str());
    return;
  }
  // Two seconds let the start-up work finish, so the next five show only what the open
  // subscriptions cost at rest.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle0 = bench::ProcessCpuMs(connector->pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle_ms_per_s = (bench::ProcessCpuMs(connector->pid()) - idle0) / 5.0;
  server.Command("storm-on");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Discards what arrived during the one-second ramp-up, so that stored starts from an empty
  // buffer.
  DrainBuffer(buffer);
  // The log already holds earlier lines, so drops are counted as the difference between two
  // readings of the whole file.
  const size_t dropped0 = testing::Occurrences(testing::ReadFile(root / "opcua.out"), "data change dropped");
  const double cpu0 = bench::ProcessCpuMs(connector->pid());
  const auto t0 = Clock::now();
  size_t stored = 0;
  // Draining every 200 ms keeps the buffer small while the daemon fills it. The last drain can run
  // past the ten seconds, which is why the elapsed time is measured afterwards instead of assumed.
  while (Clock::now() - t0 < std::chrono::seconds(kSeconds)) {
    stored += DrainBuffer(buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double cpu = bench::ProcessCpuMs(connector->pid()) - cpu0;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t dropped = testing::Occurrences(testing::ReadFile(root / "opcua.out"), "data change dropped") - dropped0;
  server.Command("storm-off");
  const std::string storm = server.output();
  // The daemon must have exited before the last drain; otherwise it could still send changes that
  // the memory stage would find in the buffer.
  connector->Signal(SIGTERM);
  connector->Wait();
  DrainBuffer(buffer);
  // Divides by the changes that reached the buffer, not by those the server made, and stays 0 when
  // none arrived.
  const double us = stored > 0 ? cpu * 1000.0 / static_cast<double>(stored) : 0;
  std::printf("Monitoring: 4 sessions of 250 over %d variables the server changes as fast as it can, %.0f s\n", kNodes,
              seconds);
  // CPU milliseconds per second divided by 10 is the percentage of a core: 2000 ms over 10 s is
  // 200 ms per second, or 20%.
  std::printf("  connector daemon:   %8.0f changes/s stored in the buffer, %zu dropped, CPU %6.2f us per change"
              " (%.0f%% of a core)\n",
              static_cast<double>(stored) / seconds, dropped, us, cpu / seconds / 10.0);
  std::printf("  connector daemon without changes: CPU %.1f ms per second\n", idle_ms_per_s);
  std::printf("  node-opcua client:  %8.0f changes/s received -> JSON, CPU %6.2f us per change\n", node_rate, node_us);
  if (node_us > 0) std::printf("  ratio of CPU per change, connector / node-opcua: %.3f (goal at most 0.2)\n", us / node_us);
  // The inverse of the cost: 8 us per change would allow 125,000 changes per second on one core.
  if (us > 0)
    std::printf("  one core at this cost: %.0f changes/s (goal 50000 into the buffer; the node-opcua server, one"
                " thread, sets the rate here)\n",
                1e6 / us);
}

// Turns polling on beside monitoring, with a six-field schedule that fires every second. Each kind
// needs its own four sessions, hence the wait for eight.
void Memory(testing::OpcuaServer& server, testing::BufferProcess& buffer, const testing::TempRoot& root) {
  WriteServiceFile(root, server.url(), buffer.address(),
                   std::string("  intervalenabled: true\n  readcycle: \"* * * * * *\"\n") + kMonitorOptions);
  auto connector = StartConnector(root);
  if (!WaitForSessions(root, 8)) {
    std::fprintf(stderr, "the connector did not start its sessions:\n%s\n", testing::ReadFile(root / "opcua.out").c_str());
    return;
  }
  server.Command("storm-on");
  bench::MemoryUse peak;
  // Twenty samples 500 ms apart cover about ten seconds, and the drain in each round keeps the
  // buffer from piling up. Each maximum is kept separately, so the three printed figures can come
  // from different samples.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    DrainBuffer(buffer);
    const bench::MemoryUse m = bench::MemoryOf(connector->pid());
    peak.rss = std::max(peak.rss, m.rss);
    peak.pss = std::max(peak.pss, m.pss);
    peak.anonymous = std::max(peak.anonymous, m.anonymous);
  }
  server.Command("storm-off");
  connector->Signal(SIGTERM);
  connector->Wait();
  DrainBuffer(buffer);
  std::printf("Memory: %d monitored and %d polled nodes (8 sessions), changes as fast as the server makes them, 10 s\n",
              kNodes, kNodes);
  std::printf("  connector daemon, highest of 20 samples: resident %.1f MB (shared libraries' pages included),"
              " proportional %.1f MB, its own (anonymous) %.1f MB; goal at most 20 MB\n",
              peak.rss, peak.pss, peak.anonymous);
}

}  // namespace

int main() {
  sys::KeepFreedHeap();
  // Declared first so that it is destroyed last, after the buffer process that works under its
  // path.
  testing::TempRoot root;
  testing::OpcuaServer server;
  if (!server.ready()) {
    std::fprintf(stderr, "the node-opcua server did not start:\n%s\n", server.output().c_str());
    return 1;
  }
  testing::BufferProcess buffer(root.path(), VARNU_BUFFER_BINARY);
  if (!buffer.ready()) {
    std::fprintf(stderr, "varnu-buffer did not start\n");
    return 1;
  }
  IntervalPath(server.url(), buffer);
  Monitoring(server, buffer, root);
  Memory(server, buffer, root);
  return 0;
}
