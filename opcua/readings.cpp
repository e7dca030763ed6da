/*
 * Turns OPC UA values into payload values and packs finished readings into messages of bounded
 * size. A value enters through ReadingValue; VariantValue handles its shape (scalar, array,
 * matrix, nested Variant) and hands the single elements to ScalarValue, which picks the form by
 * built-in type. An element that cannot be converted fails the whole value. Packing works by
 * trial: a batch is encoded, and if the text is too long, the batch is halved and each half is
 * tried again.
 */
#include "opcua/readings.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/base/ascii.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using payload::Value;
using log::Log;

// The shortest decimal that reads back as the same float, taken as a double: a PLC's 0.1f
// is published as 0.1, not as 0.10000000149011612.
double FloatAsDecimal(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[32];
  // to_chars writes no terminator, so one byte of the buffer is held back for the one strtod
  // needs.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

std::string FormatDateTime(const ua::DateTime& t) {
  using namespace std::chrono;
  // 1601-01-01 to 9999-12-31T23:59:59.9999999, the range OPC UA can express; outside it a
  // DateTime means "earliest" or "latest".
  constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  constexpr int64_t kMaxTicks = 2650467743999999999LL;
  if (t.ticks <= 0) return "1601-01-01T00:00:00Z";
  // The latest time loses its fraction, while one tick earlier still prints as
  // 9999-12-31T23:59:59.9999998Z.
  if (t.ticks >= kMaxTicks) return "9999-12-31T23:59:59Z";
  const int64_t since_unix = t.ticks - kUnixEpochTicks;
  int64_t secs = since_unix / 10'000'000;
  int64_t frac = since_unix % 10'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. One tick
  // before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac 9999999:
  // 1969-12-31T23:59:59.9999999Z.
  if (frac < 0) {
    frac += 10'000'000;
    --secs;
  }
  const sys_seconds at{seconds(secs)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss hms(at - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (frac != 0) {
    char digits[9];
    // Padding to seven digits keeps the place value: 1000 ticks become "0001000" and, without the
    // trailing zeros, ".0001". The stripping loop ends because frac is not zero here.
    std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// The server index comes first, then either the namespace URI or the plain node id with its index.
// A null or empty URI falls back to the index form.
std::string FormatExpandedNodeId(const ua::ExpandedNodeId& e) {
  std::string out;
  if (e.server_index != 0) out += "svr=" + std::to_string(e.server_index) + ";";
  if (!e.namespace_uri.null && !e.namespace_uri.text.empty()) {
    ua::NodeId local = e.node;
    local.ns = 0;  // the URI names the namespace instead of the index
    return out + "nsu=" + e.namespace_uri.text + ";" + ua::ToString(local);
  }
  return out + ua::ToString(e.node);
}

Result<Value> ScalarValue(const ua::Scalar& s);

constexpr size_t kMaxEmptyRows = 65'536;

// Depth counts the Variants around this one; ReadingValue starts at 0, so nine levels convert and
// a tenth is an error.
Result<Value> VariantValue(const ua::Variant& v, int depth) {
  // A Variant inside a Variant (arrays of BaseDataType) nests; a server cannot make the
  // conversion recurse without bound.
  if (depth > 8) return Status::Error("values nested too deeply");
  if (v.type == ua::TypeId::kNull) return Value();
  if (!v.is_array) {
    if (v.values.size() != 1) return Status::Error("a scalar without its value");
    if (v.type == ua::TypeId::kVariant) return VariantValue(*std::get<ua::Box<ua::Variant>>(v.values[0]), depth + 1);
    return ScalarValue(v.values[0]);
  }
  payload::ValueList flat;
  flat.reserve(v.values.size());
  for (const ua::Scalar& s : v.values) {
    // Nested Variants are taken here and not through ScalarValue, whose own Variant case would
    // start the depth again at 1.
    Result<Value> item = v.type == ua::TypeId::kVariant ? VariantValue(*std::get<ua::Box<ua::Variant>>(s), depth + 1)
                                                        : ScalarValue(s);
    if (!item.ok()) return item.status();
    flat.push_back(std::move(item).value());
  }
  // With one dimension or none the values are already the result; a single dimension is not
  // compared with the number of values.
  if (v.dimensions.size() <= 1) return Value::List(std::move(flat));
  // A matrix: the values run with the last dimension fastest; fold from the innermost out.
  size_t product = 1;
  // Zeros are looked for before multiplying, because the loop below may stop early and would miss
  // a zero further on.
  for (int32_t d : v.dimensions) {
    if (d < 0) return Status::Error("a matrix with a negative dimension");
    if (d == 0) product = 0;
  }
  for (int32_t d : v.dimensions) {
    if (product == 0 || product > flat.size()) break;  // also keeps the product from overflowing
    product *= static_cast<size_t>(d);
  }
  // Dimensions [2, 3] need exactly six values. Passing this test is also what lets the folding
  // below cut rows of full width without running past the end.
  if (product != flat.size()) return Status::Error("a matrix whose dimensions do not match its values");
  // Each round groups the list by one dimension. With [2, 3, 4] and 24 values, level 2 makes 6
  // rows of 4 and level 1 makes 2 groups of 3 rows; the first dimension is the length of the list
  // returned.
  for (size_t level = v.dimensions.size() - 1; level > 0; --level) {
    const size_t width = static_cast<size_t>(v.dimensions[level]);
    payload::ValueList rows;
    if (width == 0) {
      // No values at all: the outer dimensions still give rows, each empty. They cost
      // memory that no element on the wire paid for, so their number is bounded: a
      // server's [2147483647, 0] is a value that cannot be forwarded, not a reason to die.
      size_t outer = 1;
      for (size_t k = 0; k < level; ++k) {
        outer *= static_cast<size_t>(v.dimensions[k]);
        if (outer > kMaxEmptyRows)
          return Status::Error("an empty matrix of more than " + std::to_string(kMaxEmptyRows) + " rows");
      }
      // For [2, 0] this gives two empty rows. For [2, 3, 0] it gives six, which the next round
      // groups into two lists of three.
      rows.assign(outer, Value::List());
    } else {
      rows.reserve(flat.size() / width);
      for (size_t at = 0; at < flat.size(); at += width) {
        payload::ValueList row(std::make_move_iterator(flat.begin() + static_cast<ptrdiff_t>(at)),
                               std::make_move_iterator(flat.begin() + static_cast<ptrdiff_t>(at + width)));
        rows.push_back(Value::List(std::move(row)));
      }
    }
    flat = std::move(rows);
  }
  return Value::List(std::move(flat));
}

Result<Value> ScalarValue(const ua::Scalar& s) {
  using ua::TypeId;
  switch (ua::TypeOf(s)) {
    case TypeId::kNull: return Value();
    case TypeId::kBoolean: return Value::Bool(std::get<bool>(s));
    case TypeId::kSByte: return Value::Int(std::get<int8_t>(s));
    case TypeId::kByte: return Value::Int(std::get<uint8_t>(s));
    case TypeId::kInt16: return Value::Int(std::get<int16_t>(s));
    case TypeId::kUInt16: return Value::Int(std::get<uint16_t>(s));
    case TypeId::kInt32: return Value::Int(std::get<int32_t>(s));
    case TypeId::kUInt32: return Value::Int(std::get<uint32_t>(s));
    case TypeId::kInt64: return Value::Int(std::get<int64_t>(s));
    // Values above the signed 64-bit maximum would not fit Int, so this type keeps its unsigned
    // form.
    case TypeId::kUInt64: return Value::Uint(std::get<uint64_t>(s));
    case TypeId::kFloat: return Value::Float(FloatAsDecimal(std::get<float>(s)));
    case TypeId::kDouble: return Value::Float(std::get<double>(s));
    case TypeId::kString: {
      const ua::String& text = *std::get<ua::Box<ua::String>>(s);
      return text.null ? Value() : Value::String(text.text);
    }
    case TypeId::kDateTime: return Value::String(FormatDateTime(std::get<ua::DateTime>(s)));
    case TypeId::kGuid: return Value::String(AsciiLower(ua::ToString(std::get<ua::Guid>(s))));
    // Fetched by position in the variant, with the TypeId as the index, so the TypeId numbers must
    // follow the order of the alternatives in ua::Scalar.
    case TypeId::kByteString: return Value::String(ua::Base64Encode(*std::get<static_cast<size_t>(TypeId::kByteString)>(s)));
    case TypeId::kXmlElement: return Value::String(*std::get<static_cast<size_t>(TypeId::kXmlElement)>(s));
    case TypeId::kNodeId: return Value::String(ua::ToString(*std::get<ua::Box<ua::NodeId>>(s)));
    case TypeId::kExpandedNodeId: return Value::String(FormatExpandedNodeId(*std::get<ua::Box<ua::ExpandedNodeId>>(s)));
    case TypeId::kStatusCode: return Value::Int(std::get<ua::StatusCode>(s).value());
    case TypeId::kQualifiedName: {
      const ua::QualifiedName& q = *std::get<ua::Box<ua::QualifiedName>>(s);
      return Value::String(q.ns == 0 ? q.name.text : std::to_string(q.ns) + ":" + q.name.text);
    }
    case TypeId::kLocalizedText: {
      const ua::LocalizedText& l = *std::get<ua::Box<ua::LocalizedText>>(s);
      return l.text ? Value::String(*l.text) : Value();
    }
    case TypeId::kExtensionObject: return Status::Error("a structure (ExtensionObject) is not forwarded");
    case TypeId::kDataValue: return Status::Error("a DataValue inside a value is not forwarded");
    case TypeId::kVariant: return VariantValue(*std::get<ua::Box<ua::Variant>>(s), 1);
    case TypeId::kDiagnosticInfo: return Status::Error("a DiagnosticInfo is not forwarded");
  }
  // Reached only by a type without a case above, since each case returns.
  return Status::Error("an unknown built-in type");
}

}  // namespace

Result<Value> ReadingValue(const ua::Variant& value) { return VariantValue(value, 0); }

// The result points into the map, so it is good only while that entry stays there. When nothing is
// found, *key is left untouched.
const NodeMapping* FindNodeMapping(const std::map<std::string, NodeMapping>& nodes, const std::string& node_id,
                                   std::string* key) {
  auto it = nodes.find(node_id);
  if (it == nodes.end()) it = nodes.find(AsciiLower(node_id));
  if (it == nodes.end()) return nullptr;
  if (key != nullptr) *key = it->first;
  return &it->second;
}

int64_t NowUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Appends to out in reading order, since the first half is finished before the second begins. Five
// readings that are too long together are tried as 2 and 3, and the 3, if still too long, as 1 and
// 2.
void AppendMessages(const std::string& service_id, std::span<const payload::Data> readings,
                    std::vector<DataMessage>* out) {
  if (readings.empty()) return;
  std::string yaml = payload::Encode(readings);
  if (yaml.size() <= payload::kMaxBatchBytes) {
    DataMessage& d = out->emplace_back();
    d.readings = readings.size();
    routesgRPC::SendMessage& m = d.message;
    m.set_serviceid(service_id);
    m.set_type("data");
    m.set_msg(std::move(yaml));
    return;
  }
  // Must come before the halving: one reading would split into none and itself, and the recursion
  // would not end.
  if (readings.size() == 1) {
    LogReadingTooLarge(readings[0].NodeId, yaml.size());
    return;
  }
  // Gives the oversized text back before recursing, so that the buffers of the outer calls do not
  // pile up.
  yaml.clear();
  yaml.shrink_to_fit();
  const size_t half = readings.size() / 2;
  AppendMessages(service_id, readings.first(half), out);
  AppendMessages(service_id, readings.subspan(half), out);
}

}  // namespace

void LogReadingTooLarge(const std::string& node_id, size_t bytes) {
  Log().Errorf("Error encoding data: the reading of {} takes {} bytes, above the {} a message may carry", node_id,
               bytes, payload::kMaxBatchBytes);
}

// The result may be empty, and the counts in it can add up to less than was passed in when
// oversized readings were left out.
std::vector<DataMessage> DataMessages(const std::string& service_id, std::span<const payload::Data> readings) {
  std::vector<DataMessage> out;
  AppendMessages(service_id, readings, &out);
  return out;
}

}  // namespace varnu::opcua
