// OPC UA status codes: a 32-bit value whose top two bits give the severity (Good,
// Uncertain, Bad), the next 14 the code, and the low 16 info bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnu::ua {

// The standard's symbolic name of a code ("BadSessionIdInvalid"), ignoring info bits;
// empty for a code the standard does not define.
std::string_view StatusCodeName(uint32_t code);
size_t KnownStatusCodeCount();

class StatusCode {
 public:
  static constexpr uint32_t kGood = 0x00000000;
  static constexpr uint32_t kBadUnexpectedError = 0x80010000;
  static constexpr uint32_t kBadInternalError = 0x80020000;
  static constexpr uint32_t kBadCommunicationError = 0x80050000;
  static constexpr uint32_t kBadEncodingError = 0x80060000;
  static constexpr uint32_t kBadDecodingError = 0x80070000;
  static constexpr uint32_t kBadEncodingLimitsExceeded = 0x80080000;
  static constexpr uint32_t kBadTimeout = 0x800A0000;
  static constexpr uint32_t kBadServerNotConnected = 0x800D0000;
  static constexpr uint32_t kBadSessionIdInvalid = 0x80250000;
  static constexpr uint32_t kBadSessionClosed = 0x80260000;
  static constexpr uint32_t kBadSessionNotActivated = 0x80270000;
  static constexpr uint32_t kBadMonitoredItemIdInvalid = 0x80420000;
  static constexpr uint32_t kBadNodeIdInvalid = 0x80330000;
  static constexpr uint32_t kBadNodeIdUnknown = 0x80340000;
  static constexpr uint32_t kBadAttributeIdInvalid = 0x80350000;
  static constexpr uint32_t kBadTypeMismatch = 0x80740000;
  static constexpr uint32_t kBadTooManyPublishRequests = 0x80780000;
  static constexpr uint32_t kBadNoSubscription = 0x80790000;
  static constexpr uint32_t kBadTooManyOperations = 0x80100000;
  static constexpr uint32_t kBadContinuationPointInvalid = 0x804A0000;
  static constexpr uint32_t kBadNoContinuationPoints = 0x804B0000;
  static constexpr uint32_t kBadMessageNotAvailable = 0x807B0000;
  static constexpr uint32_t kBadSecureChannelClosed = 0x80860000;
  static constexpr uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
  static constexpr uint32_t kBadConnectionClosed = 0x80AE0000;

  constexpr StatusCode(uint32_t value = kGood) : value_(value) {}  // NOLINT: codes are values
  constexpr uint32_t value() const { return value_; }
  constexpr bool IsGood() const { return (value_ >> 30) == 0; }
  constexpr bool IsUncertain() const { return (value_ >> 30) == 1; }
  constexpr bool IsBad() const { return (value_ >> 30) >= 2; }
  std::string_view name() const { return StatusCodeName(value_); }
  // "BadTimeout (0x800A0000)", or "0x12340000" for a code without a name.
  std::string ToString() const;

  friend constexpr bool operator==(StatusCode a, StatusCode b) { return a.value_ == b.value_; }

 private:
  uint32_t value_;
};

}  // namespace varnu::ua
