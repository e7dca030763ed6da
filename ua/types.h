// The built-in types of OPC UA, as the binary encoding carries them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/base/status.h"
#include "ua/status_code.h"

namespace varnu::ua {

// Built-in type ids; a Scalar's variant index equals its type's id.
enum class TypeId : uint8_t {
  kNull = 0, kBoolean, kSByte, kByte, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64, kFloat, kDouble,
  kString, kDateTime, kGuid, kByteString, kXmlElement, kNodeId, kExpandedNodeId, kStatusCode, kQualifiedName,
  kLocalizedText, kExtensionObject, kDataValue, kVariant, kDiagnosticInfo,
};
constexpr int kMaxBuiltinType = 25;

// A text that may be null (length -1 on the wire) as distinct from empty.
struct String {
  std::string text;
  bool null = false;
  static String Null() { return {"", true}; }
  friend bool operator==(const String&, const String&) = default;
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  std::array<uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct DateTime {
  int64_t ticks = 0;
  static DateTime FromUnixMillis(int64_t ms) { return {ms * 10'000 + 116444736000000000LL}; }
  int64_t UnixMillis() const { return (ticks - 116444736000000000LL) / 10'000; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct NodeId {
  enum class Kind : uint8_t { kNumeric, kString, kGuid, kOpaque };
  uint16_t ns = 0;
  Kind kind = Kind::kNumeric;
  uint32_t numeric = 0;
  std::string text;  // string identifier, or the bytes of an opaque one
  Guid guid;

  static NodeId Numeric(uint16_t ns, uint32_t id) { return {ns, Kind::kNumeric, id, {}, {}}; }
  static NodeId Text(uint16_t ns, std::string id) { return {ns, Kind::kString, 0, std::move(id), {}}; }
  bool IsNull() const { return ns == 0 && kind == Kind::kNumeric && numeric == 0; }
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

struct ExpandedNodeId {
  NodeId node;
  String namespace_uri = String::Null();
  uint32_t server_index = 0;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  String name;
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
  std::optional<std::string> locale;
  std::optional<std::string> text;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// A structure this stack does not decode: its type and body, passed on as bytes.
struct ExtensionObject {
  enum class Encoding : uint8_t { kNone = 0, kBinary = 1, kXml = 2 };
  NodeId type_id;
  Encoding encoding = Encoding::kNone;
  std::string body;
  friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

// A value-semantic box for the recursive members.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Variant;
struct DataValue;
struct DiagnosticInfo;

// One value of a built-in type. Everything wider than a Guid lives in a Box, so that an
// element of an array takes 24 bytes whatever its type: an array of a million Bytes (1 MB
// on the wire) then takes 24 MB, not 112, and what decoding may take stays within the
// agreed multiple of the message (DecodeLimits::max_memory_per_byte).
using Scalar = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                            uint64_t, float, double, Box<String>, DateTime, Guid, Box<std::string> /*ByteString*/,
                            Box<std::string> /*XmlElement*/, Box<NodeId>, Box<ExpandedNodeId>, StatusCode,
                            Box<QualifiedName>, Box<LocalizedText>, Box<ExtensionObject>, Box<DataValue>,
                            Box<Variant>, Box<DiagnosticInfo>>;

inline TypeId TypeOf(const Scalar& s) { return static_cast<TypeId>(s.index()); }

// The value of type T that `s` holds, boxed or not; null when it holds another type.
// (ByteString and XmlElement share a C++ type: take those by index.)
template <class T, class V>
struct IsAlternativeOf;
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <class T>
const T* ScalarAs(const Scalar& s) {
  if constexpr (IsAlternativeOf<Box<T>, Scalar>::value) {
    if (const Box<T>* b = std::get_if<Box<T>>(&s)) return &**b;
    return nullptr;
  } else {
    return std::get_if<T>(&s);
  }
}

struct Variant {
  TypeId type = TypeId::kNull;
  std::vector<Scalar> values;  // one for a scalar, any number for an array
  bool is_array = false;
  std::vector<int32_t> dimensions;  // for multi-dimensional arrays (product = values.size())

  static Variant Of(Scalar s) {
    Variant v;
    v.type = TypeOf(s);
    if (v.type != TypeId::kNull) v.values.push_back(std::move(s));
    return v;
  }
  static Variant ArrayOf(TypeId type, std::vector<Scalar> values, std::vector<int32_t> dims = {}) {
    Variant v;
    v.type = type;
    v.values = std::move(values);
    v.is_array = true;
    v.dimensions = std::move(dims);
    return v;
  }
  bool IsNull() const { return type == TypeId::kNull; }
  friend bool operator==(const Variant&, const Variant&) = default;
};

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<uint16_t> server_picoseconds;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id, namespace_uri, locale, localized_text;
  std::optional<std::string> additional_info;
  std::optional<StatusCode> inner_status;
  std::optional<Box<DiagnosticInfo>> inner;
  friend bool operator==(const DiagnosticInfo&, const DiagnosticInfo&) = default;
};

// About how much memory a decoded value holds, itself included: what queues of values
// are bounded by, so that a few large arrays weigh as much as many small values.
size_t HeldBytes(const Variant& v);
size_t HeldBytes(const DataValue& v);

}  // namespace varnu::ua
