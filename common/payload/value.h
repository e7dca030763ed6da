// Value: any YAML value a reading can carry, with its type kept exactly, so that an
// integer read from a PLC is published as an integer, 20.0 stays a floating-point number,
// and the text "42" stays a text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace varnu::payload {

class Value;
using ValueList = std::vector<Value>;
// Keys in document order; the codec rejects duplicates.
using ValueMap = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Value() = default;  // null
  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Int(int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
  // Unsigned integers are kept as kUint only above the signed 64-bit range, so that each
  // integer has exactly one representation.
  static Value Uint(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Int(static_cast<int64_t>(u));
    return Value(Storage(std::in_place_index<3>, u));
  }
  static Value Float(double d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value String(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }
  static Value List(ValueList l = {}) { return Value(Storage(std::in_place_index<6>, std::move(l))); }
  static Value Map(ValueMap m = {}) { return Value(Storage(std::in_place_index<7>, std::move(m))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors; calling one that does not match kind() is a programming error.
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  uint64_t as_uint() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const ValueList& as_list() const { return std::get<6>(v_); }
  ValueList& as_list() { return std::get<6>(v_); }
  const ValueMap& as_map() const { return std::get<7>(v_); }
  ValueMap& as_map() { return std::get<7>(v_); }

  // Identity, not arithmetic: the kinds must match, and floats compare by bit pattern apart
  // from NaN payloads, so NaN equals NaN and -0.0 differs from 0.0. This is what "survives a
  // round trip unchanged" means.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ValueList, ValueMap>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// A one-line flow form for messages and test failures, e.g. [1, 2.5, "a", null].
std::string DebugString(const Value& v);

// About how much memory a value holds, itself included: what queues of readings are
// bounded by, so that a few large arrays weigh as much as many small values.
size_t HeldBytes(const Value& v);

}  // namespace varnu::payload
