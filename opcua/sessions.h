// How the node list is divided among OPC UA sessions: active nodes that are not folders,
// MaxStoredNodes to a session, each session on a connection of its own.
#pragma once

#include <vector>

#include "opcua/config.h"

namespace varnu::opcua {

using Session = std::vector<NodeMapping>;

// Logs what was left out and each session's size. Empty when no node is to be read.
std::vector<Session> SplitNodesIntoSessions(const OpcuaConfig& config);

}  // namespace varnu::opcua
