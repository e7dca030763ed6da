// Publishing batches of readings and alarms to the broker as JSON, and handing them back
// to the buffer when the broker does not confirm them.
#pragma once

#include <chrono>

#include <memory>
#include <vector>

#include "amqp/broker_connection.h"
#include "amqp/buffer_client.h"
#include "amqp/config.h"
#include "amqp/json_body.h"
#include "amqp/readings_json.h"
#include "common/payload/records.h"

namespace varnu::amqp {

inline constexpr char kExchange[] = "vrn-box";
inline constexpr char kReadingsKey[] = "vrn.box.receive";
inline constexpr char kAlarmsKey[] = "vrn.alarm.receive";
// A hand-back that the buffer does not take within this is given up (and logged).
inline constexpr std::chrono::seconds kHandBackDeadline{10};

// The connection settings of amqpConfig.yaml. User name and password are taken as they
// are (no URL in between, so "@", ":" or "%" in a password need no escaping).
Result<BrokerSettings> BrokerSettingsFrom(const AMQPConfig& config);

// BuildAMQPConn: opens a connection with the loaded settings; failures are fatal. Its
// loss logs "AMQP connection lost: ... — restarting" and ends the process.
std::shared_ptr<BrokerConnection> BuildAMQPConn();

// Publishes the complete, JSON-writable records under "vrn.box.receive"; what the broker
// does not confirm goes back to the buffer. `source` holds the buffer's records the
// batch was made from, in the same order.
void SendMessageToAMQP(BrokerConnection& conn, std::vector<AmqpFormat> records, std::vector<payload::Data> source,
                       BufferClient& buffer);
// The same for a body written straight from a pulled batch (ReadingsJson): on a failure
// `stored`, the batch as pulled, goes back.
void SendReadingsBodyToAMQP(BrokerConnection& conn, ReadingsBody body, std::string stored, BufferClient& buffer);
void SendAlarmMessageToAMQP(BrokerConnection& conn, std::vector<AmqpAlarmFormat> records,
                            std::vector<payload::FullAlarm> source, BufferClient& buffer);

}  // namespace varnu::amqp
