/*
 * Loads the YAML settings into one process-wide AMQPConfig. CreateConfig writes a starter file if
 * there is none and then hands over to ReadConfig, which migrates old key names, adds missing keys
 * to the file, decodes it and stores the result in global_config. GlobalConfig and
 * ServiceConfigDir read that object without a lock, so loading has to finish before other threads
 * use them.
 */
#include "amqp/config.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "common/settings/settings.h"
#include "common/sys/files.h"

#ifndef VARNU_DEFAULT_AMQP_HOST
// Used when the build does not define its own default host.
#define VARNU_DEFAULT_AMQP_HOST "localhost"
#endif

namespace varnu::amqp {
namespace {

using log::ConfigLog;
using payload::Value;
using settings::Settings;

// Holds empty strings and lists until ReadConfig assigns it, which it does after a successful
// decode.
AMQPConfig global_config;

struct Default {
  // Not owned: must point to storage that outlives the entry, as the string literals below do.
  const char* key;
  Value value;
};

// The thirteen keys; a new file gets the first eleven, ReadConfig completes the rest.
std::vector<Default> ConfigDefaults() {
  // The order matters: CreateConfig takes the leading kNewFileKeys entries by index.
  return {
      {"url.amqp_protocol", Value::String("amqps")},
      {"url.amqp_host", Value::String(VARNU_DEFAULT_AMQP_HOST)},
      {"url.amqp_port", Value::String("5671")},
      {"url.amqp_user", Value::String("")},
      {"url.amqp_password", Value::String("")},
      {"url.amqp_vhost", Value::String("/")},
      {"debugmode", Value::Bool(false)},
      {"queue", Value::String("")},
      {"queuewidth", Value::String("500")},
      {"gatewayuid", Value::String("NOT_INITIALIZED")},
      {"pullrate", Value::String("*/5 * * * * *")},
      {"opcuaconfigpath", Value::String("/etc/varnu-gateway/")},
      {"grpc_urls", Value::List({Value::String("localhost:50100")})},
  };
}
// Covers indexes 0 to 10, "url.amqp_protocol" to "pullrate". Inserting a key among those shifts
// the cut unless this count changes with it.
constexpr size_t kNewFileKeys = 11;

constexpr settings::KeyMigration kConfigKeyMigrations[] = {{"url_grpc", "grpc_urls"}, {"urls_grpc", "grpc_urls"}};

// A missing file is not an error: `s` is left as it was, and ReadConfig then fills in the
// defaults. A file that exists but cannot be read is fatal.
void ReadOrDie(Settings& s, const std::string& path) {
  if (!std::filesystem::exists(path)) {
    ConfigLog().Infof("No config Found");
    return;
  }
  if (Status st = s.ReadFile(path); !st.ok()) ConfigLog().Fatalf("Error reading config file: {}", st.message());
}

Result<AMQPConfig> Decode(const Settings& s) {
  AMQPConfig c;
  // Moves a good value into its field and reduces every result type to a Status, so that getters
  // of different types fit in the one list below.
  const auto take = [&](auto result, auto& field) -> Status {
    if (!result.ok()) return result.status();
    field = std::move(result).value();
    return Status::Ok();
  };
  // The whole list is evaluated before the loop starts, so the error returned is the first in list
  // order. The grpc_tls_* and metrics_* keys have no entry in ConfigDefaults, hence ReadConfig
  // does not add them to the file.
  for (Status st : {take(s.GetString("url.amqp_protocol"), c.URL.AMQP_PROTOCOL),
                    take(s.GetString("url.amqp_host"), c.URL.AMQP_HOST),
                    take(s.GetString("url.amqp_port"), c.URL.AMQP_PORT),
                    take(s.GetString("url.amqp_user"), c.URL.AMQP_USER),
                    take(s.GetString("url.amqp_password"), c.URL.AMQP_PASSWORD),
                    take(s.GetString("url.amqp_vhost"), c.URL.AMQP_VHOST), take(s.GetBool("debugmode"), c.DebugMode),
                    take(s.GetString("queue"), c.Queue), take(s.GetString("queuewidth"), c.Queuewidth),
                    take(s.GetString("gatewayuid"), c.GatewayUID), take(s.GetString("pullrate"), c.PullRate),
                    take(s.GetString("opcuaconfigpath"), c.OpcuaConfigPath),
                    take(s.GetStringList("grpc_urls"), c.GrpcUrls), take(s.GetString("grpc_tls_ca"), c.GrpcTlsCa),
                    take(s.GetString("grpc_tls_cert"), c.GrpcTlsCert), take(s.GetString("grpc_tls_key"), c.GrpcTlsKey),
                    take(s.GetInt("metrics_port"), c.MetricsPort), take(s.GetString("metrics_host"), c.MetricsHost)}) {
    if (!st.ok()) return st;
  }
  return c;
}

}  // namespace

std::string ConfigFilePath() { return paths::ConfigFile("amqpConfig.yaml"); }

const AMQPConfig& GlobalConfig() { return global_config; }

// The root is put in front as plain text, with no separator added: root "/tmp/x" and
// "/etc/varnu-gateway/" give "/tmp/x/etc/varnu-gateway/".
std::string ServiceConfigDir() {
  if (global_config.OpcuaConfigPath.empty()) return paths::ConfigDir();
  // The configured folder lives under the same root as every other gateway path.
  return paths::Root() + global_config.OpcuaConfigPath;
}

// Has to run before the file is parsed, because ReadConfig treats a legacy name still present as
// fatal.
void MigrateConfig(const std::string& path) {
  auto applied = settings::MigrateLegacyKeys(path, kConfigKeyMigrations);
  if (!applied.ok()) ConfigLog().Fatalf("{}", applied.status().message());
  for (const settings::KeyMigration& m : *applied)
    ConfigLog().Infof("Migrated legacy config key '{}' to '{}'", m.LegacyKey, m.TargetKey);
}

AMQPConfig CreateConfig() {
  const std::string path = ConfigFilePath();
  MigrateConfig(path);
  if (std::filesystem::exists(path)) {
    ConfigLog().Infof("Config already exists");
  } else {
    Settings s;
    const auto defaults = ConfigDefaults();
    for (size_t i = 0; i < kNewFileKeys; ++i) s.SetDefault(defaults[i].key, defaults[i].value);
    // Environment values enter here, while the new file is written. ReadConfig does not enable
    // them, so a variable changed later does not affect an existing file.
    s.EnableEnvOverrides();
    if (Status st = s.WriteFile(path); !st.ok()) ConfigLog().Fatalf("Error creating config: {}", st.message());
    ConfigLog().Infof("Created Config");
  }
  // For a new file this also adds the two keys left out above, "opcuaconfigpath" and "grpc_urls",
  // from their defaults.
  return ReadConfig();
}

AMQPConfig ReadConfig() {
  const std::string path = ConfigFilePath();
  MigrateConfig(path);
  Settings s;
  ReadOrDie(s, path);
  for (const auto& [key, value] : s.FileTree().as_map()) {
    if (key == "url_grpc" || key == "urls_grpc")
      ConfigLog().Fatalf("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead.");
  }
  bool added = false;
  for (const Default& d : ConfigDefaults()) {
    // Keys already set are kept, so a default does not replace a configured value.
    if (s.IsSet(d.key)) continue;
    s.Set(d.key, d.value);
    // Saved after each added key, so a failed write stops at that key with the earlier ones
    // already stored.
    if (Status st = s.WriteFile(path); !st.ok()) ConfigLog().Fatalf("Error saving config: {}", st.message());
    added = true;
  }
  if (added) {
    // Starts again from an empty Settings so that what is decoded is what the file now holds.
    s = Settings();
    ReadOrDie(s, path);
  }
  auto config = Decode(s);
  if (!config.ok()) ConfigLog().Fatalf("Error unmarshaling config: {}", config.status().message());
  global_config = std::move(config).value();
  return global_config;
}

}  // namespace varnu::amqp
