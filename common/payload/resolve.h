// Internal to the codec: what a scalar means. Plain scalars follow the YAML core schema
// (null, booleans, decimal/hex/octal integers, floats with .inf and .nan); quoted scalars
// are texts; explicit core tags are honoured.
#pragma once

#include <string_view>

#include "common/base/status.h"
#include "common/payload/events.h"
#include "common/payload/value.h"

namespace varnu::payload::internal {

bool IsNullText(std::string_view plain);
Value ResolvePlain(std::string_view plain);
Result<Value> ResolveScalar(const ScalarEvent& scalar);
// For collections: empty, "!" or the matching core tag.
Status CheckCollectionTag(std::string_view tag, bool sequence);

}  // namespace varnu::payload::internal
