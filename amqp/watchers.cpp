#include "amqp/watchers.h"

#include <filesystem>
#include <regex>

#include "amqp/config.h"
#include "common/log/logger.h"
#include "common/settings/settings.h"

namespace varnu::amqp {
namespace {

using log::ConfigLog;

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

void SelfProvisioned::Mark(const std::string& path) {
  std::lock_guard lock(mu_);
  names_.insert(BaseName(path));
}

void SelfProvisioned::Unmark(const std::string& path) {
  std::lock_guard lock(mu_);
  names_.erase(BaseName(path));
}

bool SelfProvisioned::Take(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.erase(BaseName(name)) > 0;
}

SelfProvisioned& SelfProvisionedFiles() {
  static SelfProvisioned* set = new SelfProvisioned();
  return *set;
}

bool IsServiceConfigName(const std::string& base_name) {
  static const std::regex pattern("^opcuaConfig_[0-9]+\\.yaml$");
  return std::regex_match(base_name, pattern);
}

bool IsServiceConfigEvent(const std::string& name, uint32_t ops) {
  if ((ops & (sys::kCreate | sys::kRemove | sys::kRename)) == 0) return false;
  return IsServiceConfigName(BaseName(name));
}

std::unique_ptr<sys::FileWatcher> WatchConfig(Restart restart) {
  return settings::WatchForRestart(ConfigFilePath(), std::move(restart));
}

std::unique_ptr<sys::DirectoryWatcher> WatchOpcuaConfigs(Restart restart) {
  const std::string dir = ServiceConfigDir();
  auto watcher = sys::DirectoryWatcher::Create(
      dir,
      [restart](const sys::FileEvent& e) {
        const std::string name = BaseName(e.path);
        if (SelfProvisionedFiles().Take(name)) {
          ConfigLog().Debugf("Ignoring config we just created: {}", name);
          return true;
        }
        if (IsServiceConfigEvent(name, e.ops)) {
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
