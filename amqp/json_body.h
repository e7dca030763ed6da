// The JSON bodies published to the broker: readings as [{"value","id","timestamp"}, ...]
// and alarms with their keys in a fixed order. Written by hand, on the hot path of every
// reading, in the byte form the broker's consumers have always received (Go's encoder:
// shortest round-trip numbers, "<", ">" and "&" escaped).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/payload/value.h"

namespace varnu::amqp {

struct AmqpFormat {
  payload::Value Value;
  std::string Id;
  int64_t Timestamp = 0;
};

struct AmqpAlarmFormat {
  std::string GatewayUID;
  std::string Machinery;
  int64_t AlarmClassID = 0;
  std::string AlarmClassName;
  int64_t RaiseTime = 0;
  // Nothing: missing or null in the buffer's record, written as null.
  std::optional<std::vector<std::string>> EventText;
  std::optional<std::vector<std::string>> StateText;
};

// False for a value that JSON cannot carry: NaN or an infinity, also inside lists and maps.
bool JsonWritable(const payload::Value& v);

// The records must be JsonWritable.
std::string EncodeReadings(std::span<const AmqpFormat> records);
// One JsonWritable value, and one text, as EncodeReadings writes them.
void AppendJson(std::string& out, const payload::Value& v);
void AppendJsonString(std::string& out, std::string_view s);
std::string EncodeAlarms(std::span<const AmqpAlarmFormat> alarms);

// One record the way the logs show it: {value id timestamp}.
std::string Describe(const AmqpFormat& r);
std::string Describe(const AmqpAlarmFormat& a);

}  // namespace varnu::amqp
