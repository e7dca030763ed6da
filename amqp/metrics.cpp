/*
 * Holds the bridge's counters in one process-wide object and copies them into Prometheus families
 * at each scrape. Numbers are atomics that can be read without a lock, while the broker's name is
 * a string and so has a mutex of its own. Array positions carry the meaning of the counters, so
 * the code that counts and Collect must agree on them.
 */
#include "amqp/metrics.h"

#include "common/metrics/family.h"

namespace varnu::amqp {

BridgeMetrics& Metrics() {
  static BridgeMetrics m;
  return m;
}

// The position in kCommands picks the row, and the outcome the column: 0 for passed, 1 for failed.
// Command("write", false) raises commands[2][1]. A kind that is not listed counts nowhere.
void BridgeMetrics::Command(const std::string& kind, bool passed) {
  for (size_t i = 0; i < std::size(kCommands); ++i)
    if (kind == kCommands[i]) ++commands[i][passed ? 0 : 1];
}

void BridgeMetrics::SetBroker(std::string node) {
  std::lock_guard lock(broker_mu_);
  broker_ = std::move(node);
}

std::string BridgeMetrics::broker() const {
  std::lock_guard lock(broker_mu_);
  return broker_;
}

std::vector<prometheus::MetricFamily> MetricsCollector::Collect() const {
  using metrics::Family;
  using prometheus::MetricType;
  const BridgeMetrics& m = Metrics();
  // Relaxed loads make each number valid by itself, but a scrape is no snapshot across counters:
  // one may already include an event that another does not.
  const auto n = [](const std::atomic<int64_t>& a) { return static_cast<double>(a.load(std::memory_order_relaxed)); };
  // The positions follow BridgeMetrics::Kind, readings at 0 and alarms at 1.
  const auto by_kind = [&](const std::atomic<int64_t> (&a)[2]) {
    return std::vector<std::pair<metrics::Labels, double>>{{{{"kind", "readings"}}, n(a[0])}, {{{"kind", "alarms"}}, n(a[1])}};
  };
  // Copied once, so the test for an empty name and the label below see the same broker even if a
  // move happens during the scrape.
  const std::string broker = m.broker();
  std::vector<std::pair<metrics::Labels, double>> commands;
  // Every pair is exported, also at zero: 5 kinds with 2 outcomes give 10 series.
  for (size_t i = 0; i < std::size(BridgeMetrics::kCommands); ++i) {
    commands.push_back({{{"kind", BridgeMetrics::kCommands[i]}, {"outcome", "passed"}}, n(m.commands[i][0])});
    commands.push_back({{{"kind", BridgeMetrics::kCommands[i]}, {"outcome", "failed"}}, n(m.commands[i][1])});
  }
  // The broker family has no sample while the name is empty, so no series with an empty node label
  // appears.
  return {
      Family("varnu_amqp_records_published_total", "Records the broker confirmed.", MetricType::Counter, by_kind(m.published)),
      Family("varnu_amqp_records_handed_back_total", "Records given back to the buffer after a failed publication.",
             MetricType::Counter, by_kind(m.handed_back)),
      Family("varnu_amqp_records_lost_total", "Records the buffer did not take back.", MetricType::Counter, by_kind(m.lost)),
      Family("varnu_amqp_records_dropped_total", "Records that cannot be published (incomplete, no JSON form).",
             MetricType::Counter, by_kind(m.dropped)),
      Family("varnu_amqp_publish_failures_total", "Publications refused, unconfirmed or unsendable.", MetricType::Counter,
             {{{}, n(m.publish_failures)}}),
      Family("varnu_amqp_broker_connected", "Connections to the broker open.", MetricType::Gauge, {{{}, n(m.connected)}}),
      Family("varnu_amqp_broker", "The broker in use, by its host and port.", MetricType::Gauge,
             broker.empty() ? std::vector<std::pair<metrics::Labels, double>>{}
                            : std::vector<std::pair<metrics::Labels, double>>{{{{"node", broker}}, 1.0}}),
      Family("varnu_amqp_broker_moves_total", "Moves to another broker of the list after a loss.", MetricType::Counter,
             {{{}, n(m.moves)}}),
      Family("varnu_amqp_broker_blocked", "1 while the broker blocks publishing (a memory or disk alarm).",
             MetricType::Gauge, {{{}, n(m.blocked)}}),
      Family("varnu_amqp_broker_blocks_total", "Times the broker blocked publishing.", MetricType::Counter,
             {{{}, n(m.blocks)}}),
      Family("varnu_amqp_routes", "Command routes consumed.", MetricType::Gauge, {{{}, n(m.routes)}}),
      Family("varnu_amqp_commands_total", "Commands from the broker passed on, by kind and outcome.", MetricType::Counter,
             commands),
  };
}

}  // namespace varnu::amqp
