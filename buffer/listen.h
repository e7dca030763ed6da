// Where the hub listens. The hub carries writes to PLCs, node lists and buffered readings,
// so it listens on loopback unless told otherwise: `grpc_host` and `health_host` hold
// "loopback" (127.0.0.1, and ::1 where the system has it), "all" (every local address) or
// one numeric address.
#pragma once

#include <string>
#include <vector>

#include "common/base/status.h"

namespace varnu::buffer {

struct ListenHosts {
  std::vector<std::string> hosts;  // numeric, IPv6 without brackets
  bool loopback_only = true;
};

// `ipv6_loopback`: whether ::1 can be bound here (HasIpv6Loopback).
Result<ListenHosts> ResolveListenHost(const std::string& setting, bool ipv6_loopback);
bool HasIpv6Loopback();
// "host:port", an IPv6 host in brackets.
std::string WithPort(const std::string& host, int64_t port);

}  // namespace varnu::buffer
