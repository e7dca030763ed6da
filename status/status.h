// `varnu-gateway status`: one screen on the whole gateway, from the metrics its daemons
// serve. Each scrape target file under /var/lib/varnu-gateway/metrics names a daemon and
// where it serves; two scrapes a second apart give the rates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnu::status {

// One series of a scrape: "name{a=\"b\"}" -> value.
using Scrape = std::map<std::string, double>;

// The series of a Prometheus text exposition (comments and malformed lines skipped; at most
// `max_series`, so that a hostile endpoint cannot exhaust memory).
Scrape ParseExposition(const std::string& text, size_t max_series = 100000);

// A daemon as its target file names it.
struct Target {
  std::string name;     // "buffer", "amqp", "alarms", "opcua_3"
  std::string daemon;   // label daemon
  std::string service;  // label service (connectors)
  std::string address;  // "127.0.0.1:9703"
};
// The target files' content; files that do not parse are skipped.
std::optional<Target> ParseTargetFile(const std::string& name, const std::string& json);

struct Row {
  std::string daemon;  // "buffer", "opcua@3"
  bool up = false;
  bool healthy = false;
  std::optional<double> readings_per_second;
  std::string details;
};

// A row from two scrapes `seconds` apart (`before` empty when the first failed); `now_s`
// the Unix time of the second.
Row Evaluate(const Target& t, const std::optional<Scrape>& before, const std::optional<Scrape>& after, double seconds,
             double now_s);

// The screen: a line per row, then `last_error` when there is one.
std::string Render(const std::vector<Row>& rows, const std::string& last_error);

}  // namespace varnu::status
