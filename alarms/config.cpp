/*
 * Reads two YAML files into a pair of process-wide structs, can write an alarm file with defaults,
 * and watches that file for changes. LoadConfig fills both globals through ReadConfig and
 * ReadAmqpConfig, and the accessors hand out references to them without a lock, so loading must be
 * finished before other threads read. A file that cannot be read, decoded or written ends in
 * Fatalf instead of a returned status.
 */
#include "alarms/config.h"

#include <filesystem>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/settings/settings.h"

namespace varnu::alarms {
namespace {

using log::ConfigLog;
using payload::Value;
using settings::Settings;

AlarmConfig global_config;
AMQPConfig global_amqp_config;

std::string AlarmFile() { return paths::ConfigFile("alarmConfig.yaml"); }
std::string AmqpFile() { return paths::ConfigFile("amqpConfig.yaml"); }

// Moves a good value into `field` and leaves the field at its default on an error, so a caller can
// read many keys in one list and look at the statuses afterwards.
template <class T>
Status Take(Result<T> result, T& field) {
  if (!result.ok()) return result.status();
  field = std::move(result).value();
  return Status::Ok();
}

}  // namespace

AlarmConfig ReadConfig() {
  AlarmConfig c;
  if (!std::filesystem::exists(AlarmFile())) {
    ConfigLog().Infof("No config Found");
    return c;
  }
  Settings s;
  if (Status st = s.ReadFile(AlarmFile()); !st.ok()) ConfigLog().Fatalf("Error reading config file: {}", st.message());
  // The braced list is built completely, left to right, before the loop starts: every key is read,
  // and the first bad one in list order is the one reported.
  for (Status st : {Take(s.GetString("graphql_url"), c.GRAPHQL_URL), Take(s.GetStringList("urls_grpc"), c.URLS_GRPC),
                    Take(s.GetString("graphql_username"), c.GRAPHQL_USERNAME),
                    Take(s.GetString("graphql_password"), c.GRAPHQL_PASSWORD), Take(s.GetBool("debugmode"), c.DEBUGMODE),
                    Take(s.GetString("machinery"), c.MACHINERY), Take(s.GetString("grpc_tls_ca"), c.GrpcTlsCa),
                    Take(s.GetString("grpc_tls_cert"), c.GrpcTlsCert), Take(s.GetString("grpc_tls_key"), c.GrpcTlsKey),
                    Take(s.GetInt("metrics_port"), c.MetricsPort), Take(s.GetString("metrics_host"), c.MetricsHost)}) {
    if (!st.ok()) ConfigLog().Fatalf("Error unmarshaling config: {}", st.message());
  }
  return c;
}

AMQPConfig ReadAmqpConfig() {
  AMQPConfig c;
  if (!std::filesystem::exists(AmqpFile())) ConfigLog().Fatalf("No config found");
  Settings s;
  if (Status st = s.ReadFile(AmqpFile()); !st.ok()) ConfigLog().Fatalf("Error reading config file: {}", st.message());
  for (Status st : {Take(s.GetString("gatewayuid"), c.GatewayUID), Take(s.GetString("debugmode"), c.DebugMode),
                    Take(s.GetString("queue"), c.Queue), Take(s.GetString("queuewidth"), c.Queuewidth)}) {
    if (!st.ok()) ConfigLog().Fatalf("Error unmarshaling config: {}", st.message());
  }
  return c;
}

// Assigns over the existing globals: a second call would change the strings under whoever still
// holds a reference from GlobalConfig().
void LoadConfig() {
  global_config = ReadConfig();
  global_amqp_config = ReadAmqpConfig();
}

void CreateConfig() {
  if (std::filesystem::exists(AlarmFile())) {
    ConfigLog().Infof("Config already exists");
    return;
  }
  // The grpc_tls_* and metrics_* keys that ReadConfig also reads get no default here; a key added
  // there is not added here by itself.
  Settings s;
  s.SetDefault("graphql_url", Value::String("wss://localhost/graphql/"));
  s.SetDefault("urls_grpc", Value::List({Value::String("localhost:50100"), Value::String("localhost:50101")}));
  s.SetDefault("graphql_username", Value::String(""));
  s.SetDefault("graphql_password", Value::String(""));
  s.SetDefault("debugmode", Value::Bool(false));
  s.SetDefault("machinery", Value::String(""));
  s.EnableEnvOverrides();
  // The file holds the GraphQL password: readable by its owner and group only (0640).
  if (Status st = s.WriteFile(AlarmFile()); !st.ok()) ConfigLog().Fatalf("Error creating config: {}", st.message());
  ConfigLog().Infof("Created Config");
  log::ExitProcess(1);
}

const AlarmConfig& GlobalConfig() { return global_config; }
const AMQPConfig& GlobalAMQPConfig() { return global_amqp_config; }

// Covers alarmConfig.yaml only; an edit of amqpConfig.yaml does not call `restart` through this
// watcher.
std::unique_ptr<sys::FileWatcher> WatchConfig(std::function<void()> restart) {
  return settings::WatchForRestart(AlarmFile(), std::move(restart));
}

}  // namespace varnu::alarms
