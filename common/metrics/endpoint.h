// A daemon's metrics for Prometheus, in its text format at http://HOST:PORT/metrics, when
// the daemon's settings switch them on (off by default; on loopback unless `metrics_host`
// says otherwise, the rule of every listener here, IPv4 or IPv6), served by a ScrapeServer
// that idle clients cannot starve, with the process's own figures
// (process_cpu_seconds_total, process_resident_memory_bytes, process_threads,
// process_open_fds, process_start_time_seconds).
//
// A daemon that serves metrics writes its scrape target to
// /var/lib/varnu-gateway/metrics/<name>.json (Prometheus's file-based discovery format, with
// the labels `daemon` and, for a connector, `service`) and removes it when it ends cleanly:
// one Prometheus job with the glob of that folder scrapes the whole gateway, every
// connector instance included, without ports planned by hand.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace prometheus {
class Collectable;
}

namespace varnu::metrics {

class ScrapeServer;

struct Options {
  std::string host = "loopback";  // loopback, all, or one numeric address
  int port = 0;                    // 0: off
  std::string name;                // the target file's name: "buffer", "amqp", "alarms", "opcua_3"
  std::map<std::string, std::string> target_labels;  // {"daemon": "opcua", "service": "3"}
};

class Endpoint {
 public:
  // Serves what `collectables` collect (kept alive here) and the process's figures; an
  // error when the address cannot be bound.
  static Result<std::unique_ptr<Endpoint>> Start(const Options& options,
                                                 std::vector<std::shared_ptr<prometheus::Collectable>> collectables);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Where it serves, "127.0.0.1:9701".
  const std::string& address() const { return address_; }

 private:
  Endpoint() = default;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_;
  std::unique_ptr<ScrapeServer> server_;  // renders the collectables above: declared after them, it ends first
  std::string address_;
  std::string target_file_;
};

// The scrape target file's content for `address` with `labels`.
std::string TargetFile(const std::string& address, const std::map<std::string, std::string>& labels);

}  // namespace varnu::metrics
