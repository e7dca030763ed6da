/*
 * Counts what happens in the service in one process-wide set of atomics and turns them into
 * Prometheus families on each scrape. Counting code reaches the set through Metrics() and adds to
 * it without a lock, while Collect loads each value separately, so one scrape may mix slightly
 * different moments. Client states arrive through the callbacks SessionWatcher hands out, which
 * move a client between two gauges. Per-buffer figures aren't stored here: Collect asks the
 * function given to SetBufferQueues, and leaves those families out while there is none.
 */
#include "opcua/metrics.h"

#include <memory>
#include <mutex>

#include "common/metrics/family.h"

namespace varnu::opcua {

ServiceMetrics& Metrics() {
  // Built on the first call, which the language makes safe from several threads at once.
  static ServiceMetrics m;
  return m;
}

namespace {
// Set by the start-up while the endpoint may already be scraping.
std::mutex g_queues_mu;
std::function<std::vector<BufferQueue>()> g_queues;

std::vector<BufferQueue> BufferQueues() {
  std::function<std::vector<BufferQueue>()> queues;
  {
    std::lock_guard lock(g_queues_mu);
    queues = g_queues;
  }
  // Called on the copy, after the lock is released, so a slow function doesn't hold up
  // SetBufferQueues. A scrape may therefore still be running the old function after it was
  // replaced, and what that function captures must live that long. The check matters because
  // calling an empty std::function throws.
  return queues ? queues() : std::vector<BufferQueue>();
}
}  // namespace

void SetBufferQueues(std::function<std::vector<BufferQueue>()> queues) {
  std::lock_guard lock(g_queues_mu);
  g_queues = std::move(queues);
}

std::function<void(ua::ConnectionState)> ServiceMetrics::SessionWatcher() {
  // Each client its own: the gauge it counts in now.
  auto counted_in = std::make_shared<std::atomic<std::atomic<int64_t>*>>(nullptr);
  // Copies of this callback share counted_in, so they count as one client. It keeps `this`, so the
  // metrics must outlive it.
  return [this, counted_in](ua::ConnectionState state) {
    std::atomic<int64_t>* now = nullptr;
    switch (state) {
      case ua::ConnectionState::kConnected: now = &connected; break;
      case ua::ConnectionState::kDisconnected:
      case ua::ConnectionState::kReconnecting: now = &reconnecting; break;
      case ua::ConnectionState::kConnecting:
      case ua::ConnectionState::kClosed: break;
    }
    // Adding before subtracting makes a repeated state net out to zero; a scrape in between may
    // see the client twice.
    if (now) ++*now;
    std::atomic<int64_t>* before = counted_in->exchange(now);
    if (before) --*before;
    // Connected, disconnected, reconnecting counts one reconnect: the last step finds the client
    // already in the reconnecting gauge. A first connection that fails counts none.
    if (before == &connected && now == &reconnecting) ++reconnects;
  };
}

std::vector<prometheus::MetricFamily> MetricsCollector::Collect() const {
  using metrics::Family;
  using prometheus::MetricType;
  const ServiceMetrics& m = Metrics();
  const metrics::Labels service = {{"service", service_}};
  const auto with = [&](const char* key, const char* value) {
    metrics::Labels l = service;
    l[key] = value;
    return l;
  };
  const auto n = [](const std::atomic<int64_t>& a) { return static_cast<double>(a.load(std::memory_order_relaxed)); };
  std::vector<std::pair<metrics::Labels, double>> waiting, dropped;
  for (const BufferQueue& q : BufferQueues()) {
    metrics::Labels l = service;
    l["buffer"] = q.address;
    waiting.push_back({l, static_cast<double>(q.waiting)});
    dropped.push_back({l, static_cast<double>(q.dropped)});
  }
  std::vector<prometheus::MetricFamily> families = {
      Family("varnu_opcua_readings_read_total", "Interval readings made.", MetricType::Counter, {{service, n(m.readings_read)}}),
      Family("varnu_opcua_changes_received_total", "Monitored changes turned into readings.", MetricType::Counter,
             {{service, n(m.changes_received)}}),
      Family("varnu_opcua_readings_sent_total", "Readings every buffer took.", MetricType::Counter,
             {{service, n(m.readings_sent)}}),
      Family("varnu_opcua_readings_dropped_total", "Readings dropped: a full queue, or not taken by the stop.",
             MetricType::Counter, {{service, n(m.readings_dropped)}}),
      Family("varnu_opcua_last_reading_timestamp_seconds", "When the last reading was made (Unix seconds; 0: none yet).",
             MetricType::Gauge, {{service, n(m.last_reading_ms) / 1000.0}}),
      Family("varnu_opcua_sessions", "OPC UA clients by state.", MetricType::Gauge,
             {{with("state", "connected"), n(m.connected)}, {with("state", "reconnecting"), n(m.reconnecting)}}),
      Family("varnu_opcua_reconnects_total", "Times a client lost its connection and tried again.", MetricType::Counter,
             {{service, n(m.reconnects)}}),
      Family("varnu_opcua_writes_total", "Writes ordered through the broker, by outcome.", MetricType::Counter,
             {{with("outcome", "ok"), n(m.writes_ok)}, {with("outcome", "failed"), n(m.writes_failed)}}),
      Family("varnu_opcua_browse_duration_seconds", "How long the last browse took (0: none).", MetricType::Gauge,
             {{service, m.browse_seconds.load()}}),
      Family("varnu_opcua_browse_nodes", "Nodes the last browse found.", MetricType::Gauge, {{service, n(m.browse_nodes)}}),
  };
  // Both vectors are filled in the same loop, so one check covers both.
  if (!waiting.empty()) {
    families.push_back(Family("varnu_opcua_buffer_waiting_messages", "Messages queued for each buffer (several buffers).",
                              MetricType::Gauge, waiting));
    families.push_back(Family("varnu_opcua_buffer_dropped_messages_total",
                              "Messages dropped for each buffer: its queue was full, or the stop gave them up.",
                              MetricType::Counter, dropped));
  }
  return families;
}

}  // namespace varnu::opcua
