// amqpConfig.yaml: the bridge's settings and the gateway-wide ones (broker address for the
// buffer's health probe, the gateway identifier for the connector and the alarm
// collector). Created with defaults when missing, legacy keys migrated, missing keys
// completed; loaded once at start-up and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "common/base/status.h"

namespace varnu::amqp {

struct BrokerUrl {
  std::string AMQP_PROTOCOL;
  std::string AMQP_HOST;
  std::string AMQP_PORT;
  std::string AMQP_USER;
  std::string AMQP_PASSWORD;
  std::string AMQP_VHOST;
};

struct AMQPConfig {
  BrokerUrl URL;
  bool DebugMode = false;
  std::string Queue;
  std::string Queuewidth;
  std::string GatewayUID;
  std::string PullRate;
  std::string OpcuaConfigPath;
  std::vector<std::string> GrpcUrls;
  std::string GrpcTlsCa, GrpcTlsCert, GrpcTlsKey;  // mutual TLS to the buffer (proto/hub_tls.h)
  int64_t MetricsPort = 0;  // 0: no metrics
  std::string MetricsHost;  // loopback when empty
};

// "<config dir>/amqpConfig.yaml".
std::string ConfigFilePath();

// Makes sure the file exists (environment variables named like the keys in upper case
// supply the values of a new file), then ReadConfig. Failures are fatal (status 1).
AMQPConfig CreateConfig();
// Migrates, completes and decodes the file; stores the result in GlobalConfig().
AMQPConfig ReadConfig();
// Rewrites the legacy keys url_grpc and urls_grpc to grpc_urls. Errors are fatal.
void MigrateConfig(const std::string& path);

// The settings loaded at start-up; set once before any other thread starts.
const AMQPConfig& GlobalConfig();

// OPCUACONFIGPATH, or the configuration folder when it is empty or nothing is loaded.
std::string ServiceConfigDir();

}  // namespace varnu::amqp
