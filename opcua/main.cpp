// varnu-opcua: the OPC UA connector, one process per service file. Start-up order:
// signals, the service file (a run that creates it ends there), logging, the record of its
// OPC UA sessions, the clock watchdog, the buffer link and its command streams, the version
// report, the sessions a killed run left on the server closed, then the three
// activities in turn (browsing, monitoring, interval reading) over the node list split
// into sessions; then it waits for SIGINT or SIGTERM (which ends a start-up at any step
// within moments). Every end is status 1: the service manager starts it again.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "common/base/paths.h"
#include "common/settings/last_good.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/metrics/endpoint.h"
#include "common/sys/heap.h"
#include "common/sys/lock_order.h"
#include "common/sys/signals.h"
#include "opcua/browse.h"
#include "opcua/buffer_link.h"
#include "opcua/clock_watchdog.h"
#include "opcua/commands.h"
#include "opcua/config.h"
#include "opcua/interval_reading.h"
#include "opcua/left_sessions.h"
#include "opcua/metrics.h"
#include "opcua/monitoring.h"
#include "opcua/node_list.h"
#include "opcua/sessions.h"
#include "routes.pb.h"
#include "opcua/version_report.h"
#include "opcua/write.h"

namespace {

using namespace varnu;
using log::Log;

// What a planned stop gives the buffers to take what waits for them, as the readers and
// subscriptions give their own queues.
constexpr std::chrono::milliseconds kStopFlush{10000};

const char* OnOff(bool b) { return b ? "true" : "false"; }

// What the buffer relays: writes, node lists and browse roots.
opcua::CommandHandlers Handlers(const opcua::BufferLink& link) {
  opcua::CommandHandlers h;
  h.write = [](const payload::CMD& c) { opcua::WriteDataToOPCUA(c, *opcua::GlobalOPCUAConfig()); };
  h.set_nodes = [](const std::string& nodes) { opcua::SetNodeIds(nodes); };
  h.set_root_node = [](const std::string& root) { opcua::SetRootNodeConfig(root); };
  h.send = [&link](const routesgRPC::SendMessage& m) { link.Send(m); };
  return h;
}

}  // namespace

int main() {
  sys::KeepFreedHeap();
  sys::SkipLockOrderGraph();
  // First, before any thread exists, so that every thread inherits the blocked signals.
  sys::Notification stop;
  // Until the first activity runs (a browse or a first session that takes minutes to
  // answer included), nothing is held that a stop could lose: it ends the process at once.
  std::atomic<bool> activities_started{false};
  sys::HandleTerminationSignals([&](int) {
    stop.Notify();
    if (!activities_started.load()) log::ExitProcess(1);
  });
  // A session still opening when the stop comes has nothing to hand on: its start is not
  // waited for.
  const auto started_or_stopped = [&stop](const sys::Notification& started) {
    while (!started.WaitFor(std::chrono::milliseconds(50)))
      if (stop.HasBeenNotified()) return false;
    return true;
  };

  // A settings file a power cut emptied is put back from here instead of being read as new.
  const char* instance = std::getenv("INSTANCE_NAME");
  settings::KeepLastGoodCopiesIn(paths::DataPath(std::string("settings/opcua_") + (instance ? instance : "")));
  opcua::CreateConfig();
  const std::shared_ptr<const opcua::OpcuaConfig> config = opcua::GlobalOPCUAConfig();
  log::LoggerParts logging = log::SetupLogger(
      log::OpcuaLoggerSettings(config->Description, config->Version, config->DebugMode, config->Service_ID));

  // Before the first client: every session from here on is in the record.
  opcua::OpenSessionRecord(opcua::ServiceId());

  std::thread([] {
    opcua::DetectClockChange(opcua::SystemClocks(), {}, [] { log::ExitProcess(1); });
  }).detach();

  // Every connector's settings may carry the same metrics_port (the bridge clones them):
  // each serves on that port plus its service id, and announces it for the one scrape job.
  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (config->MetricsPort > 0) {
    const int64_t service = std::atoll(config->Service_ID.c_str());
    auto started = metrics::Endpoint::Start(
        {config->MetricsHost.empty() ? "loopback" : config->MetricsHost, static_cast<int>(config->MetricsPort + service),
         "opcua_" + config->Service_ID, {{"daemon", "opcua"}, {"service", config->Service_ID}}},
        {std::make_shared<opcua::MetricsCollector>(config->Service_ID)});
    if (!started.ok()) Log().Fatalf("metrics: {}", started.status().message());
    metrics_endpoint = std::move(started).value();
    Log().Infof("[Info] Metrics on http://{}/metrics", metrics_endpoint->address());
  }

  const std::unique_ptr<opcua::BufferLink> link = opcua::BufferLink::Connect(
      config->GrpcUrls, hub::TlsFiles{config->GrpcTlsCa, config->GrpcTlsCert, config->GrpcTlsKey});
  if (config->GrpcUrls.size() > 1)
    opcua::SetBufferQueues([raw = link.get()] {
      std::vector<opcua::BufferQueue> out;
      for (const opcua::BufferLink::QueueState& q : raw->Queues()) out.push_back({q.address, q.waiting, q.dropped});
      return out;
    });
  const opcua::CommandHandlers handlers = Handlers(*link);
  link->Join(opcua::ServiceId(), [&handlers](const routesgRPC::SendMessage& m) {
    opcua::ProcessData(m, opcua::ServiceId(), *opcua::GlobalOPCUAConfig(), handlers);
  });

  opcua::SetGatewayVersion();
  const std::shared_ptr<const opcua::OpcuaConfig> loaded = opcua::GlobalOPCUAConfig();
  // A run killed without a goodbye left its sessions on the server, which may have no room
  // for ours until they are closed.
  opcua::CloseLeftSessions(*loaded);
  const opcua::OpcuaOptions& o = loaded->OpcuaOption;
  Log().Infof("[Info] Browsing OPCUA: {}", OnOff(o.BrowseEnabled));
  if (o.BrowseEnabled) opcua::StartBrowse();
  // The browse may have replaced the node list (in memory): the activities read that one.
  const std::shared_ptr<const opcua::OpcuaConfig> browsed = opcua::GlobalOPCUAConfig();
  const opcua::SendToServices send = [&link](const routesgRPC::SendMessage& m, std::stop_token keep_trying) {
    return link->Send(m, std::move(keep_trying));
  };
  // Each session opens its connection before the next starts; the signals outlive the tasks
  // that raise them.
  std::deque<sys::Notification> ready;

  activities_started = true;
  if (stop.HasBeenNotified()) log::ExitProcess(1);

  Log().Infof("[Info] Monitoring Data: {}", OnOff(o.MonitorEnabled));
  std::vector<std::unique_ptr<opcua::MonitoringSession>> monitoring;
  bool starting = true;
  if (o.MonitorEnabled && !browsed->OpcuaOption.Nodes.empty()) {
    for (opcua::Session& session : opcua::SplitNodesIntoSessions(*browsed)) {
      monitoring.push_back(opcua::MonitoringSession::Start(std::move(session), browsed, send, ready.emplace_back()));
      if (!(starting = started_or_stopped(ready.back()))) break;
    }
  }

  Log().Infof("[Info] Interval reading: {}", OnOff(o.IntervalEnabled));
  std::vector<std::jthread> readers;
  if (starting && o.IntervalEnabled && !browsed->OpcuaOption.Nodes.empty()) {
    for (opcua::Session& session : opcua::SplitNodesIntoSessions(*browsed)) {
      sys::Notification& started = ready.emplace_back();
      readers.emplace_back([&send, &started, browsed, session = std::move(session)](std::stop_token stop) {
        opcua::ReadOPCUA(std::move(stop), session, browsed, send, started);
      });
      if (!(starting = started_or_stopped(started))) break;
    }
  }
  if (browsed->OpcuaOption.Nodes.empty()) Log().Infof("[Info] Nodes Empty");

  stop.Wait();
  const auto asked = std::chrono::steady_clock::now();
  // Readers finish their read, flush and close; then each subscription takes what the
  // server still holds of the changes made before the stop, and is deleted. The last
  // session started may still be opening its connection: it is left to the exit.
  if (!starting && !readers.empty()) {
    readers.back().request_stop();
    readers.back().detach();
    readers.pop_back();
  } else if (!starting && !monitoring.empty()) {
    (void)monitoring.back().release();  // its starter thread may be inside a connect
    monitoring.pop_back();
  }
  for (std::jthread& r : readers) r.request_stop();
  for (std::jthread& r : readers) r.join();
  for (auto& m : monitoring) m->Cancel(asked);
  // With several buffers what was handed over waits in their queues: the same 10 s as the
  // readers and subscriptions take for their own.
  link->Flush(kStopFlush);
  metrics_endpoint.reset();  // its scrape target goes with it
  log::ExitProcess(1);
}
