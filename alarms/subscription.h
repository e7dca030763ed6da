// The activeAlarms subscription: every alarm the server pushes becomes one FullAlarm
// (HostName from MACHINERY, GatewayUID from amqpConfig.yaml) sent to every buffer.
#pragma once

#include <optional>
#include <string>

#include "common/base/status.h"
#include "common/payload/records.h"

namespace varnu::alarms {

inline constexpr char kSubscriptionDocument[] =
    "subscription{activeAlarms{alarmClassID,alarmClassName,raiseTime,eventText,stateText,hostName}}";

// The alarm in a next message's payload ({"data":{"activeAlarms":{...}}}); fields of the
// wrong type stay empty, as does everything when activeAlarms is not an object. Nothing
// when the payload carries no data.
std::optional<payload::FullAlarm> AlarmFromPayload(const std::string& payload_json);

// Logs in's token in hand: subscribes and runs until the subscription ends for good.
// Returns why it ended.
Status CreateSubscription(const std::string& token);

}  // namespace varnu::alarms
