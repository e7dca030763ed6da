// An OPC UA connection for one activity of the connector (a browse, a reading or monitoring
// session, a write): the server's endpoints, the one the service file's security settings
// choose, the client certificate (loaded, or generated once), the user identity, the
// clamped secure-channel lifetime, the session, and a keep-alive that reads the server's
// clock until the connection is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "opcua/config.h"
#include "ua/client.h"

namespace varnu::opcua {

// The client's application URI: in the session's description and in a generated certificate.
inline constexpr char kApplicationUri[] = "urn:varnu-gateway:opcua-connector";

// The ua client options for `config` and the server's `endpoints`. An error is the whole
// fatal line ("Invalid security policy: ...", "quitting", "server returned no endpoints",
// "error validating input: ...", "Invalid private key"). `fell_back` tells whether the
// endpoint is the first one, taken because none matched the settings.
Result<ua::ClientOptions> ClientOptsFromFlags(const std::vector<ua::EndpointDescription>& endpoints,
                                              const OpcuaConfig& config, bool* fell_back = nullptr);

// A connected client and its keep-alive; closing (or destroying) it stops both.
class Connection {
 public:
  Connection(std::unique_ptr<ua::Client> client, std::chrono::nanoseconds keep_alive_interval);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ua::Client& client() { return *client_; }
  // Stops the keep-alive and closes the session, waiting at most `timeout` for the server.
  Status Close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void KeepAlive(std::chrono::nanoseconds interval);

  std::unique_ptr<ua::Client> client_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread keep_alive_;
};

// What opening a session with the configured server takes: its endpoints fetched, the
// client options for them, and the endpoint passed through the pin's gate (TrustEndpoint);
// a certificate to pin after the first session (`pin_after`) is staged already. Errors:
// "error getting endpoints: ...", "error connecting to OPCUA: ..." for a refused endpoint
// or certificate; a setting that cannot work at all is fatal.
struct PreparedConnection {
  ua::ClientOptions options;
  std::string pin_path;
  std::string offered_certificate;
  bool pin_after = false;
  std::string staged_pin;  // while pin_after: the pin staged for this connection
};
Result<PreparedConnection> PrepareConnection(const OpcuaConfig& config);

// Errors: "error getting endpoints: ...", "error creating OPCUA-Client: ...", "error
// connecting to OPCUA: ..."; a setting that cannot work at all is fatal.
Result<std::unique_ptr<Connection>> ConnectOpcua(const OpcuaConfig& config);
// The same, fatal on any error.
std::unique_ptr<Connection> ConnectToOPCUA(const OpcuaConfig& config);

}  // namespace varnu::opcua
