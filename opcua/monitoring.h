// Subscription monitoring: one monitoring session per session of nodes. It opens its own
// connection, sorts the nodes into numeric and other ones by their current value, creates
// one subscription that monitors all of them (numeric ones with an absolute deadband) and
// turns every reported change into a reading. Readings leave in "data" messages of at most
// 1000, at least once per publishing interval while changes come.
//
// The OPC UA client never waits for the connector: its changes go into a queue of 4096,
// and what does not fit is dropped, counted and reported. The workers take changes from
// it in runs (a light load wakes one of them per Publish answer, a heavy one all), convert
// them side by side, straight into the text they travel in, and hand them on in the order
// taken, so a node's readings keep the order of its changes; the collector batches and
// sends. A node the server rejects is
// logged and left out; the others are monitored. After a connection loss the client
// brings the subscription back by itself.
//
// The server holds what it sampled until the end of its publishing cycle; a stop that
// deleted the subscription at once would delete the changes of the last cycle with it, so
// a stop first waits for the cycle after the server's next sample.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/payload/records.h"
#include "common/sys/signals.h"
#include "opcua/config.h"
#include "opcua/interval_reading.h"
#include "opcua/sessions.h"
#include "ua/subscription.h"

namespace varnu::opcua {

// Queue size of every monitored item: the samples of one publishing interval, at least 1
// (also for a sampling interval of 0, or a negative one, which the server reads as "at the
// publishing interval").
uint32_t MonitorQueueSize(int64_t monitor_interval_ms, double sampling_interval_ms);
// Worker tasks per session: `configured`, taken into 1 to 64 (with a warning outside).
int MonitorWorkerCount(int64_t configured);

// Whether a node's current value makes it numeric: a scalar of one of the ten integer and
// floating-point types.
bool IsNumericValue(const ua::DataValue& value);

// The reading of one change of `node_id` (its identifier's own text form), stamped `now`;
// nothing for a change without a value or with a value that cannot be forwarded. The
// datapoint id and path come from `mapping`, the node's entry (FindNodeMapping, looked up
// once per node), empty when it has none.
std::optional<payload::Data> DataFromChange(const std::string& node_id, const ua::DataValue& change,
                                            const NodeMapping* mapping, int64_t now);

class MonitoringSession {
 public:
  // Starts the session on a task of its own; `ready` is raised once its OPC UA connection
  // is up. A connection that cannot be made, or a subscription the server refuses, ends
  // the process.
  static std::unique_ptr<MonitoringSession> Start(Session session, std::shared_ptr<const OpcuaConfig> config,
                                                  SendToServices send, sys::Notification& ready);
  // Cancels.
  ~MonitoringSession();
  MonitoringSession(const MonitoringSession&) = delete;
  MonitoringSession& operator=(const MonitoringSession&) = delete;

  // Stops every task. The changes made before `asked` (when the stop was asked for) that
  // the server still holds are taken first, waiting for its publishing cycle after its next
  // sample (at most 15 s); then the subscription is deleted on the server and what was
  // taken is passed on, waiting up to 10 s for a buffer that cannot take it.
  void Cancel(std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

 private:
  struct State;
  explicit MonitoringSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace varnu::opcua
