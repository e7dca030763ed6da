// The service file of one connector instance, "opcuaConfig_<INSTANCE_NAME>.yaml" in the
// configuration folder: found from the environment, created with defaults (the run that
// creates it ends there), legacy keys migrated, missing keys filled in, loaded into the
// shared record and saved whole. Also the one value the connector takes from
// amqpConfig.yaml, the gateway identifier, and the installed gateway version.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnu::opcua {

struct NodeMapping {
  std::string NodeID;
  std::string MongoID;
  std::string Path;
  std::optional<bool> Active;  // unset counts as active; left out of the file when unset
  bool Folder = false;         // left out of the file when false

  bool IsActive() const { return Active.value_or(true); }
  friend bool operator==(const NodeMapping&, const NodeMapping&) = default;
};

struct AuthenticationOptions {
  std::string UserName;
  std::string Password;
  std::string EncryptMethod;
  std::string SignMethod;
  std::string AuthMode;
  friend bool operator==(const AuthenticationOptions&, const AuthenticationOptions&) = default;
};

struct OpcuaOptions {
  std::string URL_OPCUA;
  std::string ReadCycle;
  int64_t MonitorInterval = 0;
  double SamplingInterval = 0;
  int64_t SecureChannelLifetime = 0;
  double DeadBandValue = 0;
  int64_t MonitorWorkers = 0;
  bool MonitorEnabled = false;
  bool IntervalEnabled = false;
  bool BrowseEnabled = false;
  bool FailOnNull = false;
  std::string RootNode;
  // Keyed by the node identifier as the file holds it, folded to lower case by the reader;
  // the entry's NodeID keeps the identifier's own spelling.
  std::map<std::string, NodeMapping> Nodes;
  int64_t MaxStoredNodes = 0;
  bool EndpointMustExist = false;
  std::string CreateDpEndpoint;
  std::string BaseURL;
  std::string Protocol;
  bool GenCert = false;
  std::string KeyFile;
  std::string CertFile;
  // `pinservercert`: the server's certificate pinned on first use (opcua/server_pin.h); a
  // file without the key pins, and the key is written only when off.
  bool PinServerCert = true;
  friend bool operator==(const OpcuaOptions&, const OpcuaOptions&) = default;
};

struct OpcuaConfig {
  std::string Service_ID;
  std::vector<std::string> GrpcUrls;
  AuthenticationOptions AuthenticationOption;
  bool DebugMode = false;
  OpcuaOptions OpcuaOption;
  std::string Description;
  std::string GatewayUID;
  std::string Api_key;
  std::string Version;
  // Mutual TLS to the buffers (proto/hub_tls.h); written back only when set.
  std::string GrpcTlsCa, GrpcTlsCert, GrpcTlsKey;
  // Metrics: served on metrics_port + the service id (0: off), on metrics_host (loopback).
  int64_t MetricsPort = 0;
  std::string MetricsHost;
  friend bool operator==(const OpcuaConfig&, const OpcuaConfig&) = default;
};

// What the connector reads of amqpConfig.yaml.
struct AMQPConfig {
  std::string GatewayUID;
};

// Loads ".env" from the working folder (without overriding what is set) and gives
// INSTANCE_NAME ("" when unset).
std::string GetServiceID();
// "http" when PROTOCOL (trimmed) is "http" in any letter case, else "https".
std::string GetProtocol();

// Start-up: the values everything below relies on (the instance's identifier and file,
// amqpConfig.yaml, the fill-in defaults with the installed version), then the file:
// created with defaults and the process ended with status 1 when missing, else loaded into
// GlobalOPCUAConfig() with the effective gateway identifier. Fatal on an unusable file.
void CreateConfig();

// The instance's service file: "<config dir>/opcuaConfig_<ServiceId>.yaml".
std::string ConfigFilePath();
const std::string& ServiceId();

// Migrates, fills in missing keys (rewriting the file) and decodes the file. Fatal when
// it cannot.
OpcuaConfig ReadOpcuaConfig();
// Moves url_grpc / urls_grpc to grpc_urls in the file at `path`. Fatal when it cannot.
void MigrateConfig(const std::string& path);
// Writes `config` over the service file (atomically, mode 0640 or stricter) and makes it
// the current GlobalOPCUAConfig(). Fatal when the file cannot be written.
void SaveConfig(const OpcuaConfig& config);
// Applies `change` to a copy of the current configuration and, when it returns true,
// saves that like SaveConfig; one change at a time, each on the record the previous one
// saved, so that a change made meanwhile on another thread is never written over.
bool UpdateConfig(const std::function<bool(OpcuaConfig&)>& change);
// The same for the current record alone, without saving.
void UpdateGlobalOPCUAConfig(const std::function<void(OpcuaConfig&)>& change);
// The service file's text for `config`: keys in the order of the fields.
std::string EncodeConfig(const OpcuaConfig& config);

// amqpConfig.yaml; an empty record (logged) when it is missing or unusable.
AMQPConfig ReadAMQPConfig();
// The installed gateway version from the package manager, "" when it cannot be found
// (logged). Stores it as the current configuration's Version.
std::string GetVersion();

// The current configuration, replaced whole (never changed in place) so that readers on
// other threads always see a complete record.
std::shared_ptr<const OpcuaConfig> GlobalOPCUAConfig();
void SetGlobalOPCUAConfig(OpcuaConfig config);
const AMQPConfig& GlobalAMQPConfig();
// Start-up only (the main thread, before the activities start).
void SetGlobalAMQPConfig(AMQPConfig config);

}  // namespace varnu::opcua
