// With several brokers listed (the nodes of a RabbitMQ cluster), the bridge keeps both of
// its connections, routes and publishing, on one node at a time, and moves both to the
// next node of the list when either is lost, instead of ending the process.
//
// Nodes are tried in the order listed, from the first at start and from the one after the
// lost node on a move, each once: the order is the operator's (the nearest node first, or
// gateways spread over the nodes by listing them in different orders), and a gateway never
// returns to a node that just failed before it tried the others. Publications unconfirmed
// when a node goes fail with its connection, and their readings are handed out again and
// published on the next node; pulls wait while there is no node. When no node takes both
// connections (at start; on a move, within kMoveLimit), the process ends as it does with
// one broker that refuses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amqp/broker_connection.h"
#include "common/base/status.h"

namespace varnu::amqp {

// How long a move tries every node, once a second, before the process ends.
inline constexpr std::chrono::seconds kMoveLimit{60};

class NodeFailover {
 public:
  explicit NodeFailover(std::vector<BrokerSettings> nodes);
  ~NodeFailover();
  NodeFailover(const NodeFailover&) = delete;
  NodeFailover& operator=(const NodeFailover&) = delete;

  // Connects to the first node that takes both connections, registers the routes there
  // and starts watching; none: "Error connecting to RabbitMQ Err:..." and the process ends.
  void Start();
  // The publishing connection of the node in use; null while moving.
  std::shared_ptr<BrokerConnection> Publishing() const;

 private:
  // What the connections' and routes' callbacks reach, which may run after the failover is
  // gone (a route's thread ends on its own).
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    uint64_t attempt = 0;  // of the connections in use or being opened
    bool lost = false, stopping = false;
    Status reason;
    // A loss of attempt `attempt` (any other is an earlier node's, closed on purpose).
    void Lost(uint64_t attempt, const Status& why);
    bool InUse(uint64_t attempt);
    bool Stopping();
  };

  // Opens both connections on nodes_[index] and registers the routes, as attempt `attempt`.
  Status ConnectTo(size_t index, uint64_t attempt);
  // Tries each node once, from `first` on; the error of the last when none took them.
  Status ConnectFrom(size_t first);
  void Watch();

  const std::vector<BrokerSettings> nodes_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Under shared_->mu.
  size_t current_ = 0;
  std::shared_ptr<BrokerConnection> routes_, publishing_;
  std::thread watcher_;
};

}  // namespace varnu::amqp
