// Scraping the daemons' metrics for `varnu-gateway status`: a plain HTTP GET of /metrics
// under one deadline for the whole exchange (connecting, sending, the answer's every
// byte), so that a target that is silent or sends a byte now and then costs the deadline
// and no more; all targets at once, so that the command takes one deadline whatever they do.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "status/status.h"

namespace varnu::status {

// The body of a 200 answer to GET /metrics from `address` ("127.0.0.1:9703", "[::1]:9703"),
// at most `max_bytes`; nothing when the target refuses, answers otherwise, sends more, or
// has not finished within `deadline`.
std::optional<std::string> FetchMetrics(const std::string& address, std::chrono::milliseconds deadline,
                                        size_t max_bytes);

// Every target scraped at the same time, each within `deadline`; in the targets' order.
std::vector<std::optional<Scrape>> ScrapeAll(const std::vector<Target>& targets, std::chrono::milliseconds deadline,
                                             size_t max_bytes);

}  // namespace varnu::status
