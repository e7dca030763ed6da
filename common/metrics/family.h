// A metric family built at scrape time from values the daemon keeps anyway (atomic
// counters, store properties): what every collector here returns.
#pragma once

#include <prometheus/metric_family.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnu::metrics {

using Labels = std::map<std::string, std::string>;

inline prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                       const std::vector<std::pair<Labels, double>>& values) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  for (const auto& [labels, value] : values) {
    prometheus::ClientMetric m;
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    if (type == prometheus::MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
  }
  return f;
}

}  // namespace varnu::metrics
