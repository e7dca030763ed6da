/*
 * Loads, completes and rewrites the connector's YAML service file and keeps the decoded result as
 * a shared record that is replaced, not edited. CreateConfig must run first on the main thread: it
 * sets service_id, amqp_config and config_defaults, which ConfigFilePath and ReadOpcuaConfig then
 * use without a lock. Reading goes from the file through Settings and Decode into OpcuaConfig;
 * saving goes back through EncodeConfig and an atomic write. SaveMutex orders whole changes,
 * global_mu guards only the swap of the current record, and SaveMutex is taken first where both
 * are needed.
 */
#include "opcua/config.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/base/ascii.h"
#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "common/payload/codec.h"
#include "common/settings/settings.h"
#include "common/sys/dotenv.h"
#include "common/sys/files.h"
#include "common/sys/process.h"

#ifndef VARNU_DEFAULT_PORTAL_HOST
// Can be set from the build command. It must be a string literal, as it becomes the default of
// opcuaoption::baseurl.
#define VARNU_DEFAULT_PORTAL_HOST "localhost"
#endif

namespace varnu::opcua {
namespace {

using log::Log;
using payload::Value;
using settings::Settings;

// Separates the levels of a key: "opcuaoption::nodes" is the entry nodes inside the section
// opcuaoption. A Settings object for the service file must be built with it, or the keys below
// would not address the nested sections.
constexpr char kDelimiter[] = "::";
// Serves twice: as the fill-in value of grpc_urls, and as the fallback in ReadOpcuaConfig when the
// file holds an empty list.
constexpr char kDefaultBuffer[] = "localhost:50100";
// Bounds the package manager query, which CreateConfig waits for at start-up.
constexpr auto kVersionLookupLimit = std::chrono::seconds(10);
// Both older spellings lead to the same target key. ReadOpcuaConfig checks for these two names
// after the migration, so a spelling added here belongs in that check too.
constexpr settings::KeyMigration kConfigKeyMigrations[] = {{"url_grpc", "grpc_urls"}, {"urls_grpc", "grpc_urls"}};

// The key is the full path with its "::" separators; the value carries the type that goes into the
// file.
struct Default {
  std::string key;
  Value value;
};

// Set once by CreateConfig on the main thread before any other thread exists.
std::string service_id;
AMQPConfig amqp_config;
std::vector<Default> config_defaults;  // the fill-in column

// Guards the pointer only. The record behind it is const, so a reader needs no lock once it holds
// its own shared_ptr.
std::mutex global_mu;
// Starts as a default-constructed record rather than null, because UpdateGlobalOPCUAConfig
// dereferences it when GetVersion runs, before the file has been loaded.
std::shared_ptr<const OpcuaConfig> global_config = std::make_shared<const OpcuaConfig>();

// The fill-in column; the creation column differs in three keys (see NewFileDefaults).
std::vector<Default> FillInDefaults(const std::string& id, const std::string& gateway_uid, const std::string& protocol,
                                    const std::string& version) {
  // A key added here is written into existing files on their next load. Keys left out, such as
  // pinservercert, grpc_tls_ca and metrics_port, are not filled in. The spelling must match the
  // paths used in Decode and EncodeConfig.
  return {
      {"service_id", Value::String(id)},
      {"grpc_urls", Value::List({Value::String(kDefaultBuffer)})},
      {"authenticationoption::username", Value::String("")},
      {"authenticationoption::password", Value::String("")},
      {"authenticationoption::signmethod", Value::String("None")},
      {"authenticationoption::encryptmethod", Value::String("None")},
      {"authenticationoption::authmode", Value::String("anonymous")},
      {"debugmode", Value::Bool(true)},
      {"opcuaoption::url_opcua", Value::String("opc.tcp://-")},
      {"opcuaoption::readcycle", Value::String("*/30 * * * * *")},
      {"opcuaoption::monitorinterval", Value::Int(1000)},
      {"opcuaoption::samplinginterval", Value::Int(500)},
      {"opcuaoption::securechannellifetime", Value::Int(600000)},
      {"opcuaoption::deadbandvalue", Value::Float(0.02)},
      {"opcuaoption::monitorworkers", Value::Int(4)},
      {"opcuaoption::maxstorednodes", Value::Int(1000)},
      {"opcuaoption::monitorenabled", Value::Bool(false)},
      {"opcuaoption::intervalenabled", Value::Bool(true)},
      {"opcuaoption::browseenabled", Value::Bool(false)},
      {"opcuaoption::rootnode", Value::String("")},
      {"opcuaoption::endpointmustexist", Value::Bool(true)},
      {"opcuaoption::createdpendpoint", Value::String("auto")},
      {"opcuaoption::baseurl", Value::String(VARNU_DEFAULT_PORTAL_HOST)},
      {"opcuaoption::protocol", Value::String(protocol)},
      {"opcuaoption::gencert", Value::Bool(false)},
      {"opcuaoption::keyfile", Value::String("")},
      {"opcuaoption::certfile", Value::String("")},
      {"description", Value::String("-")},
      {"gatewayuid", Value::String(gateway_uid)},
      {"api_key", Value::String("auto")},
      {"version", Value::String(version)},
  };
}

// A new file: the fill-in values, with failonnull and an empty node map (never filled
// in later) and an empty api_key.
std::vector<Default> NewFileDefaults() {
  // Works on a copy, since ReadOpcuaConfig needs config_defaults unchanged. CreateConfig must have
  // filled that list before.
  std::vector<Default> out = config_defaults;
  // Finds the entry by its key, so the order in FillInDefaults can change freely.
  for (Default& d : out)
    if (d.key == "api_key") d.value = Value::String("");
  out.push_back({"opcuaoption::failonnull", Value::Bool(true)});
  out.push_back({"opcuaoption::nodes", Value::Map()});
  return out;
}

// Fatalf ends the run, so callers go on only with a file that was read. The text in `what` tells
// the first read from the one after the defaults were written.
void ReadOrDie(Settings& s, const std::string& path, const char* what) {
  if (Status st = s.ReadFile(path); !st.ok()) Log().Fatalf("{}{}", what, st.message());
}

// Turns a getter's result into a plain Status and moves the value into the field on success. On
// failure the field keeps what it had, and the caller adds the key to the message.
template <class T>
Status Take(Result<T> result, T& field) {
  if (!result.ok()) return result.status();
  field = std::move(result).value();
  return Status::Ok();
}

// Searches the pairs in order, so the first match wins. A value that is not a map gives null just
// like a missing key, which lets DecodeNodes treat a null entry as one without keys. The pointer
// leads into `map` and is valid only while that lives.
const Value* Field(const Value& map, std::string_view key) {
  if (map.kind() != Value::Kind::kMap) return nullptr;
  for (const auto& [k, v] : map.as_map())
    if (k == key) return &v;
  return nullptr;
}

// Walks the raw tree because the node keys are data and cannot be listed by name as in Decode. An
// absent or null section gives an empty map. The first bad entry fails the whole decode, with its
// key in the message.
Result<std::map<std::string, NodeMapping>> DecodeNodes(const std::optional<Value>& nodes) {
  std::map<std::string, NodeMapping> out;
  if (!nodes || nodes->is_null()) return out;
  if (nodes->kind() != Value::Kind::kMap) return Status::Error("opcuaoption::nodes: expected a map of nodes");
  for (const auto& [key, entry] : nodes->as_map()) {
    if (entry.kind() != Value::Kind::kMap && !entry.is_null())
      return Status::Error("opcuaoption::nodes::" + key + ": expected a mapping");
    NodeMapping n;
    // Stands in for missing keys. It is declared outside the lambda because `get` returns a
    // reference to it.
    const Value none;
    const auto get = [&](const char* k) -> const Value& {
      const Value* v = Field(entry, k);
      return v ? *v : none;
    };
    // All four reads run while the list is built; the loop then reports the first one that failed,
    // in this order.
    for (Status st : {Take(settings::ToText(get("nodeid")), n.NodeID), Take(settings::ToText(get("mongoid")), n.MongoID),
                      Take(settings::ToText(get("path")), n.Path), Take(settings::ToBool(get("folder")), n.Folder)}) {
      if (!st.ok()) return Status::Error("opcuaoption::nodes::" + key + ": " + st.message());
    }
    // Read apart from the others so that a missing key stays unset instead of becoming false.
    // IsActive counts unset as active, and EncodeConfig leaves it out again.
    if (!get("active").is_null()) {
      auto active = settings::ToBool(get("active"));
      if (!active.ok()) return Status::Error("opcuaoption::nodes::" + key + "::active: " + active.status().message());
      n.Active = *active;
    }
    out.emplace(key, std::move(n));
  }
  return out;
}

// Copies the settings tree into the typed record. GrpcUrls stays empty here; ReadOpcuaConfig reads
// and assigns it. A new option needs a line here and one in EncodeConfig, plus one in
// FillInDefaults if existing files are to receive it.
Result<OpcuaConfig> Decode(const Settings& s) {
  OpcuaConfig c;
  AuthenticationOptions& a = c.AuthenticationOption;
  OpcuaOptions& o = c.OpcuaOption;
  // Passes success through and puts the key before a failure's reason, since the getter's own
  // message may not name it.
  const auto named = [](std::string_view key, Status st) {
    return st.ok() ? st : Status::Error(std::string(key) + ": " + st.message());
  };
#define VARNU_FIELD(getter, key, field) named(key, Take(s.getter(key), field))
  // A braced list is evaluated from left to right, so every getter has run before the loop starts.
  // Only the first failure is returned, and the partly filled record is dropped with it.
  for (Status st : {
           VARNU_FIELD(GetString, "service_id", c.Service_ID),
           VARNU_FIELD(GetString, "authenticationoption::username", a.UserName),
           VARNU_FIELD(GetString, "authenticationoption::password", a.Password),
           VARNU_FIELD(GetString, "authenticationoption::encryptmethod", a.EncryptMethod),
           VARNU_FIELD(GetString, "authenticationoption::signmethod", a.SignMethod),
           VARNU_FIELD(GetString, "authenticationoption::authmode", a.AuthMode),
           VARNU_FIELD(GetBool, "debugmode", c.DebugMode),
           VARNU_FIELD(GetString, "opcuaoption::url_opcua", o.URL_OPCUA),
           VARNU_FIELD(GetString, "opcuaoption::readcycle", o.ReadCycle),
           VARNU_FIELD(GetInt, "opcuaoption::monitorinterval", o.MonitorInterval),
           VARNU_FIELD(GetFloat, "opcuaoption::samplinginterval", o.SamplingInterval),
           VARNU_FIELD(GetInt, "opcuaoption::securechannellifetime", o.SecureChannelLifetime),
           VARNU_FIELD(GetFloat, "opcuaoption::deadbandvalue", o.DeadBandValue),
           VARNU_FIELD(GetInt, "opcuaoption::monitorworkers", o.MonitorWorkers),
           VARNU_FIELD(GetBool, "opcuaoption::monitorenabled", o.MonitorEnabled),
           VARNU_FIELD(GetBool, "opcuaoption::intervalenabled", o.IntervalEnabled),
           VARNU_FIELD(GetBool, "opcuaoption::browseenabled", o.BrowseEnabled),
           VARNU_FIELD(GetBool, "opcuaoption::failonnull", o.FailOnNull),
           VARNU_FIELD(GetString, "opcuaoption::rootnode", o.RootNode),
           VARNU_FIELD(GetInt, "opcuaoption::maxstorednodes", o.MaxStoredNodes),
           VARNU_FIELD(GetBool, "opcuaoption::endpointmustexist", o.EndpointMustExist),
           VARNU_FIELD(GetString, "opcuaoption::createdpendpoint", o.CreateDpEndpoint),
           VARNU_FIELD(GetString, "opcuaoption::baseurl", o.BaseURL),
           VARNU_FIELD(GetString, "opcuaoption::protocol", o.Protocol),
           VARNU_FIELD(GetBool, "opcuaoption::gencert", o.GenCert),
           VARNU_FIELD(GetString, "opcuaoption::keyfile", o.KeyFile),
           VARNU_FIELD(GetString, "opcuaoption::certfile", o.CertFile),
           VARNU_FIELD(GetString, "description", c.Description),
           VARNU_FIELD(GetString, "gatewayuid", c.GatewayUID),
           VARNU_FIELD(GetString, "api_key", c.Api_key),
           VARNU_FIELD(GetString, "version", c.Version),
           VARNU_FIELD(GetString, "grpc_tls_ca", c.GrpcTlsCa),
           VARNU_FIELD(GetString, "grpc_tls_cert", c.GrpcTlsCert),
           VARNU_FIELD(GetString, "grpc_tls_key", c.GrpcTlsKey),
           VARNU_FIELD(GetInt, "metrics_port", c.MetricsPort),
           VARNU_FIELD(GetString, "metrics_host", c.MetricsHost),
       }) {
    if (!st.ok()) return st;
  }
#undef VARNU_FIELD
  // Asked for only when present, so that a file without the key keeps the struct's default of
  // true.
  if (s.IsSet("opcuaoption::pinservercert")) {
    auto pin = s.GetBool("opcuaoption::pinservercert");
    if (!pin.ok()) return pin.status();
    o.PinServerCert = *pin;
  }
  auto nodes = DecodeNodes(s.Get("opcuaoption::nodes"));
  if (!nodes.ok()) return nodes.status();
  o.Nodes = std::move(nodes).value();
  return c;
}

std::string MissingAmqpConfigWarning(const std::string& path) {
  return "[Warn] AMQP config file not found at " + path +
         ", using empty fallback (GatewayUID must be set in amqpConfig.yaml or opcuaConfig)";
}

}  // namespace

// A .env that cannot be loaded is only a warning, since INSTANCE_NAME may already be in the
// process environment. The same load can supply PROTOCOL, so this has to run before GetProtocol.
std::string GetServiceID() {
  if (Status st = sys::LoadDotEnv(".env"); !st.ok()) Log().Warnf("[Warn] Warning No .env found");
  const char* id = std::getenv("INSTANCE_NAME");
  return id ? id : "";
}

// Anything else falls to https: " HTTP " gives "http", while "ftp", an empty value and an unset
// variable give "https".
std::string GetProtocol() {
  const char* p = std::getenv("PROTOCOL");
  return AsciiLower(AsciiTrim(p ? p : "")) == "http" ? "http" : "https";
}

const std::string& ServiceId() { return service_id; }

// Uses service_id as it is at the time of the call, so it names the right file only after
// CreateConfig has set it. With service_id "line1" the name is opcuaConfig_line1.yaml.
std::string ConfigFilePath() { return paths::ConfigFile("opcuaConfig_" + service_id + ".yaml"); }

// Locks just long enough to copy the pointer. The caller's record stays alive and unchanged after
// a newer one is set. Two calls may return different records, so code that needs matching values
// should take one and keep it.
std::shared_ptr<const OpcuaConfig> GlobalOPCUAConfig() {
  std::lock_guard lock(global_mu);
  return global_config;
}

// Builds the new record before locking, so readers wait only for the swap. SaveMutex is not taken
// here: a record derived from the current one should go through UpdateGlobalOPCUAConfig or
// UpdateConfig, or it may undo a change made in between.
void SetGlobalOPCUAConfig(OpcuaConfig config) {
  auto next = std::make_shared<const OpcuaConfig>(std::move(config));
  std::lock_guard lock(global_mu);
  global_config = std::move(next);
}

const AMQPConfig& GlobalAMQPConfig() { return amqp_config; }

void SetGlobalAMQPConfig(AMQPConfig config) { amqp_config = std::move(config); }

// A missing file, an unreadable one and a bad gatewayuid each end in an empty record, so start-up
// can go on with the identifier from the service file.
AMQPConfig ReadAMQPConfig() {
  Log().Debugf("[Debug] Reading AMQP config");
  const std::string path = paths::ConfigFile("amqpConfig.yaml");
  if (!std::filesystem::exists(path)) {
    Log().Warnf("{}", MissingAmqpConfigWarning(path));
    return {};
  }
  Settings s;
  if (Status st = s.ReadFile(path); !st.ok()) {
    Log().Errorf("Error reading AMQP config file: {}", st.message());
    return {};
  }
  AMQPConfig c;
  if (Status st = Take(s.GetString("gatewayuid"), c.GatewayUID); !st.ok()) {
    Log().Errorf("Error unmarshaling AMQP config: {}", st.message());
    return {};
  }
  return c;
}

// Needs a shell for the pipe, and reads standard output only, so that error text cannot be
// mistaken for the version line.
std::string GetVersion() {
  auto run = sys::RunProcess({"bash", "-c", "dpkg -s varnu-gateway | grep Version"}, kVersionLookupLimit,
                             sys::Output::kStdoutOnly);
  if (!run.ok()) {
    Log().Errorf("Error getting version: {}", run.status().message());
    return "";
  }
  // The exit code is that of grep, the last command in the pipe. A package that is not installed
  // gives it no matching line and therefore a non-zero code.
  if (run->exit_code != 0) {
    Log().Errorf("Error getting version: {}", sys::DescribeExit(*run));
    return "";
  }
  const size_t first = run->output.find(':');
  if (first == std::string::npos) {
    Log().Errorf("Version not found");
    return "";
  }
  // Takes the text between the first and second colon, or up to the end when there is no second.
  // For "Version: 2.3.1" the first colon is at 7, so the text from position 8 is trimmed to
  // "2.3.1".
  const size_t second = run->output.find(':', first + 1);
  const size_t length = second == std::string::npos ? std::string::npos : second - first - 1;
  const std::string version(AsciiTrim(std::string_view(run->output).substr(first + 1, length)));
  // Takes SaveMutex, so GetVersion must not be called from inside a change function.
  UpdateGlobalOPCUAConfig([&version](OpcuaConfig& current) { current.Version = version; });
  return version;
}

// CreateConfig calls this before it knows whether the file exists, and ReadOpcuaConfig calls it
// again, so it also meets missing and already migrated files.
void MigrateConfig(const std::string& path) {
  auto applied = settings::MigrateLegacyKeys(path, kConfigKeyMigrations);
  if (!applied.ok()) Log().Fatalf("{}", applied.status().message());
  for (const settings::KeyMigration& m : *applied)
    Log().Infof("Migrated legacy config key '{}' to '{}'", m.LegacyKey, m.TargetKey);
}

OpcuaConfig ReadOpcuaConfig() {
  Log().Debugf("[Debug] Reading OPCUA config");
  const std::string path = ConfigFilePath();
  MigrateConfig(path);
  Settings s(kDelimiter);
  ReadOrDie(s, path, "Error reading config file: ");
  // Looks at the top level of what was read after the migration. A legacy key still found there
  // stops the run rather than being silently ignored.
  if (s.FileTree().kind() == Value::Kind::kMap) {
    for (const auto& [key, value] : s.FileTree().as_map())
      if (key == "url_grpc" || key == "urls_grpc")
        Log().Fatalf("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead.");
  }
  bool filled = false;
  // Relies on config_defaults being set; with an empty list nothing is filled in. Keys already set
  // keep their value.
  for (const Default& d : config_defaults) {
    if (s.IsSet(d.key)) continue;
    s.Set(d.key, d.value);
    filled = true;
  }
  // The file is written only when a default was added, so a complete one is left untouched.
  // Starting again with a fresh Settings makes the decoded values the ones the file really holds.
  if (filled) {
    if (Status st = s.WriteFile(path); !st.ok()) Log().Fatalf("Error saving config: {}", st.message());
    s = Settings(kDelimiter);
    ReadOrDie(s, path, "Error re-reading config file after defaults: ");
  }
  std::vector<std::string> urls;
  if (Status st = Take(s.GetStringList("grpc_urls"), urls); !st.ok())
    Log().Fatalf("Error unmarshaling 'grpc_urls': {}", st.message());
  auto config = Decode(s);
  if (!config.ok()) Log().Fatalf("Error unmarshaling config: {}", config.status().message());
  config->GrpcUrls = std::move(urls);
  // This fallback changes the record, not the file. A later save writes it out with the rest.
  if (config->GrpcUrls.empty()) {
    Log().Warnf("[Warn] grpc_urls is empty in the config, falling back to {}. Set it explicitly if the buffer is elsewhere.",
                kDefaultBuffer);
    config->GrpcUrls = {kDefaultBuffer};
  }
  if (config->OpcuaOption.MaxStoredNodes < 1) {
    // A chunk size of nodes per session: nothing below one makes sense.
    Log().Warnf("[Warn] maxstorednodes is {}, below 1; using 1", config->OpcuaOption.MaxStoredNodes);
    config->OpcuaOption.MaxStoredNodes = 1;
  }
  std::string list;
  for (const std::string& u : config->GrpcUrls) list += (list.empty() ? "" : " ") + u;
  Log().Infof("[Info] Loaded {} GRPC URLs: [{}]", config->GrpcUrls.size(), list);
  return std::move(config).value();
}

// The order matters: the gateway identifier and service_id go into the defaults, service_id also
// decides the path, and the defaults must exist before either a new file is made or an old one is
// completed.
void CreateConfig() {
  amqp_config = ReadAMQPConfig();
  service_id = GetServiceID();
  config_defaults = FillInDefaults(service_id, amqp_config.GatewayUID, GetProtocol(), GetVersion());

  const std::string path = ConfigFilePath();
  MigrateConfig(path);
  if (!std::filesystem::exists(path)) {
    Settings s(kDelimiter);
    for (const Default& d : NewFileDefaults()) s.SetDefault(d.key, d.value);
    // Created only where nothing is: a file that appeared meanwhile is someone else's.
    if (std::filesystem::exists(path)) Log().Fatalf("Error creating config: {} already exists", path);
    if (Status st = s.WriteFile(path); !st.ok()) Log().Fatalf("Error creating config: {}", st.message());
    Log().Infof("[Info] Created Config");
    log::ExitProcess(1);
  }
  Log().Infof("[Info] Config already exists");
  OpcuaConfig config = ReadOpcuaConfig();
  amqp_config = ReadAMQPConfig();
  // The identifier from amqpConfig.yaml wins over the one in the service file. Only the record
  // changes here; the file gets it with the next save.
  if (!amqp_config.GatewayUID.empty()) {
    config.GatewayUID = amqp_config.GatewayUID;
  } else if (!config.GatewayUID.empty()) {
    Log().Infof("[Info] Using GatewayUID from OPCUA config: {}", config.GatewayUID);
  }
  SetGlobalOPCUAConfig(std::move(config));
}

// Builds the file's text from the record alone. As a save replaces the whole file, a key without a
// field in OpcuaConfig is lost then, and so is a field forgotten here.
std::string EncodeConfig(const OpcuaConfig& c) {
  const auto text = [](const std::string& s) { return Value::String(s); };
  payload::ValueList urls;
  for (const std::string& u : c.GrpcUrls) urls.push_back(text(u));
  const AuthenticationOptions& a = c.AuthenticationOption;
  const OpcuaOptions& o = c.OpcuaOption;
  payload::ValueMap nodes;
  for (const auto& [key, n] : o.Nodes) {
    payload::ValueMap entry{{"nodeid", text(n.NodeID)}, {"mongoid", text(n.MongoID)}, {"path", text(n.Path)}};
    // Written whenever it was set, even when false, because leaving out a false would turn the
    // node active on the next read.
    if (n.Active) entry.emplace_back("active", Value::Bool(*n.Active));
    if (n.Folder) entry.emplace_back("folder", Value::Bool(true));
    nodes.emplace_back(key, Value::Map(std::move(entry)));
  }
  Value doc = Value::Map({
      {"service_id", text(c.Service_ID)},
      {"grpc_urls", Value::List(std::move(urls))},
      {"authenticationoption", Value::Map({{"username", text(a.UserName)},
                                           {"password", text(a.Password)},
                                           {"encryptmethod", text(a.EncryptMethod)},
                                           {"signmethod", text(a.SignMethod)},
                                           {"authmode", text(a.AuthMode)}})},
      {"debugmode", Value::Bool(c.DebugMode)},
      {"opcuaoption", Value::Map({{"url_opcua", text(o.URL_OPCUA)},
                                  {"readcycle", text(o.ReadCycle)},
                                  {"monitorinterval", Value::Int(o.MonitorInterval)},
                                  {"samplinginterval", Value::Float(o.SamplingInterval)},
                                  {"securechannellifetime", Value::Int(o.SecureChannelLifetime)},
                                  {"deadbandvalue", Value::Float(o.DeadBandValue)},
                                  {"monitorworkers", Value::Int(o.MonitorWorkers)},
                                  {"monitorenabled", Value::Bool(o.MonitorEnabled)},
                                  {"intervalenabled", Value::Bool(o.IntervalEnabled)},
                                  {"browseenabled", Value::Bool(o.BrowseEnabled)},
                                  {"failonnull", Value::Bool(o.FailOnNull)},
                                  {"rootnode", text(o.RootNode)},
                                  {"nodes", Value::Map(std::move(nodes))},
                                  {"maxstorednodes", Value::Int(o.MaxStoredNodes)},
                                  {"endpointmustexist", Value::Bool(o.EndpointMustExist)},
                                  {"createdpendpoint", text(o.CreateDpEndpoint)},
                                  {"baseurl", text(o.BaseURL)},
                                  {"protocol", text(o.Protocol)},
                                  {"gencert", Value::Bool(o.GenCert)},
                                  {"keyfile", text(o.KeyFile)},
                                  {"certfile", text(o.CertFile)}})},
      {"description", text(c.Description)},
      {"gatewayuid", text(c.GatewayUID)},
      {"api_key", text(c.Api_key)},
      {"version", text(c.Version)},
  });
  // A missing key reads as true, so only false has to be written. The map is a list of pairs, so
  // this one lands at the end of its section.
  if (!o.PinServerCert)
    for (auto& [key, value] : doc.as_map())
      if (key == "opcuaoption") value.as_map().emplace_back("pinservercert", Value::Bool(false));
  // Pairs each key with a pointer to its field, so the strings are not copied for the test. Empty
  // ones stay out of the file.
  for (const auto& [key, value] : {std::pair{"grpc_tls_ca", &c.GrpcTlsCa}, {"grpc_tls_cert", &c.GrpcTlsCert},
                                   {"grpc_tls_key", &c.GrpcTlsKey}, {"metrics_host", &c.MetricsHost}})
    if (!value->empty()) doc.as_map().emplace_back(key, text(*value));
  if (c.MetricsPort != 0) doc.as_map().emplace_back("metrics_port", Value::Int(c.MetricsPort));
  return payload::EncodeValuePlainKeys(doc);
}

namespace {

// Every change of the saved file, so that two changes never race (one from the buffer's
// command stream, one from the start-up's version report) and the later one never writes
// back a copy taken before the earlier was saved.
std::mutex& SaveMutex() {
  // Not recursive: a change function that calls SaveConfig, UpdateConfig or
  // UpdateGlobalOPCUAConfig would wait for itself.
  static std::mutex mu;
  return mu;
}

// The caller must hold SaveMutex. The file comes first and the shared record second, so a failed
// write ends the run before readers can see values that were not saved.
void SaveLocked(const OpcuaConfig& config) {
  Log().Debugf("[Debug] Saving config");
  // Beside the file, flushed, then renamed over it: a crash or a full disk never leaves
  // half a node list. It holds the OPC UA password and the portal key: 0640 or stricter.
  if (Status st = sys::WriteFileAtomically(ConfigFilePath(), EncodeConfig(config), 0640, /*keep_stricter=*/true);
      !st.ok())
    Log().Fatalf("write config: {}", st.message());
  Log().Infof("[Info] Config saved!");
  SetGlobalOPCUAConfig(config);
}

}  // namespace

// Writes the caller's record whole. If it was copied from the current one earlier, changes saved
// since are overwritten; UpdateConfig avoids that by copying under the lock.
void SaveConfig(const OpcuaConfig& config) {
  std::lock_guard lock(SaveMutex());
  SaveLocked(config);
}

// Holds SaveMutex although no file is written, so that an UpdateConfig on another thread cannot
// replace the record between the copy and the swap. The change reaches the file with the next
// UpdateConfig that saves.
void UpdateGlobalOPCUAConfig(const std::function<void(OpcuaConfig&)>& change) {
  std::lock_guard lock(SaveMutex());
  OpcuaConfig config = *GlobalOPCUAConfig();
  change(config);
  SetGlobalOPCUAConfig(std::move(config));
}

bool UpdateConfig(const std::function<bool(OpcuaConfig&)>& change) {
  std::lock_guard lock(SaveMutex());
  OpcuaConfig config = *GlobalOPCUAConfig();
  // On false the edited copy is dropped: neither the file nor the shared record changes, even if
  // the function had altered its argument.
  if (!change(config)) return false;
  SaveLocked(config);
  return true;
}

}  // namespace varnu::opcua
