// Whole-file reads and writes for the daemons' own files (settings, certificates, pins,
// session records, markers, metrics targets), and the one seam every such write goes
// through, so that tests can cut the power at any step of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace varnu::sys {

// A file being written. Nothing of it is on the disk for certain before Sync.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// The file operations a write makes. The real one is the kernel's; tests put one in
// that forgets what was not synced when they cut the power.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A new, empty file at `path`: whatever was there is removed first, so the file is a
  // new one of ours with `mode` (with `exact_mode`) or `mode` less the umask.
  virtual Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path, mode_t mode, bool exact_mode) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Makes the names in `dir` (created, renamed, removed) durable.
  virtual Status SyncDir(const std::string& dir) = 0;
  virtual Status Remove(const std::string& path) = 0;
};

// The process's file system: the kernel's unless a test put another in.
FileSystem& Files();
// Puts `fs` in place of the process's file system while it lives (tests only; not
// while other threads write files).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Writes `content` beside `path`, syncs it, renames it over the file and syncs the
// folder: after a power cut at any moment the file is the old one or the new one, whole,
// and once this returns it is the new one. A watcher sees one complete change. The file
// gets `mode` (exactly, whatever the umask); with `keep_stricter`, it gets the bits of
// `mode` that the file at `keep_stricter_of` (by default `path`) also has, if that file
// exists: a file an operator locked down stays so, and none is ever written wider than
// `mode`.
Status WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                           bool keep_stricter = false, const std::string& keep_stricter_of = "");

// Several files that belong together (a certificate and its key): each is written and
// synced beside its place before any is renamed, then all are renamed in order and their
// folders synced. A cut can still leave some renamed and some not, each whole; a reader
// checks that they match.
struct FileToWrite {
  std::string path;
  std::string_view content;
  mode_t mode = 0600;
  bool exact_mode = true;  // false: `mode` less the umask
};
Status WriteFilesAtomically(std::span<const FileToWrite> files);

// Renames `from` to `to` and syncs the folders of both, so the new name survives a cut.
Status RenameDurably(const std::string& from, const std::string& to);

// The whole file; an error for a file above `max_bytes`. `missing` is set (and the result
// is an error) when the file does not exist.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing = nullptr);

// A private key readable by anyone but its owner (any of the 077 bits): a warning naming
// the file and its mode; empty when the mode is 0600 or stricter, or the file cannot be
// examined (reading it then gives the error).
std::string LooseKeyFileWarning(const std::string& path);

}  // namespace varnu::sys
