// File-system change notification (inotify), for the settings files a program must not
// keep running under once they change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/status.h"

namespace varnu::sys {

enum FileOp : uint32_t {
  kCreate = 1,  // created, or moved in under this name
  kWrite = 2,
  kRemove = 4,
  kRename = 8,  // moved away from this name
  kChmod = 16,
};
// "CREATE", "WRITE", "REMOVE", "RENAME", "CHMOD", several joined by "|".
std::string OpNames(uint32_t ops);

struct FileEvent {
  std::string path;  // the folder joined with the entry's name
  uint32_t ops = 0;
};

// Reports changes of the entries of one folder (not of its subfolders) on a thread of its
// own. The callback returns false to end the watch. The watch also ends when the folder
// itself is removed or moved.
class DirectoryWatcher {
 public:
  using OnEvent = std::function<bool(const FileEvent&)>;
  using OnError = std::function<void(const Status&)>;
  static Result<std::unique_ptr<DirectoryWatcher>> Create(std::string dir, OnEvent on_event,
                                                          OnError on_error = {});
  ~DirectoryWatcher();  // stops the thread

  bool ended() const { return ended_.load(); }

 private:
  DirectoryWatcher(std::string dir, int inotify_fd, int stop_fd, OnEvent on_event, OnError on_error);
  void Run();

  const std::string dir_;
  const int inotify_fd_, stop_fd_;
  OnEvent on_event_;
  OnError on_error_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Watches one file through its folder, so that replacing the file (a new file renamed
// over it) and re-pointing a symbolic link are noticed: `on_change` runs when the file is
// written or created anew, or when the file behind the link changes. Removing the file
// ends the watch.
class FileWatcher {
 public:
  using OnChange = std::function<void(const FileEvent&)>;
  static Result<std::unique_ptr<FileWatcher>> Create(std::string path, OnChange on_change);

  bool ended() const { return dir_->ended(); }

 private:
  FileWatcher() = default;
  std::unique_ptr<DirectoryWatcher> dir_;
};

}  // namespace varnu::sys
