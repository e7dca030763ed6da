/*
 * Start connects on the caller's thread, then a watcher thread sleeps until a loss is reported and
 * moves both connections along the list. Each try of a node gets a new attempt number, which its
 * callbacks carry; a report whose number is no longer current is ignored. The callbacks touch only
 * the Shared block, whose mutex also guards the connection pointers. Connections are closed or
 * abandoned outside that mutex, because a loss report takes it too.
 */
#include "amqp/node_failover.h"

#include "amqp/exit.h"
#include "amqp/metrics.h"
#include "amqp/publishing.h"
#include "amqp/routes.h"
#include "common/log/logger.h"

namespace varnu::amqp {
namespace {
using log::Log;
}  // namespace

// Only the first loss of the current attempt counts. When both connections of a node fail
// together, the second report finds lost already set, and a single move follows.
void NodeFailover::Shared::Lost(uint64_t of, const Status& why) {
  {
    std::lock_guard lock(mu);
    if (of != attempt || lost || stopping) return;
    lost = true;
    reason = why;
  }
  changed.notify_all();
}

bool NodeFailover::Shared::Stopping() {
  std::lock_guard lock(mu);
  return stopping;
}

bool NodeFailover::Shared::InUse(uint64_t of) {
  std::lock_guard lock(mu);
  return of == attempt && !lost && !stopping;
}

NodeFailover::NodeFailover(std::vector<BrokerSettings> nodes) : nodes_(std::move(nodes)) {}

// The number is raised before anything closes, so these closings are not taken for losses. The
// watcher is joined before the connections taken out here are closed.
NodeFailover::~NodeFailover() {
  std::shared_ptr<BrokerConnection> routes, publishing;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    ++shared_->attempt;  // what ends from here on is no loss
    routes = std::move(routes_);
    publishing = std::move(publishing_);
  }
  shared_->changed.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (publishing) publishing->Close();
  if (routes) routes->Close();
}

void NodeFailover::Start() {
  if (Status s = ConnectFrom(0); !s.ok()) Log().Fatalf("Error connecting to RabbitMQ Err:{} ", s.message());
  watcher_ = std::thread([this] { Watch(); });
}

std::shared_ptr<BrokerConnection> NodeFailover::Publishing() const {
  std::lock_guard lock(shared_->mu);
  return publishing_;
}

// The caller has already made `attempt` current, so a loss is accepted from the moment the first
// connection opens.
Status NodeFailover::ConnectTo(size_t index, uint64_t attempt) {
  const BrokerSettings& node = nodes_[index];
  const auto on_lost = [shared = shared_, attempt](const Status& why) { shared->Lost(attempt, why); };
  auto routes = BrokerConnection::Open(node, on_lost);
  if (!routes.ok()) return routes.status();
  std::shared_ptr<BrokerConnection> route_conn(std::move(routes).value());
  auto publishing = BrokerConnection::Open(node, on_lost, WatchFlow(BrokerName(node)));
  if (!publishing.ok()) {
    // A node has to take both connections; one that takes only the first is given up whole.
    route_conn->Close();
    return publishing.status();
  }
  std::shared_ptr<BrokerConnection> publishing_conn(std::move(publishing).value());
  {
    std::lock_guard lock(shared_->mu);
    // Only the destructor can have raised the number meanwhile, since Start and the watcher never
    // connect at the same time. The new connections are then not stored.
    if (attempt != shared_->attempt) return Status::Error("the bridge is stopping");
    current_ = index;
    routes_ = route_conn;
    publishing_ = publishing_conn;
  }
  Metrics().connected = 2;
  Metrics().routes = 0;
  Metrics().SetBroker(BrokerName(node));
  Log().Infof("AMPQ connected");
  Log().Infof("Broker in use: {} ({} of {} listed)", BrokerName(node), index + 1, nodes_.size());
  RouteOptions options;
  options.quorum_queues = true;
  options.on_end = [shared = shared_, attempt](const std::string& key) {
    // Keeps the log quiet for routes of an earlier node. Lost checks the number again under the
    // lock, as it may change between the two calls.
    if (!shared->InUse(attempt)) return;  // its connection was closed on purpose, or is lost already
    Log().Errorf("Route closed unexpectedly: {} — moving to the next broker", key);
    shared->Lost(attempt, Status::Error("route " + key + " closed"));
  };
  // Called without the mutex held, because on_end locks it.
  RegisterOpcuaServices(route_conn, std::move(options));
  return Status::Ok();
}

Status NodeFailover::ConnectFrom(size_t first) {
  Status last;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Wraps round the list: with 3 nodes and first = 2 the order is 2, 0, 1. Watch can therefore
    // pass current_ + 1 even after the last node.
    const size_t index = (first + i) % nodes_.size();
    uint64_t attempt = 0;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->stopping) return Status::Error("the bridge is stopping");
      attempt = ++shared_->attempt;
    }
    last = ConnectTo(index, attempt);
    if (last.ok()) return last;
    Log().Warnf("Broker {} not usable: {}", BrokerName(nodes_[index]), last.message());
    // The node's name goes into the status, so the final error tells which broker gave it.
    last = Status::Error(BrokerName(nodes_[index]) + ": " + last.message());
  }
  return last;
}

void NodeFailover::Watch() {
  for (;;) {
    std::shared_ptr<BrokerConnection> routes, publishing;
    Status why;
    size_t from = 0;
    {
      std::unique_lock lock(shared_->mu);
      shared_->changed.wait(lock, [&] { return shared_->lost || shared_->stopping; });
      if (shared_->stopping) return;
      why = shared_->reason;
      // From here on Publishing() returns null, until ConnectTo stores a new connection.
      routes = std::move(routes_);
      publishing = std::move(publishing_);
      from = current_ + 1;
      ++shared_->attempt;  // the routes that end as their connection closes below end quietly
      shared_->lost = false;
    }
    Metrics().connected = 0;
    Metrics().routes = 0;
    Metrics().SetBroker("");
    Log().Errorf("AMQP connection lost: {} — moving to the next broker", why.message());
    // Unconfirmed publications fail here, and their readings go back to the buffer. The
    // node is lost: no goodbye to it (a paused one would hold each for its time-out).
    if (publishing) publishing->Abandon();
    if (routes) routes->Abandon();
    // A cluster that loses a node elects new leaders for its queues meanwhile, and may
    // refuse a consumer for a few seconds: every node is tried again for a while first.
    Status s = ConnectFrom(from);
    // Each pass goes through the whole list, the lost node last. The limit is checked only between
    // passes, so a slow pass can run beyond kMoveLimit. The pause of a second ends early when the
    // failover is stopping.
    for (const auto until = std::chrono::steady_clock::now() + kMoveLimit;
         !s.ok() && !shared_->Stopping() && std::chrono::steady_clock::now() < until;) {
      std::unique_lock lock(shared_->mu);
      shared_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return shared_->stopping; });
      lock.unlock();
      s = ConnectFrom(from);
    }
    if (!s.ok()) {
      if (shared_->Stopping()) return;
      Log().Errorf("Error connecting to RabbitMQ Err:{} ", s.message());
      // ExitProcess never returns, so it gets a thread of its own and the watcher can still end
      // and be joined.
      std::thread([] { ExitProcess(); }).detach();
      return;
    }
    // Counts only moves that succeeded; the first connection made by Start is not one.
    ++Metrics().moves;
  }
}

}  // namespace varnu::amqp
