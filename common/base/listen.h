// Where a daemon listens. The hub carries writes to PLCs, node lists and buffered readings,
// and the health and metrics endpoints tell how the plant runs, so each listens on
// loopback unless told otherwise: `grpc_host`, `health_host` and `metrics_host` hold
// "loopback" (127.0.0.1, and ::1 where the system has it), "all" (every local address) or
// one numeric address.
#pragma once

#include <string>
#include <vector>

#include "common/base/status.h"

namespace varnu {

struct ListenHosts {
  std::vector<std::string> hosts;  // numeric, IPv6 without brackets
  bool loopback_only = true;
};

// `ipv6_loopback`: whether ::1 can be bound here (HasIpv6Loopback).
Result<ListenHosts> ResolveListenHost(const std::string& setting, bool ipv6_loopback);
bool HasIpv6Loopback();
// "host:port", an IPv6 host in brackets.
std::string WithPort(const std::string& host, int64_t port);

}  // namespace varnu
