// A daemon's metrics as Prometheus sees them: the text of one scrape and a series' value in it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace varnu::testing {

// The text served at http://127.0.0.1:<port>/metrics; empty when nothing answered.
inline std::string Scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/metrics");
  return res && res->status == 200 ? res->body : std::string();
}

// The value of `series` (a name with its labels as the exposer writes them, such as
// `varnu_amqp_records_published_total{kind="readings"}`) in `text`; -1 when it is absent.
inline double MetricValue(const std::string& text, const std::string& series) {
  const std::string line = series + " ";
  size_t at = 0;
  if (text.compare(0, line.size(), line) != 0) {
    at = text.find("\n" + line);
    if (at == std::string::npos) return -1;
    ++at;
  }
  return std::atof(text.c_str() + at + line.size());
}

// Scrapes until `series` is at least `at_least` or 10 s passed; the last text. A counter
// may be counted just after what it counts was seen elsewhere (a confirm after delivery).
inline std::string ScrapeWhenAtLeast(int port, const std::string& series, double at_least) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = Scrape(port);
    if (MetricValue(text, series) >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return text;
}

}  // namespace varnu::testing
