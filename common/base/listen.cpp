/*
 * Turns a listen setting into numeric addresses to bind, tests whether ::1 can be bound, and joins
 * a host with a port. Apart from a few keywords only numeric addresses are accepted; no name is
 * looked up.
 */
#include "common/base/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/ascii.h"

namespace varnu {

Result<ListenHosts> ResolveListenHost(const std::string& setting, bool ipv6_loopback) {
  const std::string value = AsciiLower(AsciiTrim(setting));
  if (value.empty() || value == "loopback" || value == "localhost") {
    ListenHosts out{{"127.0.0.1"}, true};
    if (ipv6_loopback) out.hosts.push_back("::1");
    return out;
  }
  if (value == "all") return ListenHosts{{"::"}, false};
  std::string host = value;
  // inet_pton takes no brackets, so "[::1]" is tried as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (v4.s_addr == htonl(INADDR_ANY)) return ListenHosts{{"0.0.0.0"}, false};
    return ListenHosts{{host}, (ntohl(v4.s_addr) >> 24) == 127};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return ListenHosts{{"::"}, false};
    return ListenHosts{{host}, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
  }
  return Status::Error("\"" + setting + "\" is no listening address: use loopback, all or a numeric IPv4 or IPv6 address");
}

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port is still 0, so the system picks a free one and a port in use cannot spoil the test.
  // Creating the socket alone would not show that ::1 is configured.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string WithPort(const std::string& host, int64_t port) {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

}  // namespace varnu
