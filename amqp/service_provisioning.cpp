/*
 * Adds an OPC UA service when the create route asks for one. HandleCreateRequest lets
 * CreateOpcuaService choose the number and write the file, then enables and starts the systemd
 * unit, and ends the process only if that worked. The order matters: the path is marked for the
 * folder watcher before the file is written, a cloned file is in place before its connector
 * starts, and the exit comes last because routes are registered from the folder at start-up.
 */
#include "amqp/service_provisioning.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "amqp/config.h"
#include "amqp/exit.h"
#include "amqp/metrics.h"
#include "amqp/watchers.h"
#include "common/base/paths.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "common/settings/settings.h"
#include "common/sys/files.h"
#include "common/sys/process.h"

namespace varnu::amqp {
namespace {

using log::Log;
using payload::Value;

constexpr size_t kMaxTemplateBytes = 16u << 20;
constexpr auto kStartLimit = std::chrono::seconds(30);

// Finds the key or appends it with a default value, so assigning to the result either replaces or
// adds. `map` must already be a map. The reference points into the map's own list, so use it
// before the next call on the same map, which may append.
Value& Entry(Value& map, const std::string& key) {
  auto& m = map.as_map();
  for (auto& [k, v] : m)
    if (k == key) return v;
  m.emplace_back(key, Value());
  return m.back().second;
}

std::string Trim(const std::string& s) {
  // Takes unsigned char because isspace is undefined for negative values, which bytes above 127
  // can be as plain char.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  auto e = std::find_if_not(s.rbegin(), s.rend(), space).base();
  // For text that is all white space, b is at the end and e at the beginning, so the comparison
  // also keeps an invalid range from being built.
  return b < e ? std::string(b, e) : std::string();
}

}  // namespace

std::string ServiceConfigPath(const std::string& dir, const std::string& id) {
  return (std::filesystem::path(dir) / ("opcuaConfig_" + id + ".yaml")).string();
}

std::vector<int64_t> ExistingServiceIds(const std::string& dir) {
  std::vector<int64_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    Log().Errorf("Error reading config dir: open {}: {}", dir, ec.message());
    return ids;
  }
  for (; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> digits = paths::ServiceIdOfConfigName(it->path().filename().string());
    if (!digits) continue;
    int64_t id = 0;
    const char* last = digits->data() + digits->size();
    const auto [p, err] = std::from_chars(digits->data(), last, id);
    // A number too large for int64_t is skipped, so such a file takes no part in choosing the next
    // number.
    if (err == std::errc() && p == last) ids.push_back(id);
  }
  // CreateOpcuaService relies on the order: the front is the template and the back the highest
  // number in use.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::string> CloneServiceConfig(const std::string& template_path, const std::string& id) {
  auto text = sys::ReadSmallFile(template_path, kMaxTemplateBytes);
  if (!text.ok()) return Status::Error("reading template " + template_path + ": " + text.status().message());
  auto doc = payload::DecodeValue(*text);
  // An empty template decodes to null and is treated as a mapping without entries.
  if (doc.ok() && doc->is_null()) doc = Value::Map();
  if (!doc.ok() || doc->kind() != Value::Kind::kMap)
    return Status::Error("decoding template " + template_path + ": " +
                         (doc.ok() ? std::string("the document is not a mapping") : doc.status().message()));
  Value& config = *doc;
  // Only the entries named here are replaced; everything else in the template is carried over as
  // it is.
  Entry(config, "service_id") = Value::String(id);
  Entry(config, "description") = Value::String("OPC UA Service " + id);
  // Fetched after the other top-level entries, as adding one more to config could invalidate this
  // reference.
  Value& option = Entry(config, "opcuaoption");
  if (option.kind() != Value::Kind::kMap) option = Value::Map();
  Entry(option, "rootnode") = Value::String("");
  Entry(option, "browseenabled") = Value::Bool(false);
  Entry(option, "nodes") = Value::Map();
  return payload::EncodeValuePlainKeys(settings::SortKeys(config));
}

Result<std::string> CreateOpcuaService() {
  const std::string dir = ServiceConfigDir();
  const std::vector<int64_t> ids = ExistingServiceIds(dir);
  // Limits how many services there are, not how high their numbers go.
  if (ids.size() >= kMaxServices)
    return Status::Error("refusing to create more than " + std::to_string(kMaxServices) + " OPC UA services");
  // One above the highest, so gaps are not filled: with services 1, 2 and 5 the new one is 6,
  // cloned from 1.
  const std::string id = std::to_string(ids.empty() ? 1 : ids.back() + 1);
  // Not an error: "1" is returned without a file being written, and the caller starts that unit
  // all the same.
  if (ids.empty()) {
    Log().Warnf("No service config to clone, the new service starts with defaults and needs an OPC UA endpoint");
    return id;
  }
  const std::string template_id = std::to_string(ids.front());
  auto content = CloneServiceConfig(ServiceConfigPath(dir, template_id), id);
  if (!content.ok()) return content.status();
  const std::string path = ServiceConfigPath(dir, id);
  // Marked before the file exists, so the folder watcher cannot see it first.
  SelfProvisionedFiles().Mark(path);
  // Service files hold the portal key and the OPC UA password: the clone is no more open
  // than 0640, nor than the file it was cloned from.
  if (Status st = sys::WriteFileAtomically(path, *content, 0640, /*keep_stricter=*/true,
                                           ServiceConfigPath(dir, template_id));
      !st.ok()) {
    // A mark left behind would make the watcher swallow a later, genuine event for this name.
    SelfProvisionedFiles().Unmark(path);
    return Status::Error("writing " + path + ": " + st.message());
  }
  Log().Infof("Created {} from service {}", std::filesystem::path(path).filename().string(), template_id);
  return id;
}

void HandleCreateRequest(const std::string& body) {
  // Trimmed, so that a trailing newline from the sender does not matter.
  if (Trim(body) != "create") {
    Log().Warnf("Unknown create command: {}", Excerpt(body));
    return;
  }
  auto id = CreateOpcuaService();
  if (!id.ok()) {
    Log().Errorf("Error creating OPCUA service: {}", id.status().message());
    Metrics().Command("create", false);
    return;
  }
  const std::string unit = "varnu-opcua@" + *id;
  // Enables the unit for later boots and starts it now. If this fails, the service file written
  // above stays in the folder and the process keeps running.
  auto run = sys::RunProcess({"systemctl", "enable", "--now", unit}, kStartLimit);
  if (!run.ok()) {
    Log().Errorf("Error starting {}: {}", unit, run.status().message());
    Metrics().Command("create", false);
    return;
  }
  if (run->exit_code != 0) {
    Log().Errorf("Error starting {}: {}", unit, sys::DescribeExit(*run));
    Metrics().Command("create", false);
    return;
  }
  Metrics().Command("create", true);
  Log().Infof("Created OPCUA service {}, restarting to register its routes", unit);
  ExitProcess();
}

}  // namespace varnu::amqp
