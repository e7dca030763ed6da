// The gateway's fixed file locations. VARNU_ROOT, when set, prefixes all of them so that
// tests and demos run inside a temporary folder; unset or empty means "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnu::paths {

// The prefix from VARNU_ROOT, without a trailing slash ("" for the real root).
std::string Root();
// "/etc/varnu-gateway/" under the root, with a trailing slash.
std::string ConfigDir();
// "/var/lib/varnu-gateway/" under the root, with a trailing slash.
std::string DataDir();
// "/var/log/" under the root, with a trailing slash.
std::string LogDir();

// A file inside one of the folders above; `name` is a plain file name chosen by the
// program, never outside input.
std::string ConfigFile(std::string_view name);
std::string DataPath(std::string_view name);
std::string LogFile(std::string_view name);

// The service identifier of an OPC UA service file's base name, "opcuaConfig_<digits>.yaml"
// and nothing else: a temporary file a save writes beside it ("opcuaConfig_3.yaml.tmp",
// also one a crash left behind) or a backup is not a service file.
std::optional<std::string> ServiceIdOfConfigName(std::string_view base_name);

}  // namespace varnu::paths
