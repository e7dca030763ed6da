// The gateway's fixed file locations. VARNU_ROOT, when set, prefixes all of them so that
// tests and demos run inside a temporary folder; unset or empty means "/".
#pragma once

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

}  // namespace varnu::paths
