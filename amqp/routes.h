// Command routes: per OPC UA service a config, write, cmd and rootnode route, and one
// create route, each a queue of its own bound to "vrn-box", consumed on the route
// connection and handled in order on the route's own thread. Node lists, browse roots and
// writes go to the connectors through the buffer; restarts and new services through the
// service manager. Nothing from a message reaches a command line or a file name.
#pragma once

#include <memory>
#include <string>

#include "amqp/broker_connection.h"
#include "common/base/status.h"
#include "common/payload/value.h"

namespace varnu::amqp {

// "<gw>.opcua_<id>.write.ns.<ns>.<type>.<identifier...>" → "ns=<ns>;<type>=<identifier>".
Result<std::string> NodeIdFromRoutingKey(const std::string& routing_key);
// The text a connector writes: true/false, strings as they are, numbers in the shortest
// form that reads back the same (exponent form outside 1e-4 .. 1e6). Nothing for null,
// lists and maps.
std::optional<std::string> WriteValueText(const payload::Value& value);

// The handlers, one delivery each (exposed for tests).
void HandleConfig(const std::string& id, const std::string& body);
void HandleRootNode(const std::string& id, const std::string& body);
void HandleRestart(const std::string& id, const std::string& body);
void HandleWrite(const std::string& id, const std::string& routing_key, const std::string& body);

// Registers the create route and the four routes of every service file in the service
// folder, each on a thread of its own, and returns.
void RegisterOpcuaServices(std::shared_ptr<BrokerConnection> conn);

}  // namespace varnu::amqp
