/*
 * Turns the settings on disk into the values the buffer starts with. CreateConfig sets the order:
 * it settles the file's path, makes the configuration folder when no custom path is given, reads
 * the broker and OPC UA addresses, writes a new settings file if none exists, then hands that file
 * to ReadConfig. New and old files are thus completed and decoded in one place. ReadConfig returns
 * a value it cannot decode as an error, which CreateConfig makes fatal; a settings file that
 * cannot be read or written is fatal at once.
 */
#include "buffer/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "common/base/ascii.h"
#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/settings/settings.h"

namespace varnu::buffer {
namespace fs = std::filesystem;
using log::ConfigLog;
using settings::Settings;
using settings::Value;

namespace {

// CreateConfig skips a key whose new_file is null and leaves it to ReadConfig, which adds
// `missing` when the file lacks the key. That is how grpc_port gets 50100 in a new file too.
struct Default {
  const char* key;
  Value new_file;
  Value missing;
};

// The two columns differ on purpose: a new file starts quiet (debug off, 512-byte
// threshold); an old file that lacks the keys gets the values older releases ran with.
std::vector<Default> Defaults() {
  return {
      {"memorybuffer", Value::Int(2000), Value::Int(2000)},
      {"memorybuffer_enabled", Value::Bool(true), Value::Bool(true)},
      {"persistancebuffer", Value::Int(67108864), Value::Int(67108864)},
      {"debugmode", Value::Bool(false), Value::Bool(true)},
      {"valuethreshold", Value::Int(512), Value::Int(128)},
      {"healthcheck", Value::Bool(false), Value::Bool(false)},
      {"grpc_port", Value(), Value::Int(50100)},  // only through the missing-key step
      // The hub carries writes to PLCs: off the network unless an operator says otherwise.
      {"grpc_host", Value::String("loopback"), Value::String("loopback")},
      {"health_host", Value::String("loopback"), Value::String("loopback")},
  };
}

// An empty name passes, which ReadConfig needs for a buffer without a namespace. The dots are
// refused only as the whole name, so "a..b" is accepted; with no slash in it, it stays a single
// path component.
bool SafeName(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

Result<Config> Decode(const Settings& s) {
  Config c;
  const auto take = [&](auto result, auto& field) -> Status {
    if (!result.ok()) return result.status();
    field = *result;
    return Status::Ok();
  };
  // The braced list runs every take before the loop looks at the first status, so a bad value does
  // not stop the later keys from being read. The loop returns the first error in list order, and
  // the partly filled c is dropped.
  for (Status st : {take(s.GetInt("memorybuffer"), c.MemoryBuffer),
                    take(s.GetBool("memorybuffer_enabled"), c.MemoryBufferEnabled),
                    take(s.GetInt("persistancebuffer"), c.PersistanceBuffer),
                    take(s.GetBool("debugmode"), c.DebugMode), take(s.GetInt("valuethreshold"), c.ValueThreshold),
                    take(s.GetBool("healthcheck"), c.HealthCheck), take(s.GetInt("grpc_port"), c.GrpcPort),
                    take(s.GetString("grpc_host"), c.GrpcHost), take(s.GetString("health_host"), c.HealthHost),
                    take(s.GetInt("metrics_port"), c.MetricsPort), take(s.GetString("metrics_host"), c.MetricsHost),
                    take(s.GetString("grpc_tls_ca"), c.GrpcTlsCa), take(s.GetString("grpc_tls_cert"), c.GrpcTlsCert),
                    take(s.GetString("grpc_tls_key"), c.GrpcTlsKey), take(s.GetString("namespace"), c.Namespace),
                    take(s.GetStringList("whitelist_tag_patterns"), c.WhiteListTagPatterns)}) {
    if (!st.ok()) return st;
  }
  // The key is optional: absent or null leaves the policy that SyncPolicy starts with. Going
  // through text lets the number 250 and the string "250" mean the same.
  if (auto sync = s.Get("persistent_sync"); sync && !sync->is_null()) {
    auto text = settings::ToText(*sync);
    auto policy = text.ok() ? ParseSyncPolicy(*text) : Result<SyncPolicy>(text.status());
    if (!policy.ok()) return policy.status().Wrap("persistent_sync");
    c.PersistentSync = *policy;
  }
  if (auto cats = s.Get("category_patterns"); cats && !cats->is_null()) {
    if (cats->kind() != Value::Kind::kMap)
      return Status::Error("category_patterns: expected a map of category names to pattern lists");
    for (const auto& [name, patterns] : cats->as_map()) {
      auto list = settings::ToStringList(patterns);
      if (!list.ok()) return list.status().Wrap("category_patterns." + name);
      c.CategoryPatterns[name] = std::move(list).value();
    }
  }
  return c;
}

}  // namespace

Result<SyncPolicy> ParseSyncPolicy(std::string_view text) {
  // Case and surrounding blanks do not matter. Off and always carry a period of zero, not the
  // struct's 1000 ms, and this counts when policies are compared, since operator== looks at the
  // period too.
  const std::string t = AsciiLower(AsciiTrim(text));
  if (t == "off") return SyncPolicy{SyncPolicy::Mode::kOff, {}};
  if (t == "always") return SyncPolicy{SyncPolicy::Mode::kAlways, {}};
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  // The number has to use up the whole text: for "500ms" from_chars stops at the m, and the text
  // is refused. 0 is refused as well, while 3600000, one hour, is the last value accepted.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || ms < 1 || ms > 3600000)
    return Status::Error("expected off, always or a period in milliseconds from 1 to 3600000, not \"" +
                         std::string(text) + "\"");
  return SyncPolicy{SyncPolicy::Mode::kPeriodic, std::chrono::milliseconds(ms)};
}

std::string InitInstanceFromEnv() {
  const char* env = std::getenv("INSTANCE_NAME");
  std::string name = env ? env : "";
  if (!name.empty()) {
    if (!SafeName(name)) ConfigLog().Fatalf("Invalid INSTANCE_NAME {:?}: it must not name a path", name);
    ConfigLog().Infof("Running as instance: {} (from INSTANCE_NAME env)", name);
  }
  return name;
}

std::string ConfigPath(const std::string& custom_path, const std::string& instance_name) {
  // A custom path wins over the instance name. Otherwise "line2" gives bufferConfig-line2.yaml,
  // while an empty name and "default" share bufferConfig.yaml.
  if (!custom_path.empty()) return custom_path;
  if (instance_name.empty() || instance_name == "default") return paths::ConfigFile("bufferConfig.yaml");
  return paths::ConfigFile("bufferConfig-" + instance_name + ".yaml");
}

Result<Config> ReadConfig(const std::string& path, const std::string& instance_name) {
  Settings s;
  if (Status st = s.ReadFile(path); !st.ok()) ConfigLog().Fatalf("Error reading config file: {}", st.message());
  bool filled = false;
  for (const Default& d : Defaults()) {
    // Each key that is added gets saved at once, so if a later write fails, the start ends with
    // the earlier keys already in the file.
    if (s.IsSet(d.key)) continue;
    ConfigLog().Infof("Missing config key: {}, setting to default: {}", d.key, payload::DebugString(d.missing));
    s.Set(d.key, d.missing);
    if (Status st = s.WriteFile(path); !st.ok()) ConfigLog().Fatalf("Error saving config: {}", st.message());
    filled = true;
  }
  if (filled) {
    // Starting again from an empty Settings makes Decode work on what the file now holds, not on
    // the values set in memory above.
    s = Settings();
    if (Status st = s.ReadFile(path); !st.ok()) ConfigLog().Fatalf("Error reading config file: {}", st.message());
  }
  auto config = Decode(s);
  if (!config.ok()) return config.status();
  // A namespace in the file wins over the instance name. The fallback stays in memory and is not
  // written back. The check below comes after it, so it covers a name from either source.
  if (config->Namespace.empty() && !instance_name.empty() && instance_name != "default") {
    config->Namespace = instance_name;
    ConfigLog().Infof("Namespace auto-set from instance: {}", instance_name);
  }
  if (!SafeName(config->Namespace))
    return Status::Error("namespace " + config->Namespace + " must not name a path");
  return config;
}

AMQPConfig ReadAMQPConfig() {
  AMQPConfig out;
  std::string path;
  for (const char* name : {"amqpConfig.yaml", "amqpConfig.yml"}) {
    if (fs::exists(paths::ConfigFile(name))) {
      path = paths::ConfigFile(name);
      break;
    }
  }
  if (path.empty()) {
    ConfigLog().Infof("No config Found");
    return out;
  }
  Settings s;
  if (Status st = s.ReadFile(path); !st.ok()) ConfigLog().Fatalf("Error reading config file: {}", st.message());
  auto host = s.GetString("url.amqp_host");
  auto port = s.GetString("url.amqp_port");
  if (!host.ok()) ConfigLog().Fatalf("Error unmarshaling config: {}", host.status().message());
  if (!port.ok()) ConfigLog().Fatalf("Error unmarshaling config: {}", port.status().message());
  out.AmqpHost = *host;
  out.AmqpPort = *port;
  return out;
}

std::vector<OpcuaConfig> ReadOpcuaEcoSystem() {
  std::vector<OpcuaConfig> out;
  const std::string root = paths::Root() + "/etc/varnu-gateway";
  std::vector<fs::path> files;
  std::error_code ec;
  // If the folder does not exist, ec is set here, the loop does not start and the list stays
  // empty, which PlcReachable counts as reachable.
  fs::recursive_directory_iterator it(root, ec), end;
  // A folder that cannot be read ends the walk; what was found so far is used.
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    if (it->path().filename().string().rfind("opcuaConfig_", 0) == 0) files.push_back(it->path());
  }
  // The iterator promises no order. Sorting makes the result repeatable, which matters because the
  // loop below stops at the first file it cannot use, so the order decides which servers are
  // probed.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    Settings s("::");
    // Service files are YAML whatever their name ends in (a backup such as .yaml.old too).
    // A file that cannot be read ends the walk; the ones before it stay in use.
    if (!s.ReadFileAsYaml(f.string()).ok()) break;
    for (const auto& [key, value] : s.FileTree().as_map()) {
      if (key == "url_grpc" || key == "urls_grpc")
        ConfigLog().Fatalf("Legacy config key for gRPC URLs is no longer valid in {}. Use 'grpc_urls' instead.",
                           f.string());
    }
    auto url = s.GetString("opcuaoption::url_opcua");
    // A URL that cannot be read as text ends the walk too; files sorted after this one are not
    // probed.
    if (!url.ok()) break;
    out.push_back({f.string(), *url});
  }
  return out;
}

LoadedConfig CreateConfig(const std::string& custom_path, const std::string& instance_name) {
  LoadedConfig out;
  out.instance_name = instance_name;
  out.config_path = ConfigPath(custom_path, instance_name);
  if (!custom_path.empty()) {
    ConfigLog().Infof("Using custom config file: {}", custom_path);
  } else {
    const std::string dir = paths::ConfigDir();
    if (!fs::exists(dir)) {
      ConfigLog().Infof("Config folder does not exist, creating one");
      std::error_code ec;
      fs::create_directories(dir, ec);  // 0777 less the process's file-creation mask
    }
    ConfigLog().Infof("Using config name: {} in path: {}", fs::path(out.config_path).stem().string(), dir);
  }
  out.amqp = ReadAMQPConfig();
  out.opcua = ReadOpcuaEcoSystem();

  if (fs::exists(out.config_path)) {
    ConfigLog().Infof("Config already exists");
  } else {
    ConfigLog().Infof("Config file not found, creating new one");
    Settings s;
    for (const Default& d : Defaults())
      if (!d.new_file.is_null()) s.SetDefault(d.key, d.new_file);
    s.EnableEnvOverrides();
    if (Status st = s.WriteFile(out.config_path); !st.ok()) ConfigLog().Fatalf("Error creating config: {}", st.message());
    ConfigLog().Infof("Created Config");
  }
  auto config = ReadConfig(out.config_path, instance_name);
  if (!config.ok()) ConfigLog().Fatalf("Error unmarshaling config: {}", config.status().message());
  out.config = std::move(config).value();
  return out;
}

Result<std::unique_ptr<sys::FileWatcher>> WatchConfig(const std::string& path, sys::Notification& restart) {
  // The lambda keeps a reference, so `restart` has to outlive the returned watcher. The kind of
  // event is not looked at: whatever the watcher delivers asks for a restart.
  return sys::FileWatcher::Create(path, [&restart](const sys::FileEvent&) {
    ConfigLog().Infof("Config changed, restarting");
    restart.Notify();
  });
}

}  // namespace varnu::buffer
