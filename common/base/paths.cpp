/*
 * Builds the gateway's file locations from one optional root prefix and recognises service files
 * by their name. The environment is read again on every call, so no path is cached here.
 */
#include "common/base/paths.h"

#include <algorithm>
#include <cstdlib>

#include "common/base/ascii.h"

namespace varnu::paths {

std::string Root() {
  const char* env = std::getenv("VARNU_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  // "/tmp/x/" has become "/tmp/x" and "/" an empty text, so appending "/etc/..." gives no double
  // slash.
  return root;
}

std::string ConfigDir() { return Root() + "/etc/varnu-gateway/"; }
std::string DataDir() { return Root() + "/var/lib/varnu-gateway/"; }
std::string LogDir() { return Root() + "/var/log/"; }

std::string ConfigFile(std::string_view name) { return ConfigDir() + std::string(name); }
std::string DataPath(std::string_view name) { return DataDir() + std::string(name); }
std::string LogFile(std::string_view name) { return LogDir() + std::string(name); }

std::optional<std::string> ServiceIdOfConfigName(std::string_view name) {
  constexpr std::string_view kPrefix = "opcuaConfig_", kSuffix = ".yaml";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The prefix ends in '_' and the suffix starts with '.': they cannot overlap.
  const std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // "opcuaConfig_3.yaml" has 18 characters; less 12 and 5, one is left: "3". The identifier stays
  // text, so leading zeros survive.
  if (id.empty() || !std::all_of(id.begin(), id.end(), IsAsciiDigit)) return std::nullopt;
  return std::string(id);
}

}  // namespace varnu::paths
