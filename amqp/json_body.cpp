/*
 * Turns values, readings and alarms into JSON by appending to one string. AppendValue walks lists
 * and maps by recursion and passes strings, integers and floats to their own writers; the two
 * Encode functions add the fixed keys around it. No writer refuses a NaN or an infinity, so
 * JsonWritable has to be asked beforehand. The Describe functions build log text instead, which is
 * not JSON and escapes nothing.
 */
#include "amqp/json_body.h"

#include <charconv>
#include <cmath>

#include "common/base/utf8.h"

namespace varnu::amqp {
namespace {

using payload::Value;

// Plain ASCII is copied by the first test, the other ASCII bytes are escaped by the switch, and
// from 0x80 on the text is decoded as UTF-8 so that whole characters are copied.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      // A byte that does not decode is replaced alone, and decoding resumes at the next one.
      // Without the step of one the loop would never end.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Legal inside JSON strings, but line ends in older JavaScript, so both are escaped.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

template <class T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit integers take 20 characters, sign included. to_chars writes no terminating
  // zero, so the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double d) {
  char buf[400];
  const double a = std::fabs(d);
  // Zero is kept out of the exponent form, or it would become 0e+00. 0.000001 and 1e20 are still
  // written out in digits, while 1e21 becomes 1e+21.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // e-07 is written e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // 1.5e-07 has 7 characters: the last digit moves over the zero and the length drops to 6,
    // giving 1.5e-7. Exponents such as e-10 fail the test for the zero, and positive ones start at
    // 21.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: AppendInteger(out, v.as_int()); return;
    case Value::Kind::kUint: AppendInteger(out, v.as_uint()); return;
    case Value::Kind::kFloat: AppendFloat(out, v.as_float()); return;
    case Value::Kind::kString: AppendString(out, v.as_string()); return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, k);
        out.push_back(':');
        AppendValue(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// An absent list and an empty one stay distinct for the consumer: null against [].
void AppendTexts(std::string& out, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < texts->size(); ++i) {
    if (i) out.push_back(',');
    AppendString(out, (*texts)[i]);
  }
  out.push_back(']');
}

std::string Plain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "<nil>";
    case Value::Kind::kString: return v.as_string();
    default: return payload::DebugString(v);
  }
}

}  // namespace

void AppendJson(std::string& out, const Value& v) { AppendValue(out, v); }
void AppendJsonString(std::string& out, std::string_view s) { AppendString(out, s); }

// Looks at nested values until the first number that is not finite. Empty lists and maps pass, and
// so does every kind that holds no float.
bool JsonWritable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat: return std::isfinite(v.as_float());
    case Value::Kind::kList:
      for (const Value& e : v.as_list())
        if (!JsonWritable(e)) return false;
      return true;
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.as_map())
        if (!JsonWritable(e)) return false;
      return true;
    default: return true;
  }
}

std::string EncodeReadings(std::span<const AmqpFormat> records) {
  std::string out;
  // 64 bytes a record is only an estimate that saves regrowth; longer records still fit, as the
  // string grows.
  out.reserve(records.size() * 64 + 2);
  out.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"value\":";
    AppendValue(out, records[i].Value);
    out += ",\"id\":";
    AppendString(out, records[i].Id);
    out += ",\"timestamp\":";
    AppendInteger(out, records[i].Timestamp);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string EncodeAlarms(std::span<const AmqpAlarmFormat> alarms) {
  std::string out = "[";
  for (size_t i = 0; i < alarms.size(); ++i) {
    const AmqpAlarmFormat& a = alarms[i];
    if (i) out.push_back(',');
    out += "{\"GatewayUID\":";
    AppendString(out, a.GatewayUID);
    out += ",\"Machinery\":";
    AppendString(out, a.Machinery);
    out += ",\"AlarmClassID\":";
    AppendInteger(out, a.AlarmClassID);
    out += ",\"AlarmClassName\":";
    AppendString(out, a.AlarmClassName);
    out += ",\"RaiseTime\":";
    AppendInteger(out, a.RaiseTime);
    out += ",\"EventText\":";
    AppendTexts(out, a.EventText);
    out += ",\"StateText\":";
    AppendTexts(out, a.StateText);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string Describe(const AmqpFormat& r) {
  return "{" + Plain(r.Value) + " " + r.Id + " " + std::to_string(r.Timestamp) + "}";
}

// Absent and empty text lists both show as [] here, unlike in EncodeAlarms.
std::string Describe(const AmqpAlarmFormat& a) {
  const auto texts = [](const std::optional<std::vector<std::string>>& t) {
    std::string out = "[";
    if (t)
      for (size_t i = 0; i < t->size(); ++i) out += (i ? " " : "") + (*t)[i];
    return out + "]";
  };
  return "{" + a.GatewayUID + " " + a.Machinery + " " + std::to_string(a.AlarmClassID) + " " + a.AlarmClassName + " " +
         std::to_string(a.RaiseTime) + " " + texts(a.EventText) + " " + texts(a.StateText) + "}";
}

}  // namespace varnu::amqp
