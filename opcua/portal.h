// The management portal's HTTP API as the connector uses it: JSON requests with the
// service file's api_key (as a bearer token, or alone), to protocol://baseurl/<path>. Every request
// has a time limit, so a portal that accepts and never answers cannot hold the start-up.
#pragma once

#include <chrono>
#include <string>

#include "common/base/status.h"
#include "opcua/config.h"

namespace varnu::opcua {

struct PortalAnswer {
  long status = 0;
  std::string body;
};

// How the api key is presented: "Bearer <key>", or the key alone (datapoint creation).
enum class PortalAuth { kBearer, kKeyAlone };

struct PortalLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds total = std::chrono::seconds(30);
};

// "<protocol>://<baseurl><path>" from the service file's options.
std::string PortalUrl(const OpcuaOptions& options, std::string_view path);

// Sends `json_body` with `method` ("PATCH", "POST", ...). An error when no answer came
// (its text names the method and the address, like "Patch \"http://...\": ..."); any
// status code is an answer. The api key never appears in an error.
Result<PortalAnswer> CallPortal(const std::string& method, const std::string& url, const std::string& api_key,
                                const std::string& json_body, const PortalLimits& limits = {},
                                PortalAuth auth = PortalAuth::kBearer);

}  // namespace varnu::opcua
