/*
 * Builds the answer to a Prometheus scrape from two sources: the shared atomic counters, loaded
 * one at a time, and the stores, asked through Store::Holds. The result is not one snapshot, since
 * readings may be stored or pulled while the list is being built. The stores are asked in a single
 * loop that fills the byte and age samples together.
 */
#include "buffer/metrics.h"

#include "common/metrics/family.h"

namespace varnu::buffer {
using metrics::Family;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::vector<MetricFamily> MetricsCollector::Collect() const {
  const Counters& c = *stores_.counters;
  const auto n = [](const std::atomic<int64_t>& a) { return static_cast<double>(a.load()); };
  std::vector<MetricFamily> out;
  out.push_back(Family("varnu_buffer_readings_stored_total", "Readings stored, by store.", MetricType::Counter,
                       {{{{"store", "memory"}}, n(c.storedMemory)}, {{{"store", "persistent"}}, n(c.storedPersistent)}}));
  out.push_back(Family("varnu_buffer_readings_pulled_total", "Readings handed out to the bridge.", MetricType::Counter,
                       {{{}, n(c.pulled)}}));
  // Store::Open puts back leases left by the previous run through ReturnAll, so this can include
  // readings that this process has not pulled.
  out.push_back(Family("varnu_buffer_readings_returned_total",
                       "Leased readings handed out again: not published, or their holder ended.", MetricType::Counter,
                       {{{}, n(c.returned)}}));
  out.push_back(Family("varnu_buffer_alarms_stored_total", "Alarms stored.", MetricType::Counter, {{{}, n(c.alarmsStored)}}));
  out.push_back(Family("varnu_buffer_alarms_pulled_total", "Alarms handed out to the bridge.", MetricType::Counter,
                       {{{}, n(c.alarmsPulled)}}));
  out.push_back(Family("varnu_buffer_senddata_refused_total", "SendData calls refused, by reason.", MetricType::Counter,
                       {{{{"reason", "busy"}}, n(c.refusedBusy)},
                        {{{"reason", "undecodable"}}, n(c.refusedDecode)},
                        {{{"reason", "store"}}, n(c.refusedStore)}}));
  std::vector<std::pair<metrics::Labels, double>> bytes, age;
  for (const auto& [name, store] : {std::pair{"memory", stores_.memory}, std::pair{"persistent", stores_.persistent},
                                    std::pair{"alarm", stores_.alarm}}) {
    // A null store gets no sample, so its label is absent rather than 0.
    if (store == nullptr) continue;
    // Holds takes db_mu_ shared, so a scrape waits while the store is being reopened or closed.
    const Store::Holding h = store->Holds();
    bytes.push_back({{{"store", name}}, h.bytes});
    // Holds reads the age from "~batch_" keys; alarms are keyed by class ID and raise time, so
    // they have none to report.
    if (store != stores_.alarm) age.push_back({{{"store", name}}, h.oldest_age_seconds});
  }
  // Leased readings still count here until settled: with 500 stored and 200 of them leased, this
  // stays 500 and drops to 300 on Settle.
  if (stores_.memory)
    out.push_back(Family("varnu_buffer_store_records", "Readings in the memory tier.", MetricType::Gauge,
                         {{{{"store", "memory"}}, n(c.memEntries)}}));
  out.push_back(Family("varnu_buffer_store_bytes", "Bytes a store holds: tables, value files and memtables.",
                       MetricType::Gauge, bytes));
  out.push_back(Family("varnu_buffer_store_oldest_age_seconds", "Age of the oldest batch in a store; 0 when empty.",
                       MetricType::Gauge, age));
  out.push_back(Family("varnu_buffer_store_failing", "1 while the persistent buffer refuses batches (a full disk).",
                       MetricType::Gauge, {{{}, c.StoreFailure() ? 1.0 : 0.0}}));
  out.push_back(Family("varnu_buffer_connector_streams", "Command streams of connectors open.", MetricType::Gauge,
                       {{{}, n(c.connectorStreams)}}));
  return out;
}

}  // namespace varnu::buffer
