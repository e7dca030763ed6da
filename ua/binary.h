// The OPC UA binary encoding of the built-in types (little-endian, length-prefixed
// strings and arrays, encoding masks). The decoder works on untrusted bytes: every length
// is checked against what is left of the message and against the limits, so a message can
// make it allocate no more than its own size allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/base/status.h"
#include "ua/types.h"

namespace varnu::ua {

struct DecodeLimits {
  size_t max_string_bytes = 16u << 20;
  size_t max_array_length = 1u << 20;
  int max_depth = 32;             // nested Variants and DataValues
  int max_diagnostic_depth = 10;  // nested DiagnosticInfos
  // What the decoded values of one message may take in memory: this many bytes for each
  // byte of the message, plus `memory_floor`. A dense array of the smallest elements (a
  // Byte array, 24 bytes an element) fits; a message built to claim more than it carries
  // (arrays of empty structures) is refused with BadEncodingLimitsExceeded before it is
  // allocated. For the largest message accepted (16 MiB) that is at most 513 MiB.
  size_t max_memory_per_byte = 32;
  size_t memory_floor = 1u << 20;
};

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void SByte(int8_t v) { Byte(static_cast<uint8_t>(v)); }
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Int16(int16_t v) { Fixed(static_cast<uint16_t>(v)); }
  void UInt16(uint16_t v) { Fixed(v); }
  void Int32(int32_t v) { Fixed(static_cast<uint32_t>(v)); }
  void UInt32(uint32_t v) { Fixed(v); }
  void Int64(int64_t v) { Fixed(static_cast<uint64_t>(v)); }
  void UInt64(uint64_t v) { Fixed(v); }
  void Float(float v);
  void Double(double v);
  void String(const ua::String& v);
  void Text(std::string_view v) { String({std::string(v), false}); }
  void ByteString(std::string_view bytes, bool null = false);
  void DateTime(ua::DateTime v) { Int64(v.ticks); }
  void Guid(const ua::Guid& v);
  void NodeId(const ua::NodeId& v);
  void ExpandedNodeId(const ua::ExpandedNodeId& v);
  void StatusCode(ua::StatusCode v) { UInt32(v.value()); }
  void QualifiedName(const ua::QualifiedName& v);
  void LocalizedText(const ua::LocalizedText& v);
  void ExtensionObject(const ua::ExtensionObject& v);
  void Variant(const ua::Variant& v);
  void DataValue(const ua::DataValue& v);
  void DiagnosticInfo(const ua::DiagnosticInfo& v);
  void Scalar(const ua::Scalar& v);

  std::string& out() { return out_; }

 private:
  template <class U>
  void Fixed(U v) {
    for (size_t i = 0; i < sizeof(U); ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void NodeIdWithFlags(const ua::NodeId& v, uint8_t flags);
  std::string& out_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view in, DecodeLimits limits = {})
      : in_(in), limits_(limits), budget_(in.size() * limits.max_memory_per_byte + limits.memory_floor) {}

  // Each returns false once the input is exhausted or invalid; status() tells why.
  bool Boolean(bool& v);
  bool SByte(int8_t& v);
  bool Byte(uint8_t& v);
  bool Int16(int16_t& v);
  bool UInt16(uint16_t& v);
  bool Int32(int32_t& v);
  bool UInt32(uint32_t& v);
  bool Int64(int64_t& v);
  bool UInt64(uint64_t& v);
  bool Float(float& v);
  bool Double(double& v);
  bool String(ua::String& v);
  bool Text(std::string& v);  // a String whose null reads as ""
  bool ByteString(std::string& v, bool* null = nullptr);
  bool DateTime(ua::DateTime& v) { return Int64(v.ticks); }
  bool Guid(ua::Guid& v);
  bool NodeId(ua::NodeId& v);
  bool ExpandedNodeId(ua::ExpandedNodeId& v);
  bool StatusCode(ua::StatusCode& v);
  bool QualifiedName(ua::QualifiedName& v);
  bool LocalizedText(ua::LocalizedText& v);
  bool ExtensionObject(ua::ExtensionObject& v);
  bool Variant(ua::Variant& v);
  bool DataValue(ua::DataValue& v);
  bool DiagnosticInfo(ua::DiagnosticInfo& v);
  bool Scalar(TypeId type, ua::Scalar& v);

  // An array length: -1 (null) reads as 0; checked against the limit and what is left,
  // and `element_memory` bytes for each element charged against the memory budget.
  bool ArrayLength(size_t& n, size_t min_element_bytes = 1, size_t element_memory = 0);
  // Charges `bytes` of memory the caller is about to take for decoded values; false (and
  // BadEncodingLimitsExceeded) once the message's budget is spent.
  bool Charge(size_t bytes);

  const Status& status() const { return status_; }
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool Skip(size_t n);

 private:
  template <class U>
  bool Fixed(U& v) {
    if (remaining() < sizeof(U)) return Fail("BadDecodingError: the message ends inside a value");
    U out = 0;
    for (size_t i = 0; i < sizeof(U); ++i) out |= static_cast<U>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += sizeof(U);
    v = out;
    return true;
  }
  template <class S>
  bool Signed(S& v) {
    std::make_unsigned_t<S> u = 0;
    if (!Fixed(u)) return false;
    v = static_cast<S>(u);
    return true;
  }
  bool Fail(std::string message);
  bool Bytes(size_t n, std::string& out);
  bool NodeIdBody(uint8_t encoding, ua::NodeId& v);

  std::string_view in_;
  size_t pos_ = 0;
  DecodeLimits limits_;
  int depth_ = 0;
  int diagnostic_depth_ = 0;
  size_t budget_;  // bytes of memory decoded values may still take
  Status status_;
};

}  // namespace varnu::ua
