// A whole gateway of real processes in one VARNU_ROOT, with the peers it meets on a site:
// a RabbitMQ broker, a simulated PLC (the node-opcua test server), the GraphQL alarm
// server, the management portal; and the four daemons with settings that connect them,
// each kept running as its unit keeps it (Supervised):
//   varnu-buffer, varnu-amqp (pulling every second), varnu-alarms,
//   varnu-opcua@1 reading Plant/Counter, Temperature, Setpoint (and Bulk nodes) every second,
//   varnu-opcua@2 browsing from a root, provisioning its datapoints with the portal and
//   monitoring what it found.
// Optionally the connectors reach the PLC, and the bridge the broker, through a link each
// (tests/peers/link.h) that can be stalled and cut, and the stores stand on a small disk that
// can be filled (tests/peers/small_disk.h).
// Everything started here is stopped, by PID, when the object goes, in the reverse order.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/tcp.h"
#include "tests/peers/free_port.h"
#include "tests/peers/graphql_server.h"
#include "tests/peers/http_recorder.h"
#include "tests/peers/link.h"
#include "tests/peers/opcua_server.h"
#include "tests/peers/portal.h"
#include "tests/peers/rabbitmq.h"
#include "tests/peers/small_disk.h"
#include "tests/peers/supervised.h"
#include "tests/peers/tls_certs.h"

namespace varnu::testing {

struct GatewaySettings {
  std::string gateway_id = "3f2b8c1e-9d4a-4e6b-a1c7-5e8f0d2b6a94";  // production ids are UUIDs
  // The buffer's memory tier; off puts the persistent store in every reading's path.
  bool memory_buffer = true;
  std::string pullrate = "* * * * * *";
  int queuewidth = 5000;
  bool alarms = true;
  // Connector 1: reads Counter, Temperature and Setpoint, plus Bulk B0..B<n-1>, on `readcycle`.
  bool interval_connector = true;
  std::string readcycle = "* * * * * *";
  int bulk_nodes = 0;
  // Connector 2: browses from this root, provisions, monitors; without a root it monitors
  // Fast.0 .. Fast.<monitored_fast - 1> under the ids dp-fast-<i>; none when both are empty.
  std::string browse_root = "ns=1;s=Fast";
  int monitored_fast = 0;
  double sampling_ms = 0;
  // Connector 2's publishing interval, which is also how often it sends what it collected.
  int monitor_interval_ms = 100;
  // Nodes per OPC UA session of connector 2 (each session has one subscription).
  int nodes_per_session = 2000;
  // Mutual TLS between the hub and its clients (certificates of a CA made for the run),
  // the hub listening on every address.
  bool hub_tls = false;
  // The connectors reach the PLC, and the bridge the broker, through a Link each.
  bool links = false;
  // The stores on a tmpfs of this size ("256m") made for the run; needs root.
  std::string store_disk;
  // Every daemon serves metrics on a free loopback port and announces it under
  // var/lib/varnu-gateway/metrics.
  bool metrics = false;
  // Lines added to bufferConfig.yaml ("persistent_sync: always\n").
  std::string buffer_settings;
  // How long after its end a daemon is started again (the units say 2 s).
  std::chrono::milliseconds restart_delay{300};
  // Binaries of the daemons.
  std::string buffer_binary, amqp_binary, alarms_binary, opcua_binary;
};

// The datapoint ids the interval connector's readings carry.
inline constexpr char kCounterId[] = "dp-counter";
inline constexpr char kTemperatureId[] = "dp-temperature";
inline constexpr char kSetpointId[] = "dp-setpoint";

class Gateway {
 public:
  Gateway(std::string root, GatewaySettings settings)
      : root_(std::move(root)), settings_(std::move(settings)), plc_(std::make_unique<OpcuaServer>()),
        graphql_(GraphqlServer::Options{}), portal_(ProvisioningPortal()) {
    std::filesystem::create_directories(config_dir());
    if (!broker_.ready() || !plc_->ready() || !graphql_.ready()) return;
    if (settings_.links) {
      plc_link_ = std::make_unique<Link>(plc_->port());
      broker_link_ = std::make_unique<Link>(broker_.port());
    }
    if (!settings_.store_disk.empty()) {
      store_disk_ = std::make_unique<SmallDisk>(root_ + "/var/lib/varnu-gateway", settings_.store_disk);
      if (!store_disk_->mounted()) return;
    }
    WriteSettings();
    buffer_ = Daemon(settings_.buffer_binary, "buffer");
    if (!WaitForPort(buffer_port_)) return;
    bridge_ = Daemon(settings_.amqp_binary, "amqp");
    if (settings_.alarms) alarms_ = Daemon(settings_.alarms_binary, "alarms");
    if (settings_.interval_connector) interval_ = Daemon(settings_.opcua_binary, "opcua_1", {"INSTANCE_NAME=1"});
    if (!settings_.browse_root.empty() || settings_.monitored_fast > 0)
      monitoring_ = Daemon(settings_.opcua_binary, "opcua_2", {"INSTANCE_NAME=2"});
    ready_ = true;
  }
  ~Gateway() {
    // The daemons first, the peers they talk to after them.
    monitoring_.reset();
    interval_.reset();
    alarms_.reset();
    bridge_.reset();
    buffer_.reset();
  }

  bool ready() const { return ready_; }
  const std::string& root() const { return root_; }
  std::string config_dir() const { return root_ + "/etc/varnu-gateway"; }
  std::string log_dir() const { return root_ + "/var/log"; }
  const GatewaySettings& settings() const { return settings_; }
  RabbitMq& broker() { return broker_; }
  OpcuaServer& plc() { return *plc_; }
  // The PLC ended as a crash ends it and started again where it was, with its address
  // space as at a first start; false when it did not come up. Not while another thread
  // uses plc().
  bool RestartPlc() {
    const int port = plc_->port();
    plc_->Kill();
    plc_.reset();
    plc_ = std::make_unique<OpcuaServer>(port);
    return plc_->ready();
  }
  // The links (with `links`) and the stores' disk (with `store_disk`); null without.
  Link* plc_link() { return plc_link_.get(); }
  Link* broker_link() { return broker_link_.get(); }
  SmallDisk* store_disk() { return store_disk_.get(); }
  GraphqlServer& graphql() { return graphql_; }
  HttpRecorder& portal() { return portal_; }
  int buffer_port() const { return buffer_port_; }
  Supervised& buffer() { return *buffer_; }
  Supervised& bridge() { return *bridge_; }
  // Connector 1 (interval) or 2 (monitoring); null when it does not run.
  Supervised* connector(int service) { return service == 1 ? interval_.get() : monitoring_.get(); }
  // A daemon by the name of its output ("buffer", "amqp", "alarms", "opcua_1", "opcua_2");
  // null when it does not run.
  Supervised* daemon(const std::string& name) {
    for (auto* d : {&buffer_, &bridge_, &alarms_, &interval_, &monitoring_})
      if (*d && DaemonName(d) == name) return d->get();
    return nullptr;
  }
  // Stops both connectors for good (the rest goes on).
  void StopConnectors() {
    monitoring_.reset();
    interval_.reset();
  }
  // What a daemon printed over all its runs ("buffer", "amqp", "alarms", "opcua_1", "opcua_2").
  std::string output(const std::string& daemon) const {
    std::ifstream f(root_ + "/" + daemon + ".out");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The routing key of a write of `node` ("ns=1;s=Setpoint") on connector `service`.
  std::string WriteKey(int service, const std::string& node) const {
    std::string key = settings_.gateway_id + ".opcua_" + std::to_string(service) + ".write.";
    for (char c : node) key += (c == '=' || c == ';') ? '.' : c;
    return key;
  }
  // An alarm as the machine's GraphQL server raises it.
  bool RaiseAlarm(int class_id, const std::string& name, const std::string& text) {
    return graphql_.Command("alarm {\"alarmClassID\":" + std::to_string(class_id) + ",\"alarmClassName\":\"" + name +
                            "\",\"raiseTime\":\"2026-12-15T08:00:00.000Z\",\"eventText\":[\"" + text +
                            "\"],\"stateText\":[\"active\"],\"hostName\":\"press-7\"}");
  }

 private:
  std::unique_ptr<Supervised> Daemon(const std::string& binary, const std::string& name,
                                     std::vector<std::string> env = {}) {
    env.push_back("VARNU_ROOT=" + root_);
    return std::make_unique<Supervised>(std::vector<std::string>{binary}, root_ + "/" + name + ".out", env,
                                        settings_.restart_delay);
  }
  static bool WaitForPort(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (auto fd = sys::DialTcp("127.0.0.1", std::to_string(port), std::chrono::seconds(1)); fd.ok()) {
        ::close(*fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The grpc_tls_* lines of one daemon's file with its own certificate; none without TLS.
  static std::string TlsLines(const std::optional<TestCa>& ca, const std::string& dir, const std::string& name) {
    if (!ca) return "";
    const TlsPaths p = ca->Issue(dir + "/tls", name);
    return "grpc_tls_ca: \"" + p.ca + "\"\ngrpc_tls_cert: \"" + p.cert + "\"\ngrpc_tls_key: \"" + p.key + "\"\n";
  }
  void WriteSettings() {
    const std::string dir = config_dir();
    const std::string buffer_at = "127.0.0.1:" + std::to_string(buffer_port_);
    std::optional<TestCa> ca;
    if (settings_.hub_tls) ca.emplace("varnu gateway test CA");
    // A connector serves on metrics_port + its service id.
    const auto metrics_line = [&](int service) {
      return settings_.metrics ? "metrics_port: " + std::to_string(FreePort() - service) + "\n" : std::string();
    };
    std::ofstream(dir + "/bufferConfig.yaml") << metrics_line(0) << "grpc_port: " << buffer_port_ << "\nmemorybuffer_enabled: "
                                              << (settings_.memory_buffer ? "true" : "false") << "\ndebugmode: false\n"
                                              << (ca ? "grpc_host: all\n" : "") << TlsLines(ca, dir, "buffer")
                                              << settings_.buffer_settings;
    std::ofstream(dir + "/amqpConfig.yaml")
        << "url:\n  amqp_protocol: amqp\n  amqp_host: 127.0.0.1\n  amqp_port: \""
        << (broker_link_ ? broker_link_->port() : broker_.port())
        << "\"\n  amqp_user: guest\n  amqp_password: guest\n  amqp_vhost: /\ngatewayuid: " << settings_.gateway_id
        << "\npullrate: \"" << settings_.pullrate << "\"\nqueuewidth: \"" << settings_.queuewidth
        << "\"\ndebugmode: false\ngrpc_urls: [\"" << buffer_at << "\"]\n" << TlsLines(ca, dir, "amqp") << metrics_line(0);
    std::ofstream(dir + "/alarmConfig.yaml") << "graphql_url: " << graphql_.http_url() << "\nurls_grpc:\n  - "
                                             << buffer_at << "\ngraphql_username: operator\ngraphql_password: secret-pw"
                                             << "\ndebugmode: false\nmachinery: press-7\n" << TlsLines(ca, dir, "alarms")
                                             << metrics_line(0);
    const auto service_head = [&](int id) {
      return metrics_line(id) + "service_id: \"" + std::to_string(id) + "\"\ngrpc_urls: [\"" + buffer_at + "\"]\n" +
             TlsLines(ca, dir, "opcua_" + std::to_string(id)) +
             "debugmode: false\napi_key: \"portal-key\"\nopcuaoption:\n  url_opcua: \"" + plc_url() +
             "\"\n  protocol: \"http\"\n  baseurl: \"127.0.0.1:" + std::to_string(portal_.port()) + "\"\n";
    };
    if (settings_.interval_connector) {
      std::ofstream f(dir + "/opcuaConfig_1.yaml");
      f << service_head(1) << "  intervalenabled: true\n  readcycle: \"" << settings_.readcycle
        << "\"\n  maxstorednodes: 5000\n  nodes:\n";
      const auto node = [&](const std::string& id, const std::string& dp, const std::string& path) {
        f << "    \"" << id << "\":\n      nodeid: \"" << id << "\"\n      mongoid: \"" << dp << "\"\n      path: \""
          << path << "\"\n";
      };
      node("ns=1;s=Counter", kCounterId, "Plant/Counter");
      node("ns=1;s=Temperature", kTemperatureId, "Plant/Temperature");
      node("ns=1;s=Setpoint", kSetpointId, "Plant/Setpoint");
      for (int i = 0; i < settings_.bulk_nodes; ++i)
        node("ns=1;s=Bulk." + std::to_string(i), "dp-bulk-" + std::to_string(i), "Plant/Bulk/B" + std::to_string(i));
    }
    if (!settings_.browse_root.empty() || settings_.monitored_fast > 0) {
      std::ofstream f(dir + "/opcuaConfig_2.yaml");
      f << service_head(2) << "  intervalenabled: false\n  monitorenabled: true\n  monitorinterval: "
        << settings_.monitor_interval_ms << "\n  samplinginterval: " << settings_.sampling_ms << "\n  maxstorednodes: " << settings_.nodes_per_session
        << "\n";
      if (!settings_.browse_root.empty()) {
        f << "  browseenabled: true\n  rootnode: \"" << settings_.browse_root << "\"\n";
      } else {
        f << "  nodes:\n";
        for (int i = 0; i < settings_.monitored_fast; ++i)
          f << "    \"ns=1;s=Fast." << i << "\":\n      nodeid: \"ns=1;s=Fast." << i << "\"\n      mongoid: \"dp-fast-" << i
            << "\"\n      path: \"Plant/Fast/F" << i << "\"\n";
      }
    }
  }

  std::string DaemonName(const std::unique_ptr<Supervised>* d) const {
    return d == &buffer_ ? "buffer" : d == &bridge_ ? "amqp" : d == &alarms_ ? "alarms" : d == &interval_ ? "opcua_1" : "opcua_2";
  }
  // Where the connectors find the PLC: through the link when there is one.
  std::string plc_url() const {
    return plc_link_ ? "opc.tcp://127.0.0.1:" + std::to_string(plc_link_->port()) + "/UA/Test" : plc_->url();
  }

  std::string root_;
  GatewaySettings settings_;
  RabbitMq broker_;
  std::unique_ptr<OpcuaServer> plc_;
  std::unique_ptr<Link> plc_link_, broker_link_;
  std::unique_ptr<SmallDisk> store_disk_;
  GraphqlServer graphql_;
  HttpRecorder portal_;
  int buffer_port_ = FreePort();
  std::unique_ptr<Supervised> buffer_, bridge_, alarms_, interval_, monitoring_;
  bool ready_ = false;
};

}  // namespace varnu::testing
