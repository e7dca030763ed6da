// The local health endpoint: GET (any method) /healthz answers 200 "ok" when the broker
// and every configured OPC UA server accept TCP connections, 503 otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffer/config.h"
#include "buffer/store.h"

namespace httplib {
class Server;
}

namespace varnu::buffer {

bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds limit);
// The host and port an OPC UA endpoint URL is probed at (port 4840 when none is given).
Result<std::pair<std::string, std::string>> OpcuaProbeAddress(const std::string& url);
bool PlcReachable(const std::vector<OpcuaConfig>& configs);
// Whether the broker accepts a TCP connection, and which: with several listed
// ("host[:port],..."), the first that does, or all of them when none does.
std::pair<bool, std::string> BrokerReachable(const AMQPConfig& amqp);

class HealthServer {
 public:
  // Serves on host:port on a thread of its own; a failure to listen is logged and the
  // server is gone (the rest of the buffer runs on).
  // With `counters`, a persistent buffer that refuses batches (a full disk) fails the check too.
  HealthServer(AMQPConfig amqp, std::vector<OpcuaConfig> opcua, std::string host = "127.0.0.1", int port = 8081,
               const Counters* counters = nullptr);
  ~HealthServer();
  // For tests: waits until the server accepts connections or failed to start.
  bool WaitUntilListening(std::chrono::milliseconds timeout);

 private:
  const AMQPConfig amqp_;
  const std::vector<OpcuaConfig> opcua_;
  const Counters* const counters_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace varnu::buffer
