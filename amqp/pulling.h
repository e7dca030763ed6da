// Pulling readings and alarms from the buffer on the PULLRATE schedule and publishing
// each pull as one message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "amqp/broker_connection.h"
#include "amqp/buffer_client.h"
#include "amqp/lease_holder.h"
#include "common/base/status.h"
#include "common/cron/scheduler.h"

namespace varnu::amqp {

// "2024-03-01T08:15:30.250Z" (exactly three fractional digits, Z) as Unix milliseconds.
Result<int64_t> ParseRaiseTime(const std::string& text);
// What an alarm whose raise time does not parse is published with: the milliseconds of
// 0001-01-01T00:00:00Z, so that it cannot be mistaken for a real time (or for "missing").
inline constexpr int64_t kUnparsedRaiseTime = -62135596800000;

// QUEUEWIDTH as a number; an error line and 0 when it is not one.
int64_t PullAmount(const std::string& queuewidth);

// One pull of readings / of alarms; the publication runs on a thread of its own. Gives
// the number of records taken from the buffer.
// Readings are leased under `holder`'s session and settled with the broker's confirm.
size_t PullReadings(std::shared_ptr<BrokerConnection> conn, int64_t amount, std::shared_ptr<BufferClient> buffer,
                    std::shared_ptr<LeaseHolder> holder);
void PullAlarms(std::shared_ptr<BrokerConnection> conn, std::shared_ptr<BufferClient> buffer);

// The publishing connection in use; null while there is none (moving between brokers).
using PublishingConnection = std::function<std::shared_ptr<BrokerConnection>()>;

// PullData: pulls alarms once and starts the schedule, publishing on `publishing`; without
// it, opens the publishing connection to the one broker (BuildAMQPConn). The returned
// scheduler must live as long as the process.
std::unique_ptr<cron::Scheduler> PullData(PublishingConnection publishing = {});

}  // namespace varnu::amqp
