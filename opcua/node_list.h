// Changes of the node list and the browse root from outside: a pushed node list merged into
// the stored one (it adds and updates, only an explicitly empty list clears), the datapoint
// ids of provisioning, and a pushed browse root. Every applied change is saved and ends the
// process with status 1, so that the instance starts again on the changed file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "opcua/config.h"

namespace varnu::opcua {

// One entry of a node-list document ({"nodeIds": [...]}).
struct PushedNode {
  int64_t NamespaceIndex = 0;
  std::string IdentifierType;  // "numeric", "string", "guid", "boolean", ...
  std::string Identifier;
  std::string UID;   // empty keeps the stored datapoint id
  std::string Path;  // empty keeps the stored path
  std::optional<bool> Active;
};

// The entries under "nodeIds"; none for a blank document.
Result<std::vector<PushedNode>> DecodeNodeIds(std::string_view document);
// The document is an explicitly empty list: {"nodeIds": []} (or "nodeids"), or [].
bool NodesCleared(std::string_view document);
// `nodes` with the entries merged in, in order; entries that cannot be keyed are logged and
// skipped.
std::map<std::string, NodeMapping> MergeNodeIds(std::map<std::string, NodeMapping> nodes,
                                                const std::vector<PushedNode>& entries);
void LogNodeState(const std::map<std::string, NodeMapping>& nodes);

// Apply, save, and end the process; an undecodable document changes nothing and returns.
void SetNodeIds(const std::string& document);
// Apply, save, and end the process; an empty or unparsable root, or the same root with
// browsing already on, changes nothing and returns.
void SetRootNodeConfig(const std::string& root_node);

}  // namespace varnu::opcua
