// What the buffer relays to the connector: node lists ("config"), browse roots
// ("rootnode") and writes ("cmd"), each checked against this instance before it is acted
// on; a write is answered with an "ack" reading.
#pragma once

#include <functional>
#include <string>

#include "common/payload/records.h"
#include "opcua/config.h"
#include "routes.grpc.pb.h"

namespace varnu::opcua {

struct CommandHandlers {
  // Performs one write; its outcome is only logged.
  std::function<void(const payload::CMD&)> write;
  // A node list (the broker's JSON bytes) or a browse root for this instance.
  std::function<void(const std::string& nodes)> set_nodes;
  std::function<void(const std::string& root_node)> set_root_node;
  // Sends a message to every buffer.
  std::function<void(const routesgRPC::SendMessage&)> send;
};

// Dispatches one relayed message by its type; other types are ignored. `service_id` is
// the instance's (INSTANCE_NAME); `config` gives the datapoint of an acknowledged node.
void ProcessData(const routesgRPC::SendMessage& message, const std::string& service_id, const OpcuaConfig& config,
                 const CommandHandlers& handlers);

// The acknowledgement of a write: the requested value as a text, the datapoint and path of
// the node when the node list holds it, stamped now.
payload::Data Acknowledgement(const payload::CMD& cmd, const OpcuaConfig& config);

}  // namespace varnu::opcua
