// Internal to the codec, for its tests and fuzz target: decoding through one chosen front
// end, so that the two can be compared on the same input.
#pragma once

#include "common/payload/codec.h"

namespace varnu::payload::internal {

enum class FrontEnd { kAuto, kFastOnly, kLibyamlOnly };

// The message of the error kFastOnly returns for a document outside the fast form.
inline constexpr std::string_view kFastUnsupported = "outside the fast form";

template <class R>
Result<std::vector<R>> DecodeBatchWith(FrontEnd fe, std::string_view yaml, const DecodeLimits& limits);
template <class R>
Result<R> DecodeRecordWith(FrontEnd fe, std::string_view yaml, const DecodeLimits& limits);
Result<Value> DecodeValueWith(FrontEnd fe, std::string_view yaml, const DecodeLimits& limits);

}  // namespace varnu::payload::internal
