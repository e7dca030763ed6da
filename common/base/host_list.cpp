/*
 * Breaks a comma-separated setting into host and port pairs. ParseHostList cuts out and trims each
 * entry, Entry separates host from port, and Port checks the number, whether given or default. The
 * first error ends the parse without a partial list; entries keep their order and duplicates stay.
 */
#include "common/base/host_list.h"

#include <charconv>

namespace varnu {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<int> Port(std::string_view text) {
  int number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars may stop early, so end has to reach the end of the text: "18x" fails, as do 0 and
  // 65536.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number <= 0 || number > 65535)
    return Status::Error("invalid port \"" + std::string(text) + "\"");
  return number;
}

Result<HostPort> Entry(std::string_view entry, std::string_view default_port) {
  // An empty port means that the entry names none and the default applies; this works because
  // "host:" with nothing after the colon is refused below.
  std::string_view host = entry, port;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return Status::Error("unclosed \"[\" in \"" + std::string(entry) + "\"");
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Status::Error("unexpected text after \"]\" in \"" + std::string(entry) + "\"");
      port = rest.substr(1);
      if (port.empty()) return Status::Error("empty port in \"" + std::string(entry) + "\"");
    }
  } else if (const size_t colon = entry.find(':'); colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon marks a port; "fe80::1" has more, skips this branch and stays whole as the
    // host.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty()) return Status::Error("empty port in \"" + std::string(entry) + "\"");
  }
  if (host.empty()) return Status::Error("no host in \"" + std::string(entry) + "\"");
  // Enclosing brackets are gone by now, so one that is left is misplaced, as in "a[1]".
  if (host.find_first_of(" \t,[]/@") != std::string_view::npos)
    return Status::Error("invalid host \"" + std::string(host) + "\"");
  auto number = Port(port.empty() ? default_port : port);
  if (!number.ok()) return number.status();
  return HostPort{std::string(host), *number};
}

}  // namespace

std::string HostPort::Display() const {
  const std::string p = std::to_string(port);
  // Brackets keep the colons of an IPv6 host apart from the port: "::1" with 1883 gives
  // "[::1]:1883", which parses back to the same pair.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

Result<std::vector<HostPort>> ParseHostList(std::string_view text, std::string_view default_port) {
  std::vector<HostPort> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view raw = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view entry = Trimmed(raw);
    // A trailing comma leaves an empty last entry, so "a," is an error too.
    if (entry.empty())
      return Status::Error(text.find(',') == std::string_view::npos ? "no host given"
                                                                    : "an empty entry in \"" + std::string(text) + "\"");
    // Checked before parsing, so a 33rd entry fails even if it is well formed.
    if (out.size() == kMaxHostListEntries)
      return Status::Error("more than " + std::to_string(kMaxHostListEntries) + " hosts in one list");
    auto parsed = Entry(entry, default_port);
    if (!parsed.ok()) return parsed.status();
    out.push_back(std::move(parsed).value());
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace varnu
