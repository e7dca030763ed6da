/*
 * Checks the form of an address without resolving or connecting to anything. After a known scheme
 * prefix it only asks for some text to follow; any other address must split at its last colon into
 * a host and a numeric port.
 */
#include "common/base/grpc_target.h"

#include <charconv>

namespace varnu {

Status ValidateGrpcTarget(const std::string& address) {
  for (const char* scheme : {"dns:", "ipv4:", "ipv6:", "unix:", "unix-abstract:"})
    if (address.rfind(scheme, 0) == 0) return address.size() > std::char_traits<char>::length(scheme)
                                                  ? Status::Ok()
                                                  : Status::Error("missing address after the scheme");
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Status::Error("missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // "[::1]:50051" leaves "[::1]" as the host, whose brackets come off here; without them a further
  // colon is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return Status::Error("too many colons in address");
  for (char c : host)
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '%' || c == '@' || c == '[' || c == ']')
      return Status::Error("invalid character in host name");
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so comparing end catches "80x". Port
  // 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535)
    return Status::Error("invalid port \"" + port + "\"");
  return Status::Ok();
}

}  // namespace varnu
