// Checking a gRPC address from a settings file before a client is made for it: gRPC
// accepts almost any text and only fails when it first connects.
#pragma once

#include <string>

#include "common/base/status.h"

namespace varnu {

// Accepts "host:port" (IPv6 in brackets) and gRPC target URIs (dns:, ipv4:, ipv6:, unix:).
Status ValidateGrpcTarget(const std::string& address);

// Initial metadata the buffer sends on a command stream once it has registered it: a
// connector that sees it knows it will be relayed to, before any message comes.
inline constexpr char kStreamOpenKey[] = "varnu-stream-open";

}  // namespace varnu
