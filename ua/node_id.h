// The text form of node identifiers: "i=85", "ns=2;s=Line1.Speed",
// "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a", "ns=1;b=M/RbKBsRVkePCePcx24oRA==".
// The namespace part is left out for namespace 0. Namespace URIs ("nsu=") and server
// indexes ("svr=") are not accepted: the gateway addresses nodes of one server by index.
#pragma once

#include <string>
#include <string_view>

#include "common/base/status.h"
#include "ua/types.h"

namespace varnu::ua {

Result<NodeId> ParseNodeId(std::string_view text);
std::string ToString(const NodeId& id);
std::string ToString(const Guid& g);
Result<Guid> ParseGuid(std::string_view text);
// Standard base64 with padding, as opaque identifiers and byte strings are written.
std::string Base64Encode(std::string_view bytes);
// Its inverse; padding is optional, any other character outside the alphabet an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace varnu::ua
