// Subscription monitoring: one monitoring session per session of nodes. It opens its own
// connection, sorts the nodes into numeric and other ones by their current value, creates
// one subscription that monitors all of them (numeric ones with an absolute deadband) and
// turns every reported change into a reading. Readings leave in "data" messages of at most
// 1000, at least once per publishing interval while changes come.
//
// The OPC UA client never waits for the connector: its changes go into a queue of 4096,
// and what does not fit is dropped, counted and reported. A dispatcher hands each node's
// changes always to the same worker, so a node's readings keep the order of its changes;
// the workers convert, and the collector batches and sends. A node the server rejects is
// logged and left out; the others are monitored. After a connection loss the client
// brings the subscription back by itself.
#pragma once

#include <atomic>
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

  // Stops every task and deletes the subscription on the server; what is queued is lost.
  void Cancel();

 private:
  struct State;
  explicit MonitoringSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace varnu::opcua
