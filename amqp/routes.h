// Command routes: per OPC UA service a config, write, cmd and rootnode route, and one
// create route, each a queue of its own bound to "vrn-box", consumed on the route
// connection and handled in order on the route's own thread. Node lists, browse roots and
// writes go to the connectors through the buffer; restarts and new services through the
// service manager. Nothing from a message reaches a command line or a file name.
#pragma once

#include <functional>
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

// How a set of routes lives on its connection.
struct RouteOptions {
  // Named quorum queues (RouteQueueName) instead of server-named ones that end with the
  // connection: with several brokers, so that the routes survive a node's loss and what is
  // sent while the bridge moves waits for it.
  bool quorum_queues = false;
  // Called on the route's thread when its deliveries end (connection or channel closed,
  // consumer cancelled). Without it: "Route closed unexpectedly: ... — restarting" and the
  // process ends.
  std::function<void(const std::string& binding_key)> on_end;
};

// The name of a route's quorum queue: "varnu-gateway." followed by its binding key, the
// same at every start, so that it finds what was kept for it.
std::string RouteQueueName(const std::string& binding_key);

// Registers the create route and the four routes of every service file in the service
// folder, each on a thread of its own, and returns.
void RegisterOpcuaServices(std::shared_ptr<BrokerConnection> conn, RouteOptions options = {});

}  // namespace varnu::amqp
