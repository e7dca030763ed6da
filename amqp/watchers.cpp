/*
 * Decides which file changes make the bridge restart. The folder watcher passes each event through
 * two filters: first the marks of files the bridge writes itself, then a comparison with the
 * service files that were present when the watch was set up. The marks are one process-wide set,
 * filled by service provisioning and consumed by the watcher's callback, hence the lock around
 * each access.
 */
#include "amqp/watchers.h"

#include <filesystem>

#include "amqp/config.h"
#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/settings/settings.h"

namespace varnu::amqp {
namespace {

using log::ConfigLog;

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

void SelfProvisioned::Mark(const std::string& path) {
  std::lock_guard lock(mu_);
  // Only the base name is kept, so the writer's full path and the name in an event meet on the
  // same entry.
  names_.insert(BaseName(path));
}

void SelfProvisioned::Unmark(const std::string& path) {
  std::lock_guard lock(mu_);
  names_.erase(BaseName(path));
}

bool SelfProvisioned::Take(const std::string& name) {
  std::lock_guard lock(mu_);
  // Testing and clearing are one step under the lock, so a mark excuses a single event; the next
  // one for that file is judged like any other.
  return names_.erase(BaseName(name)) > 0;
}

SelfProvisioned& SelfProvisionedFiles() {
  // Never freed, so threads still running while the process ends do not meet a destroyed set.
  static SelfProvisioned* set = new SelfProvisioned();
  return *set;
}

bool IsServiceConfigName(const std::string& base_name) { return paths::ServiceIdOfConfigName(base_name).has_value(); }

// With only "opcuaConfig_1.yaml" present, creating "opcuaConfig_2.yaml" counts and creating
// "opcuaConfig_1.yaml" again does not, while removing either one does. Names that are not service
// files never count.
bool IsServiceConfigEvent(const std::string& name, uint32_t ops, const std::set<std::string>& present) {
  const std::string base = BaseName(name);
  if (!IsServiceConfigName(base)) return false;
  if (ops & (sys::kRemove | sys::kRename)) return true;
  // A connector saves its file by writing a temporary file and renaming it over the old
  // one: the rename arrives as a creation of a name whose routes already exist.
  return (ops & sys::kCreate) != 0 && present.count(base) == 0;
}

std::set<std::string> PresentServiceConfigs(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsServiceConfigName(name)) names.insert(name);
  }
  return names;
}

std::unique_ptr<sys::FileWatcher> WatchConfig(Restart restart) {
  return settings::WatchForRestart(ConfigFilePath(), std::move(restart));
}

std::unique_ptr<sys::DirectoryWatcher> WatchOpcuaConfigs(Restart restart) {
  const std::string dir = ServiceConfigDir();
  // The files whose routes this run registers (it scans the same folder right after).
  auto present = std::make_shared<const std::set<std::string>>(PresentServiceConfigs(dir));
  // The callback holds `present` by shared pointer because it outlives this function. The set is a
  // snapshot that is never updated, which suffices since a change that matters leads to a restart.
  auto watcher = sys::DirectoryWatcher::Create(
      dir,
      [restart, present](const sys::FileEvent& e) {
        const std::string name = BaseName(e.path);
        // Must come before the check below: a file the bridge has just created is not in
        // `present`, so it would trigger a restart while the new unit may still be starting.
        if (SelfProvisionedFiles().Take(name)) {
          ConfigLog().Debugf("Ignoring config we just created: {}", name);
          return true;
        }
        if (IsServiceConfigEvent(name, e.ops, *present)) {
          ConfigLog().Infof("OPCUA service config {} {}, restarting to register routes", name, sys::OpNames(e.ops));
          restart();
          return false;
        }
        return true;
      },
      [](const Status& error) { ConfigLog().Errorf("Error watching OPCUA configs: {}", error.message()); });
  if (!watcher.ok()) {
    const std::string& why = watcher.status().message();
    // The notification descriptors themselves, as opposed to the folder.
    if (why.rfind("inotify:", 0) == 0 || why.rfind("eventfd:", 0) == 0)
      ConfigLog().Errorf("Error creating watcher for OPCUA configs: {}", why);
    else
      ConfigLog().Errorf("Error watching {}: {}", dir, why);
    return nullptr;
  }
  ConfigLog().Infof("Watching for OPCUA service configs: {}", dir);
  return std::move(watcher).value();
}

}  // namespace varnu::amqp
