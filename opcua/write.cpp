/*
 * Turns a command's text into a typed OPC UA value and writes it to one node. WriteDataToOPCUA
 * connects, parses the node id, has IdentifyValueType pick a parser by the type's name, sends a
 * single write and reads its single result. The parsers take the whole text or refuse it, and
 * build their errors through Reason, to which the caller adds the type's name. The outcome goes to
 * the log and to the shared write counters, one count for a command that gets past connecting.
 */
#include "opcua/write.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/base/quote.h"
#include "common/log/logger.h"
#include "opcua/connect.h"
#include "opcua/metrics.h"
#include "ua/messages.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;

Status Reason(const std::string& text, bool out_of_range) {
  return Status::Error("parsing " + Quote(text) + (out_of_range ? ": value out of range" : ": invalid syntax"));
}

// Base 10 only; a sign only for signed types ("+" or "-").
template <class T>
Result<T> ParseInteger(const std::string& text) {
  // std::from_chars knows no leading "+", so it is stepped over here for signed types. For
  // unsigned ones it stays and is refused as invalid syntax.
  const char* first = text.data();
  const char* last = first + text.size();
  const bool plus = std::is_signed_v<T> && first != last && *first == '+';
  if (plus) ++first;
  // After a skipped "+" a "-" must not follow, or "+-5" would be read as -5.
  if (first == last || ((plus || !std::is_signed_v<T>) && *first == '-')) return Reason(text, false);
  T v{};
  const auto [end, ec] = std::from_chars(first, last, v);
  // Asked before the check for leftover text: "40000x" as an Int16 is reported as out of range,
  // not as invalid syntax.
  if (ec == std::errc::result_out_of_range) return Reason(text, true);
  // Stopping short of the end is an error, so "12abc" is not taken as 12.
  if (ec != std::errc() || end != last) return Reason(text, false);
  return v;
}

Result<double> ParseDouble(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  const bool plus = first != last && *first == '+';
  if (plus) ++first;
  if (first == last || (plus && (*first == '+' || *first == '-'))) return Reason(text, false);
  double v = 0;
  // The general format takes "1.5" and "1e3" as well as "inf" and "nan", but no hexadecimal:
  // "0x10" stops at the x and is refused below.
  const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return Reason(text, true);
  if (ec != std::errc() || end != last) return Reason(text, false);
  return v;
}

Result<bool> ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"})
    if (text == t) return true;
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"})
    if (text == f) return false;
  return Reason(text, false);
}

// Reads exactly `n` decimal digits at `pos`. It checks the length itself, so it may be called on
// text of any size; `out` is meaningful only when it returns true.
bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339: 2024-05-01T12:00:00[.fraction](Z|+02:00|-05:30).
Result<ua::DateTime> ParseRfc3339(const std::string& s) {
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the first s[...]: the shortest accepted form,
  // "2024-05-01T12:00:00Z", has 20 characters, which also makes s[19] below a valid index.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return Reason(s, false);
  size_t pos = 19;
  int64_t fraction_ticks = 0;  // 100 ns
  if (s[pos] == '.') {
    size_t digits = 0;
    // Digits after the seventh are passed over but dropped, being finer than a tick: ".123456789"
    // gives 1234567.
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits)
      if (digits < 7) fraction_ticks = fraction_ticks * 10 + (s[pos] - '0');
    if (digits == 0) return Reason(s, false);
    // Scales a short fraction up to ticks: ".5" becomes 5000000, half a second.
    for (size_t d = digits; d < 7; ++d) fraction_ticks *= 10;
  }
  int offset_minutes = 0;
  // UTC leaves the offset at 0. The Z must be the last character; text after it ends in the
  // refusal below.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return Reason(s, false);
    // Minutes ahead of UTC, subtracted further down: "12:00:00+02:00" gives 120 and so 10:00 UTC.
    offset_minutes = (s[pos] == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return Reason(s, false);
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Catches dates such as 30 February. Second 60 is let through for leap seconds and rolls over in
  // the sum: 23:59:60 becomes midnight of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return Reason(s, true);
  const auto t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  const int64_t unix_ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // The fraction is added in ticks after the conversion, since going through milliseconds would
  // cut it to three digits.
  return ua::DateTime{ua::DateTime::FromUnixMillis(unix_ms).ticks + fraction_ticks};
}

// T sets the accepted range; `name` serves only the error text.
template <class T>
Result<ua::Variant> Integer(const std::string& value, const char* name) {
  auto v = ParseInteger<T>(value);
  if (!v.ok()) return Status::Error(std::string("error converting to ") + name + ": " + v.status().message());
  return ua::Variant::Of(ua::Scalar(*v));
}

}  // namespace

// Type names are matched exactly, case included: "bool" and "string" are accepted as second
// spellings, "int16" is unsupported.
Result<ua::Variant> IdentifyValueType(const std::string& value, const std::string& t) {
  if (t == "Boolean" || t == "bool") {
    auto b = ParseBool(value);
    if (!b.ok()) return Status::Error("error converting to Boolean: " + b.status().message());
    return ua::Variant::Of(ua::Scalar(*b));
  }
  if (t == "Byte") return Integer<uint8_t>(value, "Byte");
  if (t == "Int16") return Integer<int16_t>(value, "Int16");
  if (t == "Int32") return Integer<int32_t>(value, "Int32");
  if (t == "Int64") return Integer<int64_t>(value, "Int64");
  if (t == "UInt16") return Integer<uint16_t>(value, "UInt16");
  if (t == "UInt32") return Integer<uint32_t>(value, "UInt32");
  if (t == "UInt64") return Integer<uint64_t>(value, "UInt64");
  if (t == "Float" || t == "Double") {
    auto d = ParseDouble(value);
    if (!d.ok()) return Status::Error("error converting to " + t + ": " + d.status().message());
    if (t == "Double") return ua::Variant::Of(ua::Scalar(*d));
    const float f = static_cast<float>(*d);
    // "1e39" fits a double but not a float and is refused as out of range, while a value given as
    // "inf" is infinite before the cast and passes.
    if (std::isfinite(*d) && !std::isfinite(f))
      return Status::Error("error converting to Float: " + Reason(value, true).message());
    return ua::Variant::Of(ua::Scalar(f));
  }
  if (t == "String" || t == "string") return ua::Variant::Of(ua::Scalar(ua::String{value, false}));
  if (t == "DateTime") {
    auto dt = ParseRfc3339(value);
    if (!dt.ok()) return Status::Error("error converting to DateTime: " + dt.status().message());
    return ua::Variant::Of(ua::Scalar(*dt));
  }
  return Status::Error("unsupported datatype: " + t);
}

void WriteDataToOPCUA(const payload::CMD& cmd, const OpcuaConfig& config) {
  Log().Debugf("[Debug] Writing OPCUA: NodeId={} Value={} DataType={}", Quote(cmd.NodeId), Quote(cmd.Value),
               Quote(cmd.DataType));
  // Held by this function alone, so every return below releases the connection.
  const std::unique_ptr<Connection> connection = ConnectToOPCUA(config);
  auto node = ua::ParseNodeId(cmd.NodeId);
  if (!node.ok()) {
    ++Metrics().writes_failed;
    Log().Errorf("Error parsing Node: {} Error: {}", cmd.NodeId, node.status().message());
    return;
  }
  auto value = IdentifyValueType(cmd.Value, cmd.DataType);
  if (!value.ok()) {
    ++Metrics().writes_failed;
    Log().Errorf("Error identify type: Value: {} Type: {} Error: {}", cmd.Value, cmd.DataType, value.status().message());
    return;
  }
  // The type is logged here because the value is moved out just below.
  Log().Debugf("[Debug] Writing {} to {} as type {}", Quote(cmd.Value), cmd.NodeId, static_cast<int>(value->type));
  ua::WriteValue write;
  write.node = *node;
  write.value.value = std::move(value).value();
  auto results = connection->client().Write({write});
  if (!results.ok()) {
    ++Metrics().writes_failed;
    Log().Errorf("Error writing OPCUA: {}", results.status().message());
    return;
  }
  // Guards the index that follows: a call that succeeded may still carry no result.
  if (results->empty()) {
    ++Metrics().writes_failed;
    Log().Errorf("Failed to write value to node {}: the server returned no result", cmd.NodeId);
    return;
  }
  // The call's success says only that the server answered; whether the node took the value is in
  // this status.
  const ua::StatusCode status = (*results)[0];
  if (status.IsGood()) {
    ++Metrics().writes_ok;
    Log().Infof("[Info] Wrote value successfully");
    return;
  }
  ++Metrics().writes_failed;
  Log().Errorf("Failed to write value to node {}: {}", cmd.NodeId, status.ToString());
  if (status.value() == ua::StatusCode::kBadTypeMismatch)
    Log().Errorf("Node {} is registered as {} but the server rejected that type. The datapoint is registered with the "
                 "wrong datatype, a re-browse should correct it",
                 cmd.NodeId, Quote(cmd.DataType));
}

}  // namespace varnu::opcua
