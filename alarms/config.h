// alarmConfig.yaml (the collector's own settings) and the gateway identifier from
// amqpConfig.yaml. Both are loaded once at start-up and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/sys/file_watcher.h"

namespace varnu::alarms {

struct AlarmConfig {
  std::string GRAPHQL_URL;
  std::vector<std::string> URLS_GRPC;
  std::string GRAPHQL_USERNAME;
  std::string GRAPHQL_PASSWORD;
  bool DEBUGMODE = false;
  std::string MACHINERY;
  std::string GrpcTlsCa, GrpcTlsCert, GrpcTlsKey;  // mutual TLS to the buffers (proto/hub_tls.h)
  int64_t MetricsPort = 0;  // 0: no metrics
  std::string MetricsHost;  // loopback when empty
};

// The part of amqpConfig.yaml the collector reads (all as text).
struct AMQPConfig {
  std::string GatewayUID;
  std::string DebugMode;
  std::string Queue;
  std::string Queuewidth;
};

// Loads both files into GlobalConfig() and GlobalAMQPConfig(). A missing alarmConfig.yaml
// gives empty settings; a missing amqpConfig.yaml, or a file that cannot be read or
// decoded, is fatal (status 1).
void LoadConfig();
AlarmConfig ReadConfig();
AMQPConfig ReadAmqpConfig();

// Creates alarmConfig.yaml with its defaults (environment variables named like the keys in
// upper case supply values in this run) and ends the process with status 1 so that the next
// start loads it; does nothing when the file exists.
void CreateConfig();

const AlarmConfig& GlobalConfig();
const AMQPConfig& GlobalAMQPConfig();

// Watches alarmConfig.yaml: a write or re-creation logs "Config changed, restarting" and
// calls `restart`. Null when the watch could not be set up (logged).
std::unique_ptr<sys::FileWatcher> WatchConfig(std::function<void()> restart);

}  // namespace varnu::alarms
