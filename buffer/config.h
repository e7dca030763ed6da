// The buffer's settings file (bufferConfig.yaml) and the two gateway files it reads at
// start-up only to know what the health endpoint probes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/sys/file_watcher.h"
#include "common/sys/signals.h"

namespace varnu::buffer {

// When the stores on disk make their write-ahead log durable (persistent_sync): never but
// at a planned stop ("off"), every `period` ("1000", the default), or before a batch is
// acknowledged ("always").
struct SyncPolicy {
  enum class Mode { kOff, kPeriodic, kAlways };
  Mode mode = Mode::kPeriodic;
  std::chrono::milliseconds period{1000};
  bool operator==(const SyncPolicy&) const = default;
};
// "off", "always" or a period in milliseconds (1 to 3,600,000), as a number or a text.
Result<SyncPolicy> ParseSyncPolicy(std::string_view text);

struct Config {
  int64_t MemoryBuffer = 0;  // records
  bool MemoryBufferEnabled = false;
  int64_t PersistanceBuffer = 0;  // value-log file size, bytes
  bool DebugMode = false;
  int64_t ValueThreshold = 0;  // bytes
  bool HealthCheck = false;
  int64_t GrpcPort = 0;
  std::string GrpcHost;    // see buffer/listen.h
  std::string HealthHost;
  int64_t MetricsPort = 0;  // 0: no metrics
  std::string MetricsHost;  // as GrpcHost
  std::string GrpcTlsCa, GrpcTlsCert, GrpcTlsKey;  // see proto/hub_tls.h
  std::string Namespace;
  SyncPolicy PersistentSync;  // not written into the file: one without the key runs with the default
  std::vector<std::string> WhiteListTagPatterns;
  std::map<std::string, std::vector<std::string>> CategoryPatterns;  // names in lower case

  bool UseMemoryBuffer() const { return MemoryBufferEnabled && MemoryBuffer > 0; }
  bool IsCustomerBuffer() const { return !WhiteListTagPatterns.empty() || !CategoryPatterns.empty(); }
};

// Broker address from amqpConfig.yaml, for the health probe.
struct AMQPConfig {
  std::string AmqpHost;
  std::string AmqpPort;
};

// Endpoint of one OPC UA service file, for the health probe.
struct OpcuaConfig {
  std::string Path;
  std::string UrlOpcua;
};

struct LoadedConfig {
  Config config;
  AMQPConfig amqp;
  std::vector<OpcuaConfig> opcua;
  std::string instance_name;
  std::string config_path;
};

// INSTANCE_NAME, logged when set. Names that could leave the configuration folder are
// fatal.
std::string InitInstanceFromEnv();
// The buffer file's path: the custom one, or bufferConfig[-<instance>].yaml in the
// configuration folder.
std::string ConfigPath(const std::string& custom_path, const std::string& instance_name);

// Reads, creates or completes all settings as at start-up; the failures the daemon cannot
// run with are fatal (status 1) through the configuration logger.
LoadedConfig CreateConfig(const std::string& custom_path, const std::string& instance_name);

// The pieces, for tests.
Result<Config> ReadConfig(const std::string& path, const std::string& instance_name);
AMQPConfig ReadAMQPConfig();
std::vector<OpcuaConfig> ReadOpcuaEcoSystem();

// Watches the buffer file; the first write or re-creation notifies `restart`, later ones
// only log.
Result<std::unique_ptr<sys::FileWatcher>> WatchConfig(const std::string& path, sys::Notification& restart);

}  // namespace varnu::buffer
