// The management portal as the connector's provisioning meets it: an HttpRecorder whose
// datapoint creation answers every datapoint with an id of its own (24 lower-case hex
// digits, counted up from 0xd0 in request order) and accepts everything else with 200.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <memory>

#include "tests/peers/http_recorder.h"

namespace varnu::testing {

inline constexpr char kDatapointsPath[] = "/api/v1/gateway/datapoints/create";

// The id the portal gives the n-th datapoint it creates (from 0).
inline std::string PortalDatapointId(size_t n) {
  char id[32];
  std::snprintf(id, sizeof id, "%024zx", 0xd0 + n);
  return id;
}

inline HttpRecorder::Responder ProvisioningPortal() {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [next](const RecordedRequest& r) {
    if (r.path != kDatapointsPath) return RecordedAnswer{};
    nlohmann::json data = nlohmann::json::array();
    for (const auto& point : nlohmann::json::parse(r.body, nullptr, false))
      data.push_back({{"mongoID", PortalDatapointId((*next)++)}, {"nodeID", point["Options"]}, {"path", point["Topic"]}});
    return RecordedAnswer{200, nlohmann::json{{"message", "created"}, {"data", data}}.dump()};
  };
}

}  // namespace varnu::testing
