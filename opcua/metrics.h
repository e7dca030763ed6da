// The connector's metrics (README, "Metrics"), for its one service: counted where things
// happen with relaxed atomic adds, turned into families only when Prometheus scrapes.
//   varnu_opcua_readings_read_total{service}       interval readings made
//   varnu_opcua_changes_received_total{service}    monitored changes turned into readings
//   varnu_opcua_readings_sent_total{service}       readings every buffer took
//   varnu_opcua_readings_dropped_total{service}    readings dropped: a full queue, or given up at the stop
//   varnu_opcua_last_reading_timestamp_seconds{service}  when the last reading was made
//   varnu_opcua_sessions{service,state}            OPC UA clients connected / reconnecting
//   varnu_opcua_reconnects_total{service}          times a client lost its connection and tried again
//   varnu_opcua_writes_total{service,outcome}      writes ordered through the broker: ok, failed
//   varnu_opcua_browse_duration_seconds{service}, varnu_opcua_browse_nodes{service}  the last browse
//   varnu_opcua_buffer_waiting_messages{service,buffer}     with several buffers: messages queued for each
//   varnu_opcua_buffer_dropped_messages_total{service,buffer}  messages dropped for each (queue full, the stop)
#pragma once

#include <prometheus/collectable.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ua/client.h"

namespace varnu::opcua {

struct ServiceMetrics {
  std::atomic<int64_t> readings_read{0}, changes_received{0}, readings_sent{0}, readings_dropped{0};
  std::atomic<int64_t> last_reading_ms{0};
  std::atomic<int64_t> connected{0}, reconnecting{0}, reconnects{0};
  std::atomic<int64_t> writes_ok{0}, writes_failed{0};
  std::atomic<double> browse_seconds{0};
  std::atomic<int64_t> browse_nodes{0};

  // Readings made now (interval or monitored).
  void Made(std::atomic<int64_t>& counter, size_t n, int64_t now_ms) {
    counter.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    last_reading_ms.store(now_ms, std::memory_order_relaxed);
  }
  // A client's on_state: keeps the session gauges and the reconnect count.
  std::function<void(ua::ConnectionState)> SessionWatcher();
};

// The process's one service.
ServiceMetrics& Metrics();

// With several buffers, each one's delivery queue; where the collector finds them is set
// once at start (SetBufferQueues).
struct BufferQueue {
  std::string address;
  size_t waiting = 0;
  uint64_t dropped = 0;
};
void SetBufferQueues(std::function<std::vector<BufferQueue>()> queues);

class MetricsCollector final : public prometheus::Collectable {
 public:
  explicit MetricsCollector(std::string service_id) : service_(std::move(service_id)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string service_;
};

}  // namespace varnu::opcua
