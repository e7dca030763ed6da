// varnu-buffer: the gateway's hub. Start-up order: signals, command line, configuration
// and its watcher, logging, stores (alarm, persistent, memory) with their background
// tasks, the gRPC server (and the health endpoint), then wait for a signal or a
// configuration change, and shut down in order.
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "buffer/config.h"
#include "buffer/health.h"
#include "buffer/hub.h"
#include "buffer/lease_service.h"
#include "buffer/metrics.h"
#include "common/settings/last_good.h"
#include "common/metrics/endpoint.h"
#include "common/base/listen.h"
#include "buffer/report.h"
#include "buffer/stop_reserve.h"
#include "buffer/store.h"
#include "buffer/value_log_gc.h"
#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/payload/codec.h"
#include "common/sys/files.h"
#include "common/sys/heap.h"
#include "common/sys/lock_order.h"
#include "common/sys/signals.h"
#include "proto/hub_tls.h"

namespace {

using namespace varnu;
using log::ConfigLog;
using log::Log;

// How long a stop may keep trying to move the memory buffer to a disk that refuses it:
// within the unit's TimeoutStopSec (90 s), leaving time to close the stores.
constexpr std::chrono::seconds kMoveBudget{60};

constexpr char kConfigHelp[] = "Path to config file (e.g., /custom/path/bufferConfig.yaml or ../../my-config.yaml)";

void Usage(FILE* out, const char* argv0) {
  std::fprintf(out, "Usage of %s:\n  -config string\n    \t%s\n", argv0, kConfigHelp);
}

// Go-style flags: -config PATH, -config=PATH, and the same with two dashes.
std::string ParseCommandLine(int argc, char** argv) {
  std::string config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      Usage(stdout, argv[0]);
      std::exit(0);
    }
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    if (arg == "-config") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -config\n");
        Usage(stderr, argv[0]);
        std::exit(2);
      }
      config = argv[++i];
    } else if (arg.rfind("-config=", 0) == 0) {
      config = arg.substr(8);
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
      Usage(stderr, argv[0]);
      std::exit(2);
    }
  }
  return config;
}

std::string StoreDir(const char* name, const std::string& ns) {
  return paths::DataPath(ns.empty() ? std::string(name) : std::string(name) + "-" + ns);
}

enum class Reason { kNone, kServerStopped, kRestart, kSignal };

// A fault of our own making, for proving that senders send again to a busy hub:
// VARNU_FAULT_DECODE_BUDGET=BYTES in the environment shrinks what the hub decodes at once.
size_t DecodeBudget() {
  const char* v = std::getenv("VARNU_FAULT_DECODE_BUDGET");
  const long long bytes = v ? std::atoll(v) : 0;
  return bytes > 0 ? static_cast<size_t>(bytes) : buffer::kDecodeBudgetBytes;
}

}  // namespace

int main(int argc, char** argv) {
  sys::KeepFreedHeap();
  sys::SkipLockOrderGraph();
  // First, before any thread exists, so that every thread inherits the blocked signals.
  std::atomic<Reason> reason{Reason::kNone};
  sys::Notification wake;
  sys::HandleTerminationSignals([&](int) {
    Reason none = Reason::kNone;
    reason.compare_exchange_strong(none, Reason::kSignal);
    wake.Notify();
  });

  const std::string custom_config = ParseCommandLine(argc, argv);
  const std::string instance = buffer::InitInstanceFromEnv();
  // A settings file a power cut emptied is put back from here instead of being read as new.
  settings::KeepLastGoodCopiesIn(
      paths::DataPath(instance.empty() || instance == "default" ? "settings/buffer" : "settings/buffer-" + instance));
  if (!custom_config.empty()) ConfigLog().Infof("Using custom config file: {}", custom_config);

  buffer::LoadedConfig loaded = buffer::CreateConfig(custom_config, instance);
  const buffer::Config& config = loaded.config;
  sys::Notification restart;
  auto watcher = buffer::WatchConfig(loaded.config_path, restart);
  if (!watcher.ok()) ConfigLog().Errorf("Error watching config file: {}", watcher.status().message());
  std::thread restart_waiter([&] {
    restart.Wait();
    Reason none = Reason::kNone;
    reason.compare_exchange_strong(none, Reason::kRestart);
    wake.Notify();
  });
  restart_waiter.detach();

  log::LoggerParts logging = log::SetupLogger(log::BufferLoggerSettings(config.DebugMode));
  Log().Debugf("Start service");

  buffer::Counters counters;
  std::unique_ptr<buffer::Store> alarm_store;
  if (!config.WhiteListTagPatterns.empty() || !config.CategoryPatterns.empty()) {
    Log().Infof("CUSTOMER buffer mode: Alarms disabled, whitelist filtering enabled");
  } else {
    Log().Infof("MAIN buffer mode: All data stored, alarms enabled");
    alarm_store = buffer::OpenOrExit(buffer::Store::Kind::kAlarm, StoreDir("kv-db-alarm-buffer", config.Namespace),
                                     config, &counters);
  }
  const std::string persistent_dir = StoreDir("kv-db-buffer", config.Namespace);
  std::unique_ptr<buffer::Store> persistent =
      buffer::OpenOrExit(buffer::Store::Kind::kPersistent, persistent_dir, config, &counters);
  auto gc = std::make_unique<buffer::ValueLogGc>(persistent.get());
  auto reporter = std::make_unique<buffer::Reporter>(&counters);
  std::unique_ptr<buffer::Store> memory;
  std::unique_ptr<buffer::StopReserve> reserve;
  if (!config.UseMemoryBuffer()) {
    Log().Infof("Memory buffer disabled, storing everything in the persistent buffer");
  } else {
    auto opened = buffer::Store::Open(buffer::Store::Kind::kMemory, "", config, &counters);
    if (!opened.ok()) Log().Fatalf("Error building memory buffer: {}", opened.status().message());
    memory = std::move(opened).value();
    Log().Infof("Memory buffer established, holding up to {} datapoints", config.MemoryBuffer);
    // What the memory tier acknowledges exists nowhere else: the disk keeps room for its
    // move at a stop, and the memory tier takes no more than that room holds.
    reserve = std::make_unique<buffer::StopReserve>(persistent_dir, buffer::kRoomToReopen + (uint64_t{1} << 20));
    if (Status room = reserve->Cover(0); !room.ok())
      Log().Warnf("Cannot keep room on disk for moving the memory buffer at a stop ({}); batches go to the persistent "
                  "buffer until there is room",
                  room.message());
    memory->KeepRoomIn(reserve.get());
  }

  // StartServer.
  int64_t port = config.GrpcPort;
  Log().Infof("Configured gRPC port: {}", port);
  if (port == 0) {
    Log().Warnf("gRPC port is 0, using default 50100");
    port = 50100;
  }
  Log().Infof("Starting gRPC server on port: {}", port);
  auto listen = ResolveListenHost(config.GrpcHost, HasIpv6Loopback());
  if (!listen.ok()) Log().Fatalf("Failed to listen: grpc_host: {}", listen.status().message());
  const hub::TlsFiles tls{config.GrpcTlsCa, config.GrpcTlsCert, config.GrpcTlsKey};
  std::vector<std::string> tls_warnings;
  auto credentials = hub::ServerCredentials(tls, &tls_warnings);
  if (!credentials.ok()) Log().Fatalf("Failed to listen: TLS: {}", credentials.status().message());
  for (const std::string& w : tls_warnings) Log().Warnf("{}", w);
  if (!listen->loopback_only && !tls.enabled())
    Log().Warnf("gRPC server listens beyond loopback without TLS: any host that reaches port {} can write to PLCs, "
                "push node lists and take buffered readings; set grpc_host to loopback, or grpc_tls_ca, "
                "grpc_tls_cert and grpc_tls_key for mutual TLS",
                port);
  const buffer::Stores hub_stores{persistent.get(), memory.get(), alarm_store.get(), &counters};
  const size_t decode_budget = DecodeBudget();
  buffer::Hub hub(config, hub_stores, std::chrono::seconds(5), decode_budget);
  // A planned stop that kept the memory tier leaves its instance behind: a bridge whose
  // lease that process held knows nothing of it was lost.
  const std::string kept_marker = persistent_dir + "/memory-kept-by";
  auto kept = sys::ReadSmallFile(kept_marker, 256);
  ::unlink(kept_marker.c_str());
  buffer::LeaseService leases(hub_stores, kept.ok() ? *kept : "");
  if (decode_budget != buffer::kDecodeBudgetBytes)
    Log().Warnf("VARNU_FAULT_DECODE_BUDGET is set: the hub decodes at most {} bytes of batches at once and refuses "
                "the rest as busy (a fault for testing the senders; never on a gateway)",
                decode_budget);
  if (hub.drop_batch_every() > 0)
    Log().Warnf("VARNU_FAULT_DROP_BATCH_EVERY is set: one batch of readings in {} is acknowledged and dropped (a fault "
                "for testing the soak; never on a gateway)",
                hub.drop_batch_every());
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  std::string address;
  std::vector<int> bound_ports(listen->hosts.size(), 0);
  for (size_t i = 0; i < listen->hosts.size(); ++i) {
    const std::string one = WithPort(listen->hosts[i], port);
    address += (address.empty() ? "" : ", ") + one;
    builder.AddListeningPort(one, *credentials, &bound_ports[i]);
  }
  builder.RegisterService(&hub);
  builder.RegisterService(&leases);
  // Every batch any daemon may send, and every pull answer with its envelope.
  // A peer that vanished without closing its connection (a host gone, a cable pulled) is
  // found within 40 s: its streams end, and with a lease holder's stream its leases.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.SetMaxReceiveMessageSize(payload::kMaxGrpcMessageBytes);
  builder.SetMaxSendMessageSize(payload::kMaxGrpcMessageBytes);
  // One completion queue with one or two threads waiting on it, not one per core with
  // their own: each waiting thread is woken for calls and time-outs, and a call handed
  // from one to the next costs a wake-up more. Calls still run side by side: a thread
  // that takes a call is replaced by a new waiting one.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  const bool all_bound = std::all_of(bound_ports.begin(), bound_ports.end(), [](int p) { return p != 0; });
  if (!server || !all_bound) Log().Fatalf("Failed to listen: listen tcp {}: bind failed", address);
  server->GetHealthCheckService()->SetServingStatus("", true);
  std::unique_ptr<buffer::HealthServer> health;
  if (config.HealthCheck) {
    auto health_host = ResolveListenHost(config.HealthHost, false);
    if (!health_host.ok()) Log().Fatalf("health_host: {}", health_host.status().message());
    health = std::make_unique<buffer::HealthServer>(loaded.amqp, loaded.opcua, health_host->hosts.front(), 8081,
                                                    &counters);
  }
  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (config.MetricsPort > 0) {
    auto started = metrics::Endpoint::Start(
        {config.MetricsHost.empty() ? "loopback" : config.MetricsHost, static_cast<int>(config.MetricsPort), "buffer",
         {{"daemon", "buffer"}}},
        {std::make_shared<buffer::MetricsCollector>(hub_stores)});
    if (!started.ok()) Log().Fatalf("metrics: {}", started.status().message());
    metrics_endpoint = std::move(started).value();
    Log().Infof("Metrics on http://{}/metrics", metrics_endpoint->address());
  }
  Log().Infof("GRPC server is running on {}...", address);
  if (tls.enabled()) Log().Infof("gRPC clients must present a certificate of {}", tls.ca);
  std::thread serving([&] {
    server->Wait();
    Reason none = Reason::kNone;
    reason.compare_exchange_strong(none, Reason::kServerStopped);
    wake.Notify();
  });

  wake.Wait();
  const auto stop_asked = std::chrono::steady_clock::now();
  int status = 0;
  switch (reason.load()) {
    case Reason::kServerStopped:
      Log().Errorf("gRPC server stopped, shutting down");
      status = 1;
      break;
    case Reason::kRestart:
      Log().Infof("Restarting to pick up the new configuration");
      break;
    default:
      Log().Infof("Signal received, shutting down");
      break;
  }

  // What the bridge is publishing now is settled first (a publication is confirmed
  // within 5 s), so that a restart does not hand it out again.
  leases.Drain(std::chrono::seconds(6));
  // No call may touch a store once it closes: stop serving first (streams end at once,
  // unary calls get a moment to finish).
  health.reset();
  metrics_endpoint.reset();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  serving.join();
  gc.reset();
  reporter.reset();
  // A planned stop keeps what the memory tier holds: it goes to the persistent buffer,
  // in order, before the stores close.
  // The room kept for it is given back first; a disk that still refuses (the room was
  // taken from under the buffer) is tried again for as long as the stop may take, and
  // what is lost then is said, with a failed exit.
  if (memory) {
    // Leases still open go back first (their streams ended with the server), so that the
    // move takes them along.
    if (auto back = memory->ReturnAll(); !back.ok())
      Log().Errorf("Error handing out again what the memory buffer leased: {}", back.status().message());
    reserve->Release();
    auto moved = memory->MoveAllTo(*persistent);
    if (!moved.ok()) {
      Log().Warnf("Could not move the memory buffer to the persistent buffer: {}; trying again for up to {} s",
                  moved.status().message(), kMoveBudget.count());
      while (!moved.ok() && std::chrono::steady_clock::now() + std::chrono::seconds(1) < stop_asked + kMoveBudget) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        moved = memory->MoveAllTo(*persistent);
      }
    }
    if (!moved.ok()) {
      Log().Errorf("Lost {} readings of the memory buffer: they could not be moved to the persistent buffer within {} s "
                   "of the stop: {}",
                   counters.memEntries.load(), kMoveBudget.count(), moved.status().message());
      status = 1;
    } else {
      if (*moved > 0) Log().Infof("Moved {} readings from the memory buffer to the persistent buffer", *moved);
      if (Status st = sys::WriteFileAtomically(kept_marker, leases.instance(), 0600); !st.ok())
        Log().Warnf("Cannot note that the memory buffer was kept: {}", st.message());
    }
  }
  // closeDatabases: alarm store, persistent buffer, memory buffer.
  for (std::unique_ptr<buffer::Store>* s : {&alarm_store, &persistent, &memory}) {
    if (!*s) continue;
    if (Status st = (*s)->Close(); !st.ok()) Log().Errorf("Error closing {}: {}", (*s)->name(), st.message());
  }
  log::ExitProcess(status);
}
