// The bridge's metrics (README, "Metrics"), counted with relaxed atomic adds where things
// happen and turned into families when Prometheus scrapes:
//   varnu_amqp_records_published_total{kind}    readings and alarms the broker confirmed
//   varnu_amqp_records_handed_back_total{kind}  records given back to the buffer after a failed publication
//   varnu_amqp_records_lost_total{kind}         records the buffer refused back (logged)
//   varnu_amqp_records_dropped_total{kind}      records that cannot be published (incomplete, no JSON form)
//   varnu_amqp_publish_failures_total           publications refused, unconfirmed or unsendable
//   varnu_amqp_broker_connected                 connections to the broker open (routes, publishing)
//   varnu_amqp_broker{node}                     1 for the broker in use ("host:port"); none while moving
//   varnu_amqp_broker_moves_total               moves to another broker of the list after a loss
//   varnu_amqp_broker_blocked                   1 while the broker blocks publishing (flow control)
//   varnu_amqp_broker_blocks_total              times the broker blocked publishing
//   varnu_amqp_routes                           command routes consumed
//   varnu_amqp_commands_total{kind,outcome}     commands passed on: config, rootnode, write, restart, create
#pragma once

#include <prometheus/collectable.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace varnu::amqp {

struct BridgeMetrics {
  enum Kind { kReadings = 0, kAlarms = 1 };
  std::atomic<int64_t> published[2]{}, handed_back[2]{}, lost[2]{}, dropped[2]{};
  std::atomic<int64_t> publish_failures{0}, connected{0}, routes{0}, moves{0}, blocked{0}, blocks{0};
  // The broker in use, "host:port"; empty while there is none.
  void SetBroker(std::string node);
  std::string broker() const;
  // By command (config, rootnode, write, restart, create) and outcome (passed, failed).
  static constexpr const char* kCommands[] = {"config", "rootnode", "write", "restart", "create"};
  std::atomic<int64_t> commands[5][2]{};
  void Command(const std::string& kind, bool passed);

 private:
  mutable std::mutex broker_mu_;
  std::string broker_;
};

BridgeMetrics& Metrics();

class MetricsCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace varnu::amqp
