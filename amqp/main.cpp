// varnu-amqp: the broker bridge. Start-up order: signals, settings (created, migrated and
// completed), the two file watchers, logging, the buffer address check, the metrics (when
// switched on), the route
// connection with every command route, the publishing connection with the pull schedule
// (with several brokers listed, both connections to one of them, moved together on a
// loss); then it waits. Every end is status 1 through ExitProcess, which first lets the batches
// in flight be published or handed back to the buffer.
#include <csignal>
#include <thread>

#include "amqp/buffer_client.h"
#include "amqp/config.h"
#include "amqp/exit.h"
#include "amqp/metrics.h"
#include "amqp/node_failover.h"
#include "amqp/publishing.h"
#include "amqp/pulling.h"
#include "amqp/routes.h"
#include "amqp/watchers.h"
#include "common/base/paths.h"
#include "common/settings/last_good.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/metrics/endpoint.h"
#include "common/sys/heap.h"
#include "common/sys/lock_order.h"
#include "common/sys/signals.h"

int main() {
  using namespace varnu;
  using namespace varnu::amqp;
  // Pulled batches come and go by the megabyte; keeping freed heap saves refaulting it.
  sys::KeepFreedHeap();
  sys::SkipLockOrderGraph();
  // A broker connection the write watch ends (a broker that stopped reading) must fail
  // its write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // First, before any thread exists, so that every thread inherits the blocked signals.
  sys::HandleTerminationSignals([](int sig) {
    log::Log().Infof("Signal {} received, shutting down", sig);
    std::thread([] { ExitProcess(); }).detach();
  });

  // A settings file a power cut emptied is put back from here instead of being read as new.
  settings::KeepLastGoodCopiesIn(paths::DataPath("settings/amqp"));
  const AMQPConfig& config = CreateConfig();
  auto config_watcher = WatchConfig([] { ExitProcess(); });
  auto services_watcher = WatchOpcuaConfigs([] { ExitProcess(); });

  log::LoggerParts logging = log::SetupLogger(log::AmqpLoggerSettings(config.DebugMode, config.GatewayUID));

  // Only checks the address; pulls and commands make clients of their own.
  ConnectToBuffer();

  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (config.MetricsPort > 0) {
    auto started = metrics::Endpoint::Start({config.MetricsHost.empty() ? "loopback" : config.MetricsHost,
                                             static_cast<int>(config.MetricsPort), "amqp", {{"daemon", "amqp"}}},
                                            {std::make_shared<MetricsCollector>()});
    if (!started.ok()) log::Log().Fatalf("metrics: {}", started.status().message());
    metrics_endpoint = std::move(started).value();
    log::Log().Infof("Metrics on http://{}/metrics", metrics_endpoint->address());
  }

  auto brokers = BrokerSettingsFrom(config);
  if (!brokers.ok()) log::Log().Fatalf("Error connecting to RabbitMQ Err:{} ", brokers.status().message());
  std::unique_ptr<NodeFailover> failover;
  std::unique_ptr<cron::Scheduler> schedule;
  if (brokers->size() == 1) {
    RegisterOpcuaServices(BuildAMQPConn(/*publishing=*/false));
    schedule = PullData();
  } else {
    failover = std::make_unique<NodeFailover>(std::move(brokers).value());
    failover->Start();
    schedule = PullData([f = failover.get()] { return f->Publishing(); });
  }

  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
