// One Read of 1000 nodes against the node-opcua test server, repeated: median latency and
// client CPU time per read, for the ua client and for a node-opcua client in the same run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/peers/opcua_server.h"
#include "ua/node_id.h"
#include "ua/client.h"

namespace {

constexpr int kNodes = 1000, kIterations = 200;

double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Figures {
  double median_ms = 0, cpu_ms = 0;
};

Figures NodeOpcuaClient(const std::string& url) {
  const std::string cmd = std::string("node ") + VARNU_SOURCE_DIR + "/tests/peers/opcua/read_client.js " + url + " " +
                          std::to_string(kNodes) + " " + std::to_string(kIterations);
  FILE* p = ::popen(cmd.c_str(), "r");
  Figures f;
  if (!p) return f;
  // The client may print warnings too: read everything, take the result line.
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::sscanf(line, "{\"median_ms\":%lf,\"cpu_ms_per_read\":%lf}", &f.median_ms, &f.cpu_ms);
  }
  ::pclose(p);
  return f;
}

}  // namespace

int main() {
  using namespace varnu;
  testing::OpcuaServer server;
  if (!server.ready()) {
    std::fprintf(stderr, "the node-opcua server did not start:\n%s\n", server.output().c_str());
    return 1;
  }
  auto session = ua::Client::Connect(server.url());
  if (!session.ok()) {
    std::fprintf(stderr, "%s\n", session.status().message().c_str());
    return 1;
  }
  std::vector<ua::ReadValueId> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(ua::ReadValueId::Of(*ua::ParseNodeId("ns=1;s=Bulk." + std::to_string(i))));
  for (int i = 0; i < 20; ++i) (void)(*session)->Read(nodes);
  std::vector<double> latencies;
  const double cpu0 = CpuMs();
  for (int i = 0; i < kIterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto values = (*session)->Read(nodes);
    if (!values.ok() || values->size() != kNodes) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Figures ours;
  ours.cpu_ms = (CpuMs() - cpu0) / kIterations;
  std::sort(latencies.begin(), latencies.end());
  ours.median_ms = latencies[latencies.size() / 2];
  (void)(*session)->Close();
  const Figures node = NodeOpcuaClient(server.url());
  std::printf("Read of %d nodes, %d times, against node-opcua on loopback\n", kNodes, kIterations);
  std::printf("  ua client:         median %6.2f ms, client CPU %6.3f ms per read\n", ours.median_ms, ours.cpu_ms);
  std::printf("  node-opcua client: median %6.2f ms, client CPU %6.3f ms per read\n", node.median_ms, node.cpu_ms);
  if (node.median_ms > 0 && node.cpu_ms > 0)
    std::printf("  ratio (ua / node-opcua): latency %.2f, CPU %.2f\n", ours.median_ms / node.median_ms, ours.cpu_ms / node.cpu_ms);
  return 0;
}
