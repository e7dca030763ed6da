// The ua client against the node-opcua test server, with a node-opcua client in the same
// run as the baseline:
//  1. one Read of 1000 nodes, repeated: median latency and client CPU time per read, with
//     glibc's heap defaults and as the daemons run (freed heap kept, sys::KeepFreedHeap);
//  2. one subscription on 1000 variables that the server changes as fast as it can: the
//     data changes delivered per second and the client CPU per 1000 of them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "common/sys/heap.h"
#include "tests/peers/opcua_server.h"
#include "ua/client.h"
#include "ua/node_id.h"
#include "ua/pki.h"
#include "ua/security_policy.h"
#include "ua/subscription.h"

namespace {

using namespace varnu;

// Both clients get these two numbers, so they do the same work. kIterations is the count of timed
// reads and the divisor for the CPU figure.
constexpr int kNodes = 1000, kIterations = 200;

// Zero stands for "no figure": a baseline run that yields nothing leaves both fields at 0, and
// PrintReads then omits the ratios.
struct Figures {
  double median_ms = 0, cpu_ms = 0;
};

// Runs the baseline in a child process and picks its figures out of its standard output. With the
// default empty policy and mode, the shell sees only extra spaces, so the script gets just the URL
// and the two counts.
Figures NodeOpcuaClient(const std::string& url, const std::string& policy = "", const std::string& mode = "") {
  const std::string cmd = std::string("node --security-revert=CVE-2023-46809 ") + VARNU_SOURCE_DIR +
                          "/tests/peers/opcua/read_client.js " + url + " " + std::to_string(kNodes) + " " +
                          std::to_string(kIterations) + " " + policy + " " + mode + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  Figures f;
  if (!p) return f;
  // The client may print warnings too: read everything, take the result line.
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    // The format must match from the start of the line, so a warning stores nothing and leaves f
    // as it was. If several lines match, the last one wins.
    std::sscanf(line, "{\"median_ms\":%lf,\"cpu_ms_per_read\":%lf}", &f.median_ms, &f.cpu_ms);
  }
  ::pclose(p);
  return f;
}

// Fills out only after every timed read has returned all kNodes values. The first failed or short
// read returns false and leaves out untouched.
bool MeasureReads(ua::Client& client, Figures& out) {
  std::vector<ua::ReadValueId> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(ua::ReadValueId::Of(ua::NodeId::Text(1, "Bulk." + std::to_string(i))));
  // Twenty untimed reads come before the first CPU sample, to keep start-up costs out of the
  // figures. Their results can be ignored, as a lasting failure shows up in the timed loop.
  for (int i = 0; i < 20; ++i) (void)client.Read(nodes);
  std::vector<double> latencies;
  const double cpu0 = bench::SelfCpuMs();
  for (int i = 0; i < kIterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto values = client.Read(nodes);
    if (!values.ok() || values->size() != kNodes) {
      std::fprintf(stderr, "read failed: %s\n", values.ok() ? "short" : values.status().message().c_str());
      return false;
    }
    // The clock is read while values is still alive, so freeing the result is not part of the
    // latency. It does fall inside the CPU figure, which spans the whole loop.
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // An average, not a median: 500 ms of CPU over 200 reads gives 2.5 ms per read.
  out.cpu_ms = (bench::SelfCpuMs() - cpu0) / kIterations;
  std::sort(latencies.begin(), latencies.end());
  // With 200 sorted samples this is index 100, the upper of the two middle values.
  out.median_ms = latencies[latencies.size() / 2];
  return true;
}

void PrintReads(const char* label, const Figures& ours, const Figures& node) {
  std::printf("  ua client, %-16s median %6.2f ms, client CPU %6.3f ms per read", label, ours.median_ms, ours.cpu_ms);
  // A ratio below 1 favours the ua client: 2 ms against 8 ms prints 0.25. The test also keeps a
  // missing baseline from dividing by zero.
  if (node.median_ms > 0 && node.cpu_ms > 0)
    std::printf("   ratio to node-opcua: latency %.2f, CPU %.2f", ours.median_ms / node.median_ms, ours.cpu_ms / node.cpu_ms);
  std::printf("\n");
}

// Changes per second one subscription delivers while the server changes 1000 variables as
// fast as it can, and our CPU per 1000 of them.
void MeasureSubscription(testing::OpcuaServer& server, ua::Client& client) {
  constexpr auto kSeconds = std::chrono::seconds(5);
  // Declared ahead of sub, so it is destroyed after the subscription that was created with it.
  ua::DataChangeQueue queue(1'000'000);
  ua::SubscriptionOptions options;
  options.publishing_interval_ms = 50;
  options.max_notifications_per_publish = 0;  // as many as the server has
  auto sub = ua::Subscription::Create(client, queue, options);
  if (!sub.ok()) {
    std::fprintf(stderr, "%s\n", sub.status().message().c_str());
    return;
  }
  std::vector<ua::MonitoredItem> items;
  for (uint32_t i = 0; i < 1000; ++i)
    items.push_back({ua::NodeId::Text(1, "Fast." + std::to_string(i)), i, 0, 1000, std::nullopt});
  if (auto created = (*sub)->Monitor(items); !created.ok()) {
    std::fprintf(stderr, "%s\n", created.status().message().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> consumed{0};
  // Drains the queue throughout the run. Pop is given 50 ms so that the loop gets back to checking
  // stop when no changes arrive.
  std::thread consumer([&] {
    while (!stop) {
      if (queue.Pop(std::chrono::milliseconds(50))) ++consumed;
    }
  });
  server.Command("storm-on");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let it get going
  // The baselines are taken after the one-second run-in, so changes delivered during it don't
  // count.
  const uint64_t delivered0 = (*sub)->delivered();
  const double cpu0 = bench::SelfCpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSeconds);
  // Count and CPU are sampled before storm-off, so winding down stays out of the figures.
  const uint64_t delivered = (*sub)->delivered() - delivered0;
  const double cpu = bench::SelfCpuMs() - cpu0;
  // Measured rather than assumed to be 5 s, because sleep_for may overshoot.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.Command("storm-off");
  // Must be set before the join, or the consumer would loop forever and join would never return.
  stop = true;
  consumer.join();
  std::printf("Subscription to 1000 variables the server changes as fast as it can, %.0f s\n", seconds);
  // For example, 1,200,000 changes in 5 s with 600 ms of CPU print as 240000 changes/s and 0.500
  // ms per 1000. With nothing delivered the CPU figure prints as 0.
  std::printf("  ua client: %.0f data changes/s delivered, %llu dropped, client CPU %.3f ms per 1000 changes\n",
              delivered / seconds, static_cast<unsigned long long>((*sub)->dropped()),
              delivered > 0 ? cpu / (delivered / 1000.0) : 0.0);
}

// The same reads over SignAndEncrypt channels, for both clients.
void MeasureSecuredReads(const std::string& url) {
  // The process id keeps runs at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("varnu-bench-pki-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ua::SelfSignedOptions self;
  self.host = "urn:varnu-gateway:client";
  const std::string cert = (dir / "client.pem").string(), key = (dir / "client.key").string();
  // A failed generation becomes a failed Result, so the one check on pair below covers both
  // generating and loading.
  auto pair = ua::GenerateSelfSigned(self, cert, key, nullptr).ok() ? ua::LoadCertificateAndKey(cert, key)
                                                                     : Result<ua::CertificateAndKey>(Status::Error("no key"));
  // Has to follow the load, which reads these files. Placed ahead of the early return, it cleans
  // up on failure too.
  std::filesystem::remove_all(dir);
  auto endpoints = ua::GetEndpoints(url);
  if (!pair.ok() || !endpoints.ok()) {
    std::fprintf(stderr, "no certificate or endpoints for the secured reads\n");
    return;
  }
  for (const std::string policy : {"Basic256Sha256", "Aes256_Sha256_RsaPss"}) {
    ua::ClientOptions options;
    // The scan doesn't stop at a match, so the last endpoint with both this policy and
    // SignAndEncrypt is kept.
    for (const auto& e : *endpoints)
      if (e.security_policy_uri == std::string(ua::kSecurityPolicyUriPrefix) + policy &&
          e.security_mode == ua::MessageSecurityMode::kSignAndEncrypt)
        options.endpoint = e;
    options.certificate = pair->certificate;
    options.private_key = pair->private_key;
    auto client = ua::Client::Connect(url, options);
    Figures ours;
    // A failure skips only this policy; the next one still gets its own connection and run.
    if (!client.ok() || !MeasureReads(**client, ours)) {
      std::fprintf(stderr, "%s: %s\n", policy.c_str(), client.ok() ? "read failed" : client.status().message().c_str());
      continue;
    }
    const Figures node = NodeOpcuaClient(url, policy, "SignAndEncrypt");
    std::printf("Read of %d nodes over %s SignAndEncrypt\n", kNodes, policy.c_str());
    // The label holds because main calls KeepFreedHeap before the secured reads.
    PrintReads("as the daemons:", ours, node);
    std::printf("  node-opcua client:           median %6.2f ms, client CPU %6.3f ms per read\n", node.median_ms,
                node.cpu_ms);
  }
}

}  // namespace

// Returns 1 if the server, the connection or the plain reads fail. The secured and subscription
// parts only print their errors, and the exit code stays 0.
int main() {
  testing::OpcuaServer server;
  if (!server.ready()) {
    std::fprintf(stderr, "the node-opcua server did not start:\n%s\n", server.output().c_str());
    return 1;
  }
  auto client = ua::Client::Connect(server.url());
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.status().message().c_str());
    return 1;
  }
  Figures defaults, kept;
  if (!MeasureReads(**client, defaults)) return 1;
  // Must come after the first measurement: it changes the heap for the whole process and nothing
  // here undoes it.
  sys::KeepFreedHeap();  // what the daemons do at start-up
  if (!MeasureReads(**client, kept)) return 1;
  const Figures node = NodeOpcuaClient(server.url());
  std::printf("Read of %d nodes, %d times, against node-opcua on loopback\n", kNodes, kIterations);
  PrintReads("heap defaults:", defaults, node);
  PrintReads("as the daemons:", kept, node);
  std::printf("  node-opcua client:           median %6.2f ms, client CPU %6.3f ms per read\n", node.median_ms, node.cpu_ms);
  MeasureSecuredReads(server.url());
  // Runs last, so the storm of changes starts only after all the reads are measured.
  MeasureSubscription(server, **client);
  (void)(*client)->Close();
  return 0;
}
