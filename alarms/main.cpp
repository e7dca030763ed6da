// varnu-alarms: the GraphQL alarm collector. Start-up order: signals, both settings files,
// creation of alarmConfig.yaml (the run that creates it ends there), logging, buffer
// clients, the login, the subscription on a thread of its own, the settings watcher; then
// it waits for the subscription to end or a signal. Every end is status 1.
#include <thread>

#include "alarms/buffer_clients.h"
#include "alarms/config.h"
#include "alarms/metrics.h"
#include "common/base/paths.h"
#include "common/settings/last_good.h"
#include "common/metrics/endpoint.h"
#include "alarms/login.h"
#include "alarms/subscription.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/sys/lock_order.h"
#include "common/sys/signals.h"

namespace {

using namespace varnu;

// Alarms already taken off the socket get the time of one delivery to reach the buffers.
[[noreturn]] void Exit() {
  log::ExitProcess(1, [] { alarms::WaitForDeliveries(alarms::kSendDeadline + std::chrono::seconds(1)); });
}

}  // namespace

int main() {
  sys::SkipLockOrderGraph();
  // First, before any thread exists, so that every thread inherits the blocked signals.
  sys::Notification done;
  sys::HandleTerminationSignals([&](int) { done.Notify(); });

  // A settings file a power cut emptied is put back from here instead of being read as new.
  settings::KeepLastGoodCopiesIn(paths::DataPath("settings/alarms"));
  alarms::LoadConfig();
  alarms::CreateConfig();
  const alarms::AlarmConfig& config = alarms::GlobalConfig();
  log::LoggerParts logging = log::SetupLogger(log::AlarmsLoggerSettings(config.DEBUGMODE, config.MACHINERY));

  alarms::ConnectToServices();
  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (config.MetricsPort > 0) {
    auto started = metrics::Endpoint::Start({config.MetricsHost.empty() ? "loopback" : config.MetricsHost,
                                             static_cast<int>(config.MetricsPort), "alarms", {{"daemon", "alarms"}}},
                                            {std::make_shared<alarms::MetricsCollector>()});
    if (!started.ok()) log::Log().Fatalf("metrics: {}", started.status().message());
    metrics_endpoint = std::move(started).value();
    log::Log().Infof("Metrics on http://{}/metrics", metrics_endpoint->address());
  }
  const std::string token = alarms::LogIntoGraphQL();
  std::thread([&, token] {
    alarms::CreateSubscription(token);
    done.Notify();
  }).detach();
  auto watcher = alarms::WatchConfig([] { Exit(); });

  done.Wait();
  Exit();
}
