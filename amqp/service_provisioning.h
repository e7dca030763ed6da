// New OPC UA services ordered from the broker: the next free number, a service file cloned
// from the lowest-numbered one (same endpoint and credentials, no nodes, no browse root,
// browsing off), the connector instance enabled and started, then a restart of the bridge
// so that the new service's routes exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace varnu::amqp {

inline constexpr size_t kMaxServices = 20;

std::string ServiceConfigPath(const std::string& dir, const std::string& id);
// Numbers of the folder's opcuaConfig_<n>.yaml files, ascending; empty when the folder
// cannot be listed (logged).
std::vector<int64_t> ExistingServiceIds(const std::string& dir);
// The template with the new identifier, its description, and no nodes, browse root or
// browsing, as YAML.
Result<std::string> CloneServiceConfig(const std::string& template_path, const std::string& id);
// Writes the new service's file (when there is one to clone) and gives its identifier.
Result<std::string> CreateOpcuaService();

// The create route's handler. Ends the process after a service was created and started.
void HandleCreateRequest(const std::string& body);

}  // namespace varnu::amqp
