/*
 * Answers /healthz by trying the connections at the moment of the request; no result is cached.
 * The handler asks the counters for a store failure first, then probes the broker through
 * BrokerReachable and the OPC UA servers through PlcReachable, both of which end in TcpReachable.
 * The constructor binds the port, starts the serving thread and waits until it runs; the
 * destructor stops the server and joins the thread, so the members the handler reads outlive it.
 */
#include "buffer/health.h"
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "common/base/host_list.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/sys/tcp.h"

namespace varnu::buffer {
namespace {

using log::Log;

}  // namespace

bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  // The brackets are for the log line, so that "::1" and 4840 read as [::1]:4840; DialTcp gets the
  // bare host.
  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  Log().Debugf("Testing following address: {}", address);
  if (host.empty() || port.empty()) return false;
  auto fd = sys::DialTcp(host, port, limit);
  if (!fd.ok()) return false;
  ::close(*fd);
  return true;
}

Result<std::pair<std::string, std::string>> OpcuaProbeAddress(const std::string& url) {
  // scheme "://" authority [path]; without "//" there is no host part.
  const size_t scheme_end = url.find("://");
  // The empty pair means "no host", not a syntax error; PlcReachable tests for it and reports it
  // separately.
  if (scheme_end == std::string::npos || scheme_end == 0) return std::pair<std::string, std::string>{};
  for (size_t i = 0; i < scheme_end; ++i) {
    const char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return Status::Error("parse \"" + RedactUrl(url) + "\": invalid scheme");
  }
  std::string authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user part, so a password may contain one: "user:p@ss@plc1:4841" leaves
  // "plc1:4841".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority, port = "4840";
  // An IPv6 address has colons of its own, so its port is looked for only behind the ']'. The host
  // is returned without brackets, the form TcpReachable takes.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return Status::Error("parse \"" + RedactUrl(url) + "\": missing ']' in host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Covers a colon with nothing behind it, as in "plc1:".
  if (port.empty()) port = "4840";
  return std::pair{host, port};
}

std::pair<bool, std::string> BrokerReachable(const AMQPConfig& amqp) {
  auto brokers = ParseHostList(amqp.AmqpHost, amqp.AmqpPort);
  // One broker, or a setting that is no list: probed and named as it stands.
  if (!brokers.ok() || brokers->size() == 1)
    return {TcpReachable(amqp.AmqpHost, amqp.AmqpPort, std::chrono::milliseconds(500)),
            amqp.AmqpHost + ":" + amqp.AmqpPort};
  // The nodes of a cluster: any one that accepts will do, as it does for the bridge.
  std::string tried;
  // The nodes are tried one after the other with half a second each, so three that do not answer
  // can hold the request for about 1.5 seconds. `tried` collects their names for the log in case
  // none accepts.
  for (const HostPort& b : *brokers) {
    if (TcpReachable(b.host, std::to_string(b.port), std::chrono::milliseconds(500))) return {true, b.Display()};
    tried += (tried.empty() ? "" : ",") + b.Display();
  }
  return {false, tried};
}

bool PlcReachable(const std::vector<OpcuaConfig>& configs) {
  // Every server has to accept, and the first failure ends the search. A URL without a usable host
  // counts as a failure, while an empty list passes, so a gateway without OPC UA services can
  // still be healthy.
  for (const OpcuaConfig& c : configs) {
    auto address = OpcuaProbeAddress(c.UrlOpcua);
    if (!address.ok()) {
      Log().Errorf("Couldnt extract host: {}", address.status().message());
      return false;
    }
    if (address->first.empty()) {
      Log().Errorf("Empty host in URL: {}", RedactUrl(c.UrlOpcua));
      return false;
    }
    if (!TcpReachable(address->first, address->second, std::chrono::seconds(1))) return false;
  }
  return true;
}

HealthServer::HealthServer(AMQPConfig amqp, std::vector<OpcuaConfig> opcua, std::string host, int port,
                           const Counters* counters)
    : amqp_(std::move(amqp)), opcua_(std::move(opcua)), counters_(counters), server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request&, httplib::Response& res) {
    try {
      // This comes first because it needs no network wait: a buffer that cannot store is unhealthy
      // whatever the probes would say.
      if (counters_ != nullptr) {
        if (std::optional<std::string> failure = counters_->StoreFailure()) {
          res.status = 503;
          res.set_content("persistent buffer cannot store: " + *failure + "\n", "text/plain; charset=utf-8");
          return;
        }
      }
      const auto [amqp_ok, broker] = BrokerReachable(amqp_);
      const bool plc_ok = PlcReachable(opcua_);
      Log().Debugf("healthz: amqpOK={} plcOK={} opcuaConfigs={} broker={}", amqp_ok, plc_ok, opcua_.size(), broker);
      if (amqp_ok && plc_ok) {
        res.status = 200;
        res.set_content("ok\n", "text/plain; charset=utf-8");
        return;
      }
      Log().Warnf("healthz failing: amqpOK={} plcOK={} broker={}", amqp_ok, plc_ok, broker);
      res.status = 503;
      res.set_content("broker or OPC not reachable\n", "text/plain; charset=utf-8");
    } catch (const std::exception& e) {
      Log().Errorf("health handler panic: {}", e.what());
      res.status = 503;
      res.set_content("health handler panic\n", "text/plain; charset=utf-8");
    }
  };
  // Any method.
  server_->Get("/healthz", handler);
  server_->Post("/healthz", handler);
  server_->Put("/healthz", handler);
  server_->Delete("/healthz", handler);
  server_->Patch("/healthz", handler);
  server_->Options("/healthz", handler);
  // Address reuse only: without SO_REUSEPORT a port another program holds makes the bind
  // fail instead of sharing its connections.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Binding here, not on the thread, lets the constructor see a failure. It then returns without
  // starting thread_, which is why the destructor asks joinable().
  if (!server_->bind_to_port(host, port)) {
    Log().Errorf("health server failed: listen tcp {}:{}: address already in use or not available", host, port);
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost; start fully before going on.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HealthServer::~HealthServer() {
  // stop() makes listen_after_bind return, which lets the join finish. A std::thread destroyed
  // while still joinable would terminate the process.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool HealthServer::WaitUntilListening(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // After a failed bind the server does not start running, so the call waits out the whole timeout
  // before it returns false.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varnu::buffer
