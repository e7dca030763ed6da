// The collector's metrics (README, "Metrics"), counted where things happen and turned into
// families when Prometheus scrapes:
//   varnu_alarms_received_total              alarms the GraphQL server pushed
//   varnu_alarms_sent_total                  deliveries a buffer took (one per alarm and buffer)
//   varnu_alarms_dropped_total               deliveries given up: a full queue, a refusal
//   varnu_alarms_graphql_connected           1 while the subscription's WebSocket is open
#pragma once

#include <prometheus/collectable.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace varnu::alarms {

struct CollectorMetrics {
  std::atomic<int64_t> received{0}, sent{0}, dropped{0}, connected{0};
};

CollectorMetrics& Metrics();

class MetricsCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace varnu::alarms
