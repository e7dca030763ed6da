// The buffer's metrics, read from its counters and stores when Prometheus scrapes, so that
// no reading on the hot path pays for them (README, "Metrics"):
//   varnu_buffer_readings_stored_total{store}      readings stored (memory, persistent)
//   varnu_buffer_readings_pulled_total             readings handed out by GetDataDb
//   varnu_buffer_alarms_stored_total, varnu_buffer_alarms_pulled_total
//   varnu_buffer_senddata_refused_total{reason}    busy, undecodable, store (a full disk)
//   varnu_buffer_store_records{store="memory"}     readings in the memory tier
//   varnu_buffer_store_bytes{store}                table, value and memtable bytes
//   varnu_buffer_store_oldest_age_seconds{store}   age of the oldest batch (0: empty)
//   varnu_buffer_store_failing                     1 while the persistent buffer refuses batches
//   varnu_buffer_connector_streams                 command streams of connectors open
#pragma once

#include <prometheus/collectable.h>

#include <vector>

#include "buffer/hub.h"

namespace varnu::buffer {

class MetricsCollector final : public prometheus::Collectable {
 public:
  explicit MetricsCollector(Stores stores) : stores_(stores) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const Stores stores_;
};

}  // namespace varnu::buffer
