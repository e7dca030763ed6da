// Publishing batches of readings and alarms to the broker as JSON, and handing them back
// to the buffer when the broker does not confirm them.
#pragma once

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "amqp/broker_connection.h"
#include "amqp/buffer_client.h"
#include "amqp/config.h"
#include "amqp/json_body.h"
#include "amqp/lease_holder.h"
#include "amqp/readings_json.h"
#include "common/payload/records.h"

namespace varnu::amqp {

inline constexpr char kExchange[] = "vrn-box";
inline constexpr char kReadingsKey[] = "vrn.box.receive";
inline constexpr char kAlarmsKey[] = "vrn.alarm.receive";
// A hand-back that the buffer does not take within this is given up (and logged).
inline constexpr std::chrono::seconds kHandBackDeadline{10};

// The connection settings of amqpConfig.yaml, one per broker that amqp_host lists
// ("host[:port],...", the port defaulting to amqp_port; one name is one broker). User name
// and password are taken as they are (no URL in between, so "@", ":" or "%" in a password
// need no escaping).
Result<std::vector<BrokerSettings>> BrokerSettingsFrom(const AMQPConfig& config);
// "host:port", as logs and metrics name a broker.
std::string BrokerName(const BrokerSettings& settings);

// What the publishing connection does with the broker's flow control: it logs a block
// once with the broker's reason and its end, and keeps the metrics. `broker` names it.
FlowCallback WatchFlow(std::string broker);

// BuildAMQPConn, with one broker: opens a connection with the loaded settings; failures
// are fatal. Its loss logs "AMQP connection lost: ... — restarting" and ends the process.
// With `publishing`, the broker's flow control is watched (WatchFlow); the routes'
// connection only consumes.
std::shared_ptr<BrokerConnection> BuildAMQPConn(bool publishing = true);

// A leased pull of readings, settled once: published (the buffer removes the records) or
// not (the buffer hands them out again first). One dropped unsettled counts as not
// published. Should the buffer no longer hold the lease when it is not published (it
// started again meanwhile, and its memory tier is gone), the records that came from the
// memory tier are handed back to it as a new batch.
class LeasedPull {
 public:
  LeasedPull(std::shared_ptr<BufferClient> buffer, std::shared_ptr<LeaseHolder> holder, LeaseSessionInfo session,
             uint64_t lease, int64_t count, int64_t memory_count, std::string stored);
  ~LeasedPull();
  LeasedPull(LeasedPull&&) = default;
  void Done(bool published);
  // The pulled batch as the buffer handed it out.
  const std::string& stored() const { return stored_; }
  int64_t count() const { return count_; }

 private:
  std::shared_ptr<BufferClient> buffer_;
  std::shared_ptr<LeaseHolder> holder_;
  LeaseSessionInfo session_;
  uint64_t lease_ = 0;
  int64_t count_ = 0, memory_count_ = 0;
  std::string stored_;
  bool done_ = false;
};

// Publishes the complete, JSON-writable records under "vrn.box.receive" and settles
// `pull` with the broker's confirm. `source` holds the buffer's records the batch was
// made from, in the same order.
void SendMessageToAMQP(BrokerConnection& conn, std::vector<AmqpFormat> records, std::vector<payload::Data> source,
                       LeasedPull& pull);
// The same for a body written straight from the pulled batch (ReadingsJson).
void SendReadingsBodyToAMQP(BrokerConnection& conn, ReadingsBody body, LeasedPull& pull);
void SendAlarmMessageToAMQP(BrokerConnection& conn, std::vector<AmqpAlarmFormat> records,
                            std::vector<payload::FullAlarm> source, BufferClient& buffer);

}  // namespace varnu::amqp
