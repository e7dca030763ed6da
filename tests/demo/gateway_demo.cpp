// The gateway at work on one machine: a local RabbitMQ, a simulated PLC with a few hundred
// changing variables, the portal, a GraphQL server raising an alarm now and then, and the
// four daemons connected to them (tests/peers/gateway.h). It shows what reaches the broker
// every second, a sample body, a write ordered on the broker with its ack and its effect
// on the PLC, and the alarms. Ctrl-C stops everything it started, by PID.
//   varnu-demo [--root DIR] [--seconds N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/peers/amqp_queue.h"
#include "tests/peers/gateway.h"
#include "tests/peers/own_process_group.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};
std::atomic<bool> status_requested{false};

void RequestStop(int) { stop_requested = true; }

std::string Shorten(const std::string& text, size_t max) {
  return text.size() <= max ? text : text.substr(0, max) + " ...";
}

// The demo itself, in a process group of its own so that the terminal's Ctrl-C reaches
// only the parent, which turns it into an orderly stop.
int RunDemo(const std::string& root, int seconds) {
  signal(SIGTERM, RequestStop);
  signal(SIGINT, RequestStop);
  // Every process started from here carries the root: what is left behind can be found.
  ::setenv("VARNU_ROOT", root.c_str(), 1);
  std::printf("demo: starting RabbitMQ, the simulated PLC, the GraphQL server, the portal and the four daemons\n"
              "demo: VARNU_ROOT=%s\n", root.c_str());
  std::fflush(stdout);
  varnu::testing::GatewaySettings settings;
  settings.gateway_id = "6d1f3a2c-8b7e-4f90-a5d2-0c9e4b7a1f36";
  settings.buffer_binary = VARNU_BUFFER_BINARY;
  settings.amqp_binary = VARNU_AMQP_BINARY;
  settings.alarms_binary = VARNU_ALARMS_BINARY;
  settings.opcua_binary = VARNU_OPCUA_BINARY;
  settings.bulk_nodes = 200;
  settings.browse_root = "ns=1;s=Fast";
  settings.metrics = true;
  varnu::testing::Gateway gateway(root, settings);
  if (!gateway.ready()) {
    std::printf("demo: the gateway did not come up; see %s\n", root.c_str());
    return 1;
  }
  // 300 variables of the PLC change, 1000 changes a second in all.
  gateway.plc().Command("rate 1000 300");
  varnu::testing::AmqpQueue queue(gateway.broker().port(), {"vrn.box.receive", "vrn.alarm.receive"});
  std::printf(
      "demo: broker   amqp://guest:guest@127.0.0.1:%d/ exchange vrn-box (readings: vrn.box.receive, alarms: "
      "vrn.alarm.receive)\n"
      "demo: PLC      %s\n"
      "demo: settings %s\n"
      "demo: logs     %s (each daemon's log file) and %s/<daemon>.out (its output)\n"
      "demo: connector 1 reads Counter, Temperature, Setpoint and 200 more variables every second;\n"
      "demo: connector 2 browses Plant/Fast, provisions its 1000 datapoints with the portal and monitors them.\n"
      "demo: Ctrl-\\ shows varnu-gateway status (from the daemons' metrics); Ctrl-C stops everything.\n",
      gateway.broker().port(), gateway.plc().url().c_str(), gateway.config_dir().c_str(), gateway.log_dir().c_str(),
      root.c_str());
  std::fflush(stdout);

  signal(SIGQUIT, [](int) { status_requested = true; });
  const auto started = Clock::now();
  // Once every daemon is up, connector 2 too after its provisioning restart.
  auto next_status = started + std::chrono::seconds(25);
  auto next_line = started + std::chrono::seconds(1);
  auto next_write = started + std::chrono::seconds(15);
  auto next_alarm = started + std::chrono::seconds(20);
  long long total = 0, in_second = 0, alarms = 0, alarm_class = 100;
  bool sample_shown = false;
  double setpoint = 0;
  std::string awaiting_ack, awaiting_value;
  while (!stop_requested && (seconds <= 0 || Clock::now() - started < std::chrono::seconds(seconds))) {
    while (auto m = queue.Get()) {
      const json body = json::parse(m->body, nullptr, false);
      if (!body.is_array()) continue;
      if (m->routing_key == "vrn.alarm.receive") {
        alarms += static_cast<long long>(body.size());
        std::printf("alarm arrived on vrn.alarm.receive: %s\n", Shorten(m->body, 300).c_str());
        continue;
      }
      total += static_cast<long long>(body.size());
      in_second += static_cast<long long>(body.size());
      if (!sample_shown) {
        sample_shown = true;
        std::printf("sample body on vrn.box.receive (%zu readings): %s\n", body.size(), Shorten(m->body, 400).c_str());
      }
      for (const json& r : body) {
        if (r.value("id", "") != varnu::testing::kSetpointId) continue;
        if (!awaiting_ack.empty() && r["value"] == awaiting_ack) {
          std::printf("ack arrived on vrn.box.receive: %s\n", r.dump().c_str());
          awaiting_ack.clear();
        } else if (!awaiting_value.empty() && r["value"].is_number() && r["value"].dump() == awaiting_value) {
          std::printf("the PLC now reads Setpoint = %s (the connector's next reading)\n", awaiting_value.c_str());
          awaiting_value.clear();
        }
      }
    }
    const auto now = Clock::now();
    if (now >= next_write) {
      setpoint += 12.5;
      char value[32];
      std::snprintf(value, sizeof value, "%g", setpoint);
      const std::string key = gateway.WriteKey(1, "ns=1;s=Setpoint");
      queue.Publish(key, std::string("{\"value\":") + value + ",\"dataType\":\"Double\"}");
      std::printf("write ordered on the broker: %s <- {\"value\":%s,\"dataType\":\"Double\"}\n", key.c_str(), value);
      awaiting_ack = value;
      awaiting_value = value;
      next_write = now + std::chrono::seconds(60);
    }
    if (now >= next_alarm) {
      ++alarm_class;
      if (gateway.RaiseAlarm(static_cast<int>(alarm_class), "Overheat", "Press 7 too hot"))
        std::printf("alarm %lld raised on the GraphQL server\n", alarm_class);
      next_alarm = now + std::chrono::seconds(30);
    }
    if (now >= next_status || status_requested.exchange(false)) {
      std::printf("--- varnu-gateway status\n");
      std::fflush(stdout);
      (void)std::system(VARNU_GATEWAY_BINARY " status");
      std::printf("---\n");
      next_status = Clock::time_point::max();
    }
    if (now >= next_line) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
      std::printf("[%4llds] %6lld readings/s at the broker, %lld in all, %lld alarms\n", static_cast<long long>(secs),
                  in_second, total, alarms);
      in_second = 0;
      next_line += std::chrono::seconds(1);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("demo: stopping everything it started; the settings, stores and logs stay in %s\n", root.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  int seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  if (root.empty()) {
    char tmpl[] = "/tmp/varnu-demo-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    root = tmpl;
  }
  return varnu::testing::RunInOwnProcessGroup([&] { return RunDemo(root, seconds); }, /*pass_quit=*/true);
}
