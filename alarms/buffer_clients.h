// The collector's buffer clients: one per URLS_GRPC entry; every alarm goes to each.
//
// Each buffer has its own bounded queue and a few delivery threads, so a buffer that is
// slow or frozen holds up neither the subscription nor the other buffers, and the number
// of threads stays fixed however fast alarms arrive.
#pragma once

#include <chrono>
#include <cstddef>

#include "routes.grpc.pb.h"

namespace varnu::alarms {

// A SendData the buffer has not answered by then has failed.
inline constexpr std::chrono::seconds kSendDeadline{5};
// Per buffer: alarms waiting for it, and threads delivering them.
inline constexpr size_t kMaxQueuedAlarms = 1000;
inline constexpr int kDeliveryThreads = 4;
inline constexpr std::chrono::seconds kRetryPause{1};

// Creates the clients and their delivery threads (no connection is made yet); a
// malformed address is fatal.
void ConnectToServices();
// Queues the message for every buffer and returns at once. A buffer whose queue is full is
// logged and skipped; one that is down, busy or cannot store is offered the message again
// each kRetryPause (logged at the first failure and once a minute) until it takes it; one
// that refuses it as malformed is logged and skipped.
void SendToServices(const routesgRPC::SendMessage& message);
// Waits up to `timeout` for every queued message to be delivered or given up.
void WaitForDeliveries(std::chrono::milliseconds timeout);

}  // namespace varnu::alarms
