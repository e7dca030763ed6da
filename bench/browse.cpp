// The connector's browse of generated trees (2,000, 20,000 and 100,000 variables in folders
// of 100, added to the node-opcua test server), on loopback and behind the link peer with
// 5 ms each way (a 10 ms round trip, an ordinary plant network or VPN). In the same run,
// node-opcua's own client walks the same tree as a recursive browse (one Browse of the
// three reference types and one Read per node: tests/peers/opcua/walk.js), and for the
// smallest tree the connector's one-request-at-a-time walk too. Printed per tree and delay:
// seconds, requests, the connector's peak memory growth, and the ratio to node-opcua.
// Then, for the trees up to 20,000, the connector's browse behind the same 10 ms of a
// second server that keeps 5 continuation points per session (what embedded stacks keep),
// beside the first, the best of three walks each: the goal is at most 1.5 times its time.
//   browse_bench [SIZE ...]      (default 2000 20000 100000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "opcua/browse.h"
#include "tests/peers/link.h"
#include "tests/peers/opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"

namespace {

using namespace varnu;
using Clock = std::chrono::steady_clock;

// The highest resident memory since the last reset, in MB; resetting makes it the current.
double PeakMegabytes(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
struct Walk {
  size_t nodes = 0, requests = 0;
  double seconds = 0, peak_mb = 0;
  bool ok = false;
  bool partial = false;  // stopped at its time limit: the whole walk takes longer
};

// node-opcua's walk stops here: one by one behind a link it would take the better part of
// an hour for 100,000 nodes.
constexpr int kNodeWalkLimitSeconds = 120;

Walk Connector(const std::string& url, const std::string& root, bool one_by_one) {
  Walk w;
  auto client = ua::Client::Connect(url);
  if (!client.ok()) {
    std::printf("  connect failed: %s\n", client.status().message().c_str());
    return w;
  }
  opcua::BrowseLimits limits;
  limits.max_visits = 1'000'000;
  opcua::BrowseCounts counts;
  const double before = bench::MemoryOf(::getpid()).rss;
  PeakMegabytes(true);
  const auto started = Clock::now();
  auto tree = one_by_one ? opcua::BrowseTreeOneByOne(**client, *ua::ParseNodeId(root), limits, &counts)
                         : opcua::BrowseTree(**client, *ua::ParseNodeId(root), limits, &counts);
  w.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  w.peak_mb = PeakMegabytes(false) - before;
  w.ok = tree.ok();
  if (!tree.ok()) std::printf("  browse failed: %s\n", tree.status().message().c_str());
  w.nodes = counts.visits;
  w.requests = counts.reads + counts.browses;
  (void)(*client)->Close();
  return w;
}

Walk NodeOpcua(const std::string& url, const std::string& root) {
  Walk w;
  const std::string cmd = std::string("node ") + VARNU_SOURCE_DIR + "/tests/peers/opcua/walk.js " + url + " '" + root + "' " +
                          std::to_string(kNodeWalkLimitSeconds) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return w;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::sscanf(line, "WALKED %zu %lf %zu", &w.nodes, &w.seconds, &w.requests) == 3) {
      w.ok = true;
      w.partial = std::string(line).find("PARTIAL") != std::string::npos;
    }
  }
  ::pclose(p);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 20000, 100000};
  testing::OpcuaServer server;
  testing::OpcuaServer few_points(0, 0, "cp=5");
  for (testing::OpcuaServer* s : {&server, &few_points}) {
    if (!s->ready()) {
      std::printf("the test server did not start:\n%s\n", s->output().c_str());
      return 1;
    }
    for (int size : sizes) {
      if (s == &few_points && size > 20000) continue;
      if (!s->Command("tree Gen" + std::to_string(size) + " " + std::to_string(size), std::chrono::seconds(600))) {
        std::printf("the test server did not build a tree of %d\n", size);
        return 1;
      }
    }
  }
  std::printf("%-8s %-6s %-26s %10s %9s %9s %8s\n", "tree", "delay", "walk", "nodes", "seconds", "requests",
              "peak MB");
  for (int delay_ms : {0, 5}) {
    testing::Link link(server.port());
    link.SetDelay(std::chrono::milliseconds(delay_ms), std::chrono::milliseconds(delay_ms));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(link.port()) + "/UA/Test";
    for (int size : sizes) {
      const std::string root = "ns=1;s=Gen" + std::to_string(size);
      const auto print = [&](const char* who, const Walk& w) {
        std::printf("%-8d %3d ms %-26s %10zu %9.2f %9zu %8s\n", size, delay_ms, who, w.nodes, w.seconds, w.requests,
                    w.peak_mb > 0 ? std::to_string(static_cast<int>(w.peak_mb)).c_str() : "-");
      };
      const Walk batched = Connector(url, root, false);
      print("connector (batched)", batched);
      if (size <= 2000) print("connector (one by one)", Connector(url, root, true));
      const Walk node = NodeOpcua(url, root);
      print(node.partial ? "node-opcua (stopped)" : "node-opcua (recursive)", node);
      if (batched.ok && node.ok && node.seconds > 0)
        std::printf("%-8d %3d ms connector / node-opcua time: %s%.3f\n", size, delay_ms, node.partial ? "< " : "",
                    batched.seconds / node.seconds);
      std::fflush(stdout);
    }
  }

  std::printf("\n%-8s %-6s %-34s %10s %9s %9s\n", "tree", "delay", "server", "nodes", "seconds", "requests");
  testing::Link plain(server.port()), limited(few_points.port());
  for (testing::Link* link : {&plain, &limited}) link->SetDelay(std::chrono::milliseconds(5), std::chrono::milliseconds(5));
  for (int size : sizes) {
    if (size > 20000) continue;
    const std::string root = "ns=1;s=Gen" + std::to_string(size);
    const auto at = [](const testing::Link& link) { return "opc.tcp://127.0.0.1:" + std::to_string(link.port()) + "/UA/Test"; };
    // The best of three walks each: the first walk of a tree warms the server up.
    const auto best = [&](const testing::Link& link) {
      Walk w = Connector(at(link), root, false);
      for (int i = 0; i < 2; ++i)
        if (Walk again = Connector(at(link), root, false); again.ok && again.seconds < w.seconds) w = again;
      return w;
    };
    const Walk without = best(plain);
    const Walk with = best(limited);
    for (const auto& [who, w] : {std::pair{"no continuation point limit", &without}, {"5 continuation points", &with}})
      std::printf("%-8d %3d ms %-34s %10zu %9.2f %9zu\n", size, 5, who, w->nodes, w->seconds, w->requests);
    if (without.ok && with.ok && without.seconds > 0)
      std::printf("%-8d   5 ms 5 continuation points / none: time %.2f (goal <= 1.5)\n", size, with.seconds / without.seconds);
    std::fflush(stdout);
  }
  return 0;
}
