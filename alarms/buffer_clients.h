// The collector's buffer clients: one per URLS_GRPC entry; every alarm goes to each.
#pragma once

#include "routes.grpc.pb.h"

namespace varnu::alarms {

// Creates the clients (no connection is made yet); a malformed address is fatal.
void ConnectToServices();
// SendData to every buffer in list order, each failure logged; nothing is retried.
void SendToServices(const routesgRPC::SendMessage& message);

}  // namespace varnu::alarms
