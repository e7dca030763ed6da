// One connection to the AMQP 0-9-1 broker (rabbitmq-c). rabbitmq-c connections are not
// thread-safe, so a connection has one owner thread that does all of its I/O: callers
// post publications to it and get their outcome back as a future; it keeps the heartbeat.
//
// Each publication goes on a channel of its own in confirm mode: it counts as sent only
// when the broker confirms it within its deadline. A negative confirm, a timeout or the
// broker closing the channel (an exchange that does not exist) is an error.
#pragma once

#include <chrono>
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
};

struct Publication {
  std::string exchange;
  std::string routing_key;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds deadline = std::chrono::seconds(5);
};

class BrokerConnection {
 public:
  // Opens the connection and logs in. `on_lost` is called once, on the owner thread, when
  // the connection ends other than by Close().
  static Result<std::unique_ptr<BrokerConnection>> Open(const BrokerSettings& settings,
                                                        std::function<void(const Status&)> on_lost = {});
  ~BrokerConnection();

  // Resolves when the broker confirms (Ok) or refuses it, its deadline passes, or the
  // connection is gone (the error says which).
  std::future<Status> Publish(Publication publication);
  void Close();

 private:
  struct Pending;
  struct State;
  explicit BrokerConnection(std::unique_ptr<State> state);
  void Run();

  std::unique_ptr<State> state_;
  std::thread owner_;
};

}  // namespace varnu::amqp
