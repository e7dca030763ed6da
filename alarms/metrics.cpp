/*
 * Holds the process-wide alarm counters and turns them into Prometheus families on each scrape.
 * The delivery and connection code updates them through the shared instance.
 */
#include "alarms/metrics.h"

#include "common/metrics/family.h"

namespace varnu::alarms {

// Built on first use, which C++ makes thread-safe.
CollectorMetrics& Metrics() {
  static CollectorMetrics m;
  return m;
}

std::vector<prometheus::MetricFamily> MetricsCollector::Collect() const {
  using metrics::Family;
  using prometheus::MetricType;
  const CollectorMetrics& m = Metrics();
  // Relaxed loads suffice as each value stands alone; one scrape may show an alarm as received but
  // not yet sent.
  const auto n = [](const std::atomic<int64_t>& a) { return static_cast<double>(a.load(std::memory_order_relaxed)); };
  return {
      Family("varnu_alarms_received_total", "Alarms the GraphQL server pushed.", MetricType::Counter, {{{}, n(m.received)}}),
      Family("varnu_alarms_sent_total", "Deliveries a buffer took, one per alarm and buffer.", MetricType::Counter,
             {{{}, n(m.sent)}}),
      Family("varnu_alarms_dropped_total", "Deliveries given up: a full queue or a refusal.", MetricType::Counter,
             {{{}, n(m.dropped)}}),
      Family("varnu_alarms_graphql_connected", "1 while the subscription's WebSocket is open.", MetricType::Gauge,
             {{{}, n(m.connected)}}),
  };
}

}  // namespace varnu::alarms
