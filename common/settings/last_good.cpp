#include "common/settings/last_good.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/sys/files.h"

namespace varnu::settings {
namespace {

std::mutex mu;
std::string folder;  // under mu
std::atomic<bool> said_cannot_keep{false};

std::string Folder() {
  std::lock_guard lock(mu);
  return folder;
}

// The copy's name: the file's path below the settings folder ("opcuaConfig_3.yaml"), or
// its whole path for one elsewhere, with "/" as "%".
std::string CopyPath(const std::string& dir, const std::string& path) {
  std::string name = path;
  const std::string etc = paths::ConfigDir();
  if (name.rfind(etc, 0) == 0) name.erase(0, etc.size());
  for (char& c : name)
    if (c == '/') c = '%';
  return dir + "/" + name;
}

// Why a settings file's text cannot be what someone wrote: empty when it can.
std::string Damage(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "holds NUL bytes";
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "is empty";
  return "";
}

}  // namespace

void KeepLastGoodCopiesIn(std::string dir) {
  std::lock_guard lock(mu);
  folder = std::move(dir);
}

Result<std::string> ReadSettingsText(const std::string& path, size_t max_bytes) {
  bool missing = false;
  auto text = sys::ReadSmallFile(path, max_bytes, &missing);
  if (missing) return text.status();
  std::string damage;
  if (!text.ok()) {
    // A file an operator locked away is theirs to mend; a disk that fails to read it is not.
    const std::string& m = text.status().message();
    const std::string theirs[] = {std::strerror(EACCES), std::strerror(EPERM), "larger than"};
    for (const std::string& t : theirs)
      if (m.find(t) != std::string::npos) return text.status();
    damage = "cannot be read (" + text.status().message() + ")";
  } else {
    damage = Damage(*text);
    if (damage.empty()) return text;
  }
  const std::string dir = Folder();
  if (dir.empty()) return Status::Error(path + " " + damage);
  const std::string copy = CopyPath(dir, path);
  auto kept = sys::ReadSmallFile(copy, max_bytes);
  if (!kept.ok() || !Damage(*kept).empty())
    return Status::Error(path + " " + damage + " and there is no good copy of it in " + dir +
                         ": restore it from a backup, or remove it to have one made with defaults");
  struct stat st {};
  const mode_t mode = ::stat(copy.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0640;
  if (Status put = sys::WriteFileAtomically(path, *kept, mode); !put.ok())
    return Status::Error(path + " " + damage + "; putting back the last good copy " + copy + " failed: " + put.message());
  log::ConfigLog().Warnf("Settings file {} {}: put back the last good copy {}", path, damage, copy);
  return kept;
}

void KeepLastGoodCopy(const std::string& path, const std::string& text) {
  const std::string dir = Folder();
  if (dir.empty() || !Damage(text).empty()) return;
  const std::string copy = CopyPath(dir, path);
  auto kept = sys::ReadSmallFile(copy, text.size() + 1);
  if (kept.ok() && *kept == text) return;
  struct stat st {};
  // The copy is as private as the file: settings hold passwords.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  if (Status st2 = sys::WriteFileAtomically(copy, text, mode); !st2.ok() && !said_cannot_keep.exchange(true))
    log::ConfigLog().Warnf("Cannot keep the last good copy of {}: {}", path, st2.message());
}

}  // namespace varnu::settings
