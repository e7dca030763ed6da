// Checking a gRPC address from a settings file before a client is made for it: gRPC
// accepts almost any text and only fails when it first connects.
#pragma once

#include <string>

#include "common/base/status.h"

namespace varnu {

// Accepts "host:port" (IPv6 in brackets) and gRPC target URIs (dns:, ipv4:, ipv6:, unix:).
Status ValidateGrpcTarget(const std::string& address);

}  // namespace varnu
