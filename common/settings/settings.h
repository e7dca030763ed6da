// A settings file: a YAML document of nested maps, read with every key folded to lower
// case, layered with defaults, explicit values and (only where a program switches them on)
// environment variables, and written back whole with its keys in sorted order.
//
// Keys are paths joined with a delimiter ("memorybuffer", "url.amqp_host"; the connector
// uses "::" because its node identifiers contain dots). Precedence, highest first:
// explicit Set, environment (when enabled), the file, defaults. Conversions are lenient:
// "42" is accepted for a number, "true" for a boolean, and "a,b" for a list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/payload/value.h"
#include "common/sys/file_watcher.h"

namespace varnu::settings {

using payload::Value;

class Settings {
 public:
  explicit Settings(std::string delimiter = ".");

  // Reads a .yaml or .yml file (another extension is an error). A file that does not
  // exist is an error too; callers that create files check first.
  Status ReadFile(const std::string& path);
  // The same for a file known to be YAML whatever its name ends in.
  Status ReadFileAsYaml(const std::string& path);
  // Writes every setting (defaults included) to `path`, atomically, sorted by key.
  Status WriteFile(const std::string& path) const;

  void SetDefault(std::string_view key, Value value);
  void Set(std::string_view key, Value value);
  // From now on, an environment variable named like a key in upper case ("MEMORYBUFFER",
  // "URL.AMQP_HOST") supplies that key's value.
  void EnableEnvOverrides() { env_ = true; }

  // Set by the file, Set or the environment, with a value other than null. Defaults do
  // not count.
  bool IsSet(std::string_view key) const;
  std::optional<Value> Get(std::string_view key) const;
  // All keys of defaults, file and explicit values, with every layer applied.
  Value AllSettings() const;
  // The file as read, keys folded.
  const Value& FileTree() const { return file_; }

  Result<int64_t> GetInt(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  Result<double> GetFloat(std::string_view key) const;
  Result<std::string> GetString(std::string_view key) const;
  Result<std::vector<std::string>> GetStringList(std::string_view key) const;

 private:
  std::vector<std::string> Split(std::string_view key) const;
  std::optional<Value> EnvFor(std::string_view key) const;

  std::string delimiter_;
  bool env_ = false;
  Value defaults_ = Value::Map();
  Value file_ = Value::Map();
  Value overrides_ = Value::Map();
};

// Watches a settings file for a daemon that must not run on under changed settings: when
// the file is written or created anew (or the file behind a link changes) it logs "Config
// changed, restarting" and calls `restart`. Removing the file ends the watch. Null when
// the watch cannot be set up (logged).
std::unique_ptr<sys::FileWatcher> WatchForRestart(const std::string& path, std::function<void()> restart);

// A top-level key renamed since earlier releases.
struct KeyMigration {
  const char* LegacyKey;
  const char* TargetKey;
};
// Moves the legacy keys (exact spelling) of the file at `path` to their targets, in the
// given order: a target already present keeps its value, the legacy key goes either way.
// When anything moved, the file is written back (0640, or stricter if it was). Gives the
// migrations applied; none for a missing or empty file. An error's message is a whole log
// line ("Error reading config for migration: ...", "Error parsing config for migration:
// ...", "Error writing migrated config: ...").
Result<std::vector<KeyMigration>> MigrateLegacyKeys(const std::string& path, std::span<const KeyMigration> migrations);

// Lenient conversions of one value; a missing or null value gives the zero value.
Result<int64_t> ToInt(const Value& v);
Result<bool> ToBool(const Value& v);
Result<double> ToFloat(const Value& v);
Result<std::string> ToText(const Value& v);
Result<std::vector<std::string>> ToStringList(const Value& v);

// Keys folded to lower case at every depth (a later key wins over an earlier one that
// folds to the same text).
Value FoldKeys(const Value& v);
// Map entries sorted by key at every depth.
Value SortKeys(const Value& v);

}  // namespace varnu::settings
