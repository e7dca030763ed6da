// A list of servers in one setting: "host[:port],host[:port],..." with the port defaulting
// to a setting of its own, as the broker's address takes it. One name is a list of one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"

namespace varnu {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  int port = 0;
  // "host:port", "[v6]:port": as a log line or a metric label names it.
  std::string Display() const;
  bool operator==(const HostPort&) const = default;
};

// More than this many entries is an error: a longer list is a mistake, not a cluster.
inline constexpr size_t kMaxHostListEntries = 32;

// Splits at commas; spaces around an entry are ignored. An entry is "host", "host:port",
// "[v6]" or "[v6]:port"; an unbracketed text with several colons is an IPv6 literal
// without a port. `default_port` must be a port number (1-65535) whenever an entry has
// none. An empty entry, a bad port or an empty list is an error that names the entry.
Result<std::vector<HostPort>> ParseHostList(std::string_view text, std::string_view default_port);

}  // namespace varnu
