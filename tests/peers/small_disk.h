// A small disk for the tests: a size-limited tmpfs mounted over a folder (it needs root;
// mounted() says whether it worked), unmounted when the object goes, also when a test
// fails. Fill() takes all its free space with a file of its own, as another program
// writing logs would; Free() gives it back; ReadOnly() refuses every write until
// Writable().
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace varnu::testing {

class SmallDisk {
 public:
  // `size` as tmpfs takes it: "6m", "256m".
  SmallDisk(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // A new size, without unmounting: what is on it stays.
  bool Resize(const std::string& size) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  // Writes a filler file until the disk refuses another 4 KiB; gives the bytes written.
  size_t Fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    size_t written = 0;
    for (size_t chunk : {size_t{1} << 20, size_t{4096}}) {
      const std::vector<char> zeros(chunk, 0);
      for (;;) {
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    return written;
  }
  void Free() { ::unlink(filler().c_str()); }
  // Makes it read-only, as ProtectSystem=strict makes a folder outside a unit's
  // ReadWritePaths: every write fails with "Read-only file system", also root's.
  bool ReadOnly() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  bool Writable() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, nullptr) == 0; }

 private:
  std::string filler() const { return dir_ + "/.disk-filler"; }

  std::string dir_;
  bool mounted_ = false;
};

}  // namespace varnu::testing
