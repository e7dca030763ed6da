/*
 * Runs the alarm subscription and forwards what it pushes to the buffers. CreateSubscription wires
 * callbacks into RunSubscription and blocks there; each next payload is parsed into a FullAlarm,
 * stamped with this gateway's identity, encoded and handed to SendToServices. The connection
 * callbacks also keep the connected gauge up to date.
 */
#include "alarms/subscription.h"

#include <nlohmann/json.hpp>

#include "alarms/buffer_clients.h"
#include "alarms/config.h"
#include "alarms/graphql_ws.h"
#include "alarms/metrics.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"

namespace varnu::alarms {
namespace {

using json = nlohmann::json;
using log::Log;
using payload::FullAlarm;

std::string Text(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An element that is not a string becomes an empty one, so the others keep their positions: ["a",
// 5, "b"] gives "a", "", "b". Anything but an array gives an empty list.
std::vector<std::string> Texts(const json& o, const char* key) {
  std::vector<std::string> out;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const json& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

// One alarm from the socket to the buffers' queues.
void Deliver(const std::string& payload) {
  auto alarm = AlarmFromPayload(payload);
  if (!alarm) {
    Log().Warnf("No data received in subscription callback");
    return;
  }
  // Replaces the hostName the server sent, which AlarmFromPayload had filled in.
  alarm->HostName = GlobalConfig().MACHINERY;
  alarm->GatewayUID = GlobalAMQPConfig().GatewayUID;
  // The message body is a list of records, so a single alarm travels as a list of one.
  const std::vector<FullAlarm> records{*alarm};
  routesgRPC::SendMessage message;
  message.set_serviceid("alarm-delivery");
  message.set_type("alarm");
  message.set_msg(payload::Encode(records));
  Log().Infof("Alarm received: [{{{} {} {} {} {}}}]", alarm->AlarmClassID, alarm->AlarmClassName, alarm->RaiseTime,
              alarm->HostName, alarm->GatewayUID);
  // Counted once per alarm, before the buffers are tried; payloads without data never get here.
  ++Metrics().received;
  SendToServices(message);
}

}  // namespace

// Nothing and a blank alarm are different results: {"data":null} gives nothing and Deliver drops
// it with a warning, while {"data":{}} gives a blank alarm that is still sent.
std::optional<FullAlarm> AlarmFromPayload(const std::string& payload_json) {
  const json payload = json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  const auto data = payload.find("data");
  if (data == payload.end() || data->is_null()) return std::nullopt;
  FullAlarm alarm;
  if (!data->is_object()) return alarm;
  const auto it = data->find("activeAlarms");
  if (it == data->end() || !it->is_object()) return alarm;
  const json& a = *it;
  // A quoted number such as "12", or a fraction such as 12.5, leaves the default in place.
  if (const auto id = a.find("alarmClassID"); id != a.end() && id->is_number_integer()) alarm.AlarmClassID = id->get<int64_t>();
  alarm.AlarmClassName = Text(a, "alarmClassName");
  alarm.RaiseTime = Text(a, "raiseTime");
  alarm.EventText = Texts(a, "eventText");
  alarm.StateText = Texts(a, "stateText");
  alarm.HostName = Text(a, "hostName");
  return alarm;
}

Status CreateSubscription(const std::string& token) {
  Log().Infof("Connecting to GraphQL server: {}", RedactUrl(GlobalConfig().GRAPHQL_URL));
  SubscriptionOptions options;
  options.url = GlobalConfig().GRAPHQL_URL;
  options.token = token;
  options.query = kSubscriptionDocument;
  SubscriptionEvents events;
  events.on_connected = [] {
    Metrics().connected = 1;
    Log().Infof("WebSocket connected");
  };
  events.on_disconnected = [] {
    Metrics().connected = 0;
    Log().Warnf("WebSocket disconnected");
  };
  events.on_log = [](WsLogLevel level, std::string text) {
    if (level == WsLogLevel::kError) Log().Errorf("WebSocket Error: {}", text);
    else if (level == WsLogLevel::kWarning) Log().Warnf("{}", text);
    else Log().Infof("{}", text);
  };
  // Only logs; the run ends by itself after this, and its status is logged again below if it is an
  // error.
  events.on_error = [](std::string payload) { Log().Errorf("Subscription callback error: {}", Excerpt(payload)); };
  // Decoded on the socket's thread and queued per buffer: the buffers' own threads carry
  // it from there, so a slow buffer never holds up the socket or the other buffers.
  events.on_next = [](std::string payload) { Deliver(payload); };
  Log().Infof("Starting Subscription");
  // Blocks through all reconnects, so the caller needs a thread to spare; main treats the return
  // as the signal to exit.
  const Status ended = RunSubscription(options, events);
  if (!ended.ok()) Log().Errorf("WebSocket Error: {}", ended.message());
  return ended;
}

}  // namespace varnu::alarms
