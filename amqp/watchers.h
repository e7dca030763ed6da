// The two file watchers that make the bridge restart: its own settings file, and the
// folder of OPC UA service files (a service added, removed or renamed by someone else
// needs its routes registered anew). Both act only by ending the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/sys/file_watcher.h"

namespace varnu::amqp {

// Base names of service files the bridge is writing itself; the folder watcher skips the
// first event of each.
class SelfProvisioned {
 public:
  void Mark(const std::string& path);
  void Unmark(const std::string& path);
  // Whether the base name is marked; consumes the mark.
  bool Take(const std::string& name);

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};
SelfProvisioned& SelfProvisionedFiles();

// "opcuaConfig_<digits>.yaml", anchored at both ends.
bool IsServiceConfigName(const std::string& base_name);
// Whether a folder event changes which services have routes: a service file that was not
// `present` created (or moved in), or one removed or moved away. A present file replaced
// by a save (written beside it and renamed over it), a write or a chmod does not count.
bool IsServiceConfigEvent(const std::string& name, uint32_t ops, const std::set<std::string>& present);
// The base names of the service files in `dir`.
std::set<std::string> PresentServiceConfigs(const std::string& dir);

using Restart = std::function<void()>;

// Watches amqpConfig.yaml; a write or re-creation logs "Config changed, restarting" and
// calls `restart`. Null when the watch could not be set up (logged).
std::unique_ptr<sys::FileWatcher> WatchConfig(Restart restart);
// Watches the service folder. Null when the watch could not be set up (logged); the
// bridge runs on without it.
std::unique_ptr<sys::DirectoryWatcher> WatchOpcuaConfigs(Restart restart);

}  // namespace varnu::amqp
