// One connection to the AMQP 0-9-1 broker (rabbitmq-c). rabbitmq-c connections are not
// thread-safe, so a connection has one owner thread that does all of its I/O: callers
// post publications and consumers to it and get their outcome back as a future; it
// keeps the heartbeat and hands deliveries to the consumers' callbacks.
//
// Each publication goes on a channel of its own in confirm mode: it counts as sent only
// when the broker confirms it within its deadline. A negative confirm, a timeout or the
// broker closing the channel (an exchange that does not exist) is an error.
//
// Flow control: the connection announces connection.blocked. While the broker says it is
// blocked (a memory or disk alarm), publications wait (none is started, and the deadlines
// of those waiting for a confirm stand still) and the connection stays open. Writing a
// publication is bounded too: when the broker acknowledges nothing of it for its deadline
// (it stopped reading: paused, or a stalled link), the connection counts as lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/base/status.h"

namespace varnu::amqp {

struct BrokerSettings {
  std::string protocol = "amqp";  // "amqps": TLS, the broker's certificate and host name verified
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  int heartbeat_seconds = 60;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Bodies above this are not kept: the consumer is told the size and gets no body, so a
  // hostile publisher cannot make the bridge hold gigabytes.
  size_t max_delivery_bytes = 16u << 20;
};

struct Publication {
  std::string exchange;
  std::string routing_key;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds deadline = std::chrono::seconds(5);
};

struct Delivery {
  std::string routing_key;
  std::string body;
  size_t body_size = 0;  // as announced; above the limit `body` stays empty
  bool too_large = false;
  size_t received = 0;  // while it is being read
};

// A server-named queue (exclusive, not durable, not auto-deleted) bound to `exchange` with
// `binding_key`, consumed with automatic acknowledgement by an exclusive consumer. With a
// `queue` name instead: a durable quorum queue of that name, which a cluster keeps through
// the loss of a node and the consumer's absence, consumed by a consumer that is not
// exclusive (two routes of one key share it, each message handled once).
struct Consumer {
  std::string exchange;
  std::string binding_key;
  // Runs on the owner thread: must hand the delivery on and return at once.
  std::function<void(Delivery)> on_delivery;
  // Runs once, on the owner thread, when the consumer's stream ends: its channel closed,
  // the broker cancelled it, or the connection ended (Close() included).
  std::function<void(const Status&)> on_end;
  std::string queue;
};

// Which step of setting up a consumer failed.
enum class ConsumeStep { kNone, kChannel, kDeclare, kBind, kConsume };
struct ConsumeOutcome {
  ConsumeStep failed = ConsumeStep::kNone;
  Status status;
};

// The broker's word on flow control: blocked with its reason, or not (reason empty).
using FlowCallback = std::function<void(bool blocked, const std::string& reason)>;

class BrokerConnection {
 public:
  // Opens the connection, logs in and opens channel 1, which stays open. `on_lost` is
  // called once, on the owner thread, when the connection ends other than by Close();
  // `on_flow` on the owner thread at each connection.blocked and connection.unblocked.
  static Result<std::unique_ptr<BrokerConnection>> Open(const BrokerSettings& settings,
                                                        std::function<void(const Status&)> on_lost = {},
                                                        FlowCallback on_flow = {});
  ~BrokerConnection();

  // Resolves when the broker confirms (Ok) or refuses it, its deadline passes, or the
  // connection is gone (the error says which).
  std::future<Status> Publish(Publication publication);
  // Resolves when the consumer is registered or a step of setting it up failed.
  std::future<ConsumeOutcome> Consume(Consumer consumer);
  // Whether the broker has blocked publishing on this connection now.
  bool blocked() const;
  void Close();
  // Close() for a connection whose broker is taken for lost: no closing handshake (a node
  // that answers nothing would hold it for the RPC time-out). What waits fails as in Close().
  void Abandon();

 private:
  struct State;
  explicit BrokerConnection(std::unique_ptr<State> state);
  void Run();
  // Ends the connection when a publication's write stands still for its deadline.
  void WatchWrites();

  std::unique_ptr<State> state_;
  std::thread owner_;
  std::thread write_watch_;
};

}  // namespace varnu::amqp
