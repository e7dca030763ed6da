/*
 * Writes files so that a power cut leaves either the old or the new content, and reads small ones
 * under a size limit. Writers take the current FileSystem from Files() and go through it: a
 * temporary file is created, filled, synced and closed, then renamed over its target, and last its
 * folder is synced. KernelFileSystem does these steps with system calls; ScopedFileSystem swaps
 * the shared pointer `current` for another implementation. ReadSmallFile and LooseKeyFileWarning
 * call the kernel directly, past that pointer.
 */
#include "common/sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

namespace varnu::sys {
namespace {

// Reads errno, so it has to run before any cleanup call that could change it.
Status Errno(const std::string& what) { return Status::Error(what + ": " + std::strerror(errno)); }

class KernelFile final : public WritableFile {
 public:
  KernelFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~KernelFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so one is supplied for the message.
        if (n == 0) errno = EIO;
        return Errno("write " + path_);
      }
      // The kernel may take only a part: of 10000 bytes with 4096 written, the next round sends
      // 5904.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }
  Status Sync() override { return ::fsync(fd_) == 0 ? Status::Ok() : Errno("write " + path_); }
  Status Close() override {
    const int fd = fd_;
    // Cleared before the call so that the destructor does not close the same number again, which
    // by then may belong to another file.
    fd_ = -1;
    return ::close(fd) == 0 ? Status::Ok() : Errno("write " + path_);
  }

 private:
  int fd_;
  const std::string path_;
};

class KernelFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path, mode_t mode, bool exact_mode) override {
    // O_EXCL after removing what is there: never a file someone else made (or linked) for
    // us to write into, and never the mode such a file had.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Errno("open " + path);
    // open applies the umask (0660 under 022 becomes 0640); fchmod sets the bits as asked.
    if (exact_mode && ::fchmod(fd, mode) != 0) {
      const Status st = Errno("chmod " + path);
      ::close(fd);
      ::unlink(path.c_str());
      return st;
    }
    return std::unique_ptr<WritableFile>(new KernelFile(fd, path));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? Status::Ok() : Errno("rename " + from);
  }
  Status SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno("open " + dir);
    const bool ok = ::fsync(fd) == 0;
    // close may change errno, so the one from fsync is kept for the message.
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok ? Status::Ok() : Errno("sync " + dir);
  }
  Status Remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Status::Ok() : Errno("remove " + path);
  }
};

KernelFileSystem kernel;
std::atomic<FileSystem*> current{&kernel};

std::string FolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.txt" has no parent part; its folder is the working directory.
  return dir.empty() ? "." : dir;
}

// The temporary name beside `path` that a write uses; one a cut left behind is replaced
// by the next write.
std::string Staged(const std::string& path) { return path + ".tmp"; }

}  // namespace

FileSystem& Files() { return *current.load(); }

ScopedFileSystem::ScopedFileSystem(FileSystem* fs) : previous_(current.exchange(fs)) {}
ScopedFileSystem::~ScopedFileSystem() { current.store(previous_); }

Status WriteFilesAtomically(std::span<const FileToWrite> files) {
  FileSystem& fs = Files();
  std::vector<std::string> staged;
  const auto drop_staged = [&] {
    for (const std::string& s : staged) (void)fs.Remove(s);
  };
  for (const FileToWrite& f : files) {
    staged.push_back(Staged(f.path));
    auto file = fs.NewFile(staged.back(), f.mode, f.exact_mode);
    if (!file.ok()) {
      // NewFile failed, so there is no file under this name for the cleanup to remove.
      staged.pop_back();
      drop_staged();
      return file.status();
    }
    Status st = (*file)->Append(f.content);
    if (st.ok()) st = (*file)->Sync();
    // Closed even after a failed write or sync; the first error is the one reported.
    const Status closed = (*file)->Close();
    if (st.ok()) st = closed;
    if (!st.ok()) {
      drop_staged();
      return st;
    }
  }
  std::set<std::string> folders;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status st = fs.Rename(staged[i], files[i].path); !st.ok()) {
      // Those before i have moved to their places. With i = 1 of 3, temporary files 1 and 2 are
      // removed and target 0 stays replaced.
      staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(i));
      drop_staged();
      return st;
    }
    folders.insert(FolderOf(files[i].path));
  }
  // An error here comes after the renames: the new files are in place but may not survive a cut.
  for (const std::string& dir : folders)
    if (Status st = fs.SyncDir(dir); !st.ok()) return st;
  return Status::Ok();
}

Status WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, bool keep_stricter,
                           const std::string& keep_stricter_of) {
  struct stat st {};
  const std::string& model = keep_stricter_of.empty() ? path : keep_stricter_of;
  // 0644 over a file that is 0600 gives 0600; 0600 over one that is 0644 stays 0600.
  if (keep_stricter && ::stat(model.c_str(), &st) == 0) mode &= st.st_mode & 07777;
  const FileToWrite file{path, content, mode, true};
  return WriteFilesAtomically(std::span<const FileToWrite>(&file, 1));
}

Status RenameDurably(const std::string& from, const std::string& to) {
  FileSystem& fs = Files();
  if (Status st = fs.Rename(from, to); !st.ok()) return st;
  const std::string to_dir = FolderOf(to), from_dir = FolderOf(from);
  // The new name is made durable before the removal of the old one, so that a cut between the two
  // does not lose both.
  if (Status st = fs.SyncDir(to_dir); !st.ok()) return st;
  return from_dir == to_dir ? Status::Ok() : fs.SyncDir(from_dir);
}

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing) {
  if (missing) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing) *missing = true;
    return Status::Error("open " + path + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      return Status::Error("read " + path + ": " + err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held; exactly max_bytes
    // is accepted.
    if (out.size() > max_bytes) {
      ::close(fd);
      return Status::Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

std::string LooseKeyFileWarning(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "the private key " + path + " can be read by other users (mode " + mode + "); make it 0600";
}

}  // namespace varnu::sys
