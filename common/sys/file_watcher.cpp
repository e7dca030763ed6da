/*
 * Turns inotify records into FileEvents on a background thread. DirectoryWatcher::Create opens the
 * descriptors and the constructor starts Run, which sleeps in poll on both the inotify queue and
 * an eventfd that the destructor uses to wake it. FileWatcher sits on top and passes on only what
 * concerns its one file. Callbacks run on that thread, and ended_ is the state it shares with the
 * owner.
 */
#include "common/sys/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varnu::sys {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF;

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  // A file renamed over another arrives as a move, so it has to count as a creation for
  // FileWatcher to notice it.
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

// Empty when the path does not resolve, for instance while the file is missing.
std::string RealPath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::string OpNames(uint32_t ops) {
  std::string out;
  const std::pair<uint32_t, const char*> names[] = {
      {kCreate, "CREATE"}, {kWrite, "WRITE"}, {kRemove, "REMOVE"}, {kRename, "RENAME"}, {kChmod, "CHMOD"}};
  for (const auto& [bit, name] : names) {
    if (!(ops & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::Create(std::string dir, OnEvent on_event,
                                                                   OnError on_error) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Status::Error(std::string("inotify: ") + std::strerror(errno));
  if (::inotify_add_watch(fd, dir.c_str(), kMask | IN_ONLYDIR) < 0) {
    // errno is saved first because close may overwrite it.
    const std::string err = std::strerror(errno);
    ::close(fd);
    return Status::Error(dir + ": " + err);
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return Status::Error(std::string("eventfd: ") + err);
  }
  return std::unique_ptr<DirectoryWatcher>(
      new DirectoryWatcher(std::move(dir), fd, stop, std::move(on_event), std::move(on_error)));
}

DirectoryWatcher::DirectoryWatcher(std::string dir, int inotify_fd, int stop_fd, OnEvent on_event,
                                   OnError on_error)
    : dir_(std::move(dir)),
      inotify_fd_(inotify_fd),
      stop_fd_(stop_fd),
      on_event_(std::move(on_event)),
      on_error_(std::move(on_error)) {
  // Started in the body, once the members that Run uses are initialised.
  thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the descriptors are closed, so it cannot poll a closed one. A
// callback must not destroy its own watcher, since the thread would then join itself.
DirectoryWatcher::~DirectoryWatcher() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void DirectoryWatcher::Run() {
  alignas(inotify_event) char buf[64 * 1024];
  while (!ended_) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (on_error_) on_error_(Status::Error(std::string("poll: ") + std::strerror(errno)));
      break;
    }
    if (fds[1].revents) break;
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (on_error_) on_error_(Status::Error(std::string("read: ") + std::strerror(errno)));
      break;
    }
    for (ssize_t off = 0; off < n && !ended_;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: a header, then `len` bytes of name. The offset moves on before any
      // `continue`, so a skipped record is not read again.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        if (on_error_) on_error_(Status::Error("inotify event queue overflow"));
        continue;
      }
      if (ev->mask & IN_IGNORED) {  // the folder went away: the event stream ends
        ended_ = true;
        break;
      }
      const uint32_t ops = OpsOf(ev->mask);
      if (ops == 0) continue;
      FileEvent fe;
      // No name means that the event concerns the folder itself.
      fe.path = ev->len > 0 ? (fs::path(dir_) / ev->name).string() : dir_;
      fe.ops = ops;
      if (!on_event_(fe)) ended_ = true;
    }
  }
  // Also reached after a poll or read failure, so ended() is true however the loop stopped.
  ended_ = true;
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::Create(std::string path, OnChange on_change) {
  // Events are compared with this path as text, so "/etc/app/./a.yaml" must first become
  // "/etc/app/a.yaml".
  const std::string clean = fs::path(path).lexically_normal().string();
  const fs::path parent = fs::path(clean).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  // Shared because std::function needs a copyable callback, and its copies must see the same last
  // known target.
  auto real = std::make_shared<std::string>(RealPath(clean));
  auto on_event = [clean, real, on_change = std::move(on_change)](const FileEvent& e) {
    const std::string now_real = RealPath(clean);
    const bool ours = e.path == clean;
    if ((ours && (e.ops & (kWrite | kCreate))) || (!now_real.empty() && now_real != *real)) {
      *real = now_real;
      on_change(e);
      return true;
    }
    return !(ours && (e.ops & kRemove));
  };
  auto watcher = DirectoryWatcher::Create(dir, std::move(on_event));
  if (!watcher.ok()) return watcher.status();
  std::unique_ptr<FileWatcher> fw(new FileWatcher());
  fw->dir_ = std::move(watcher).value();
  return fw;
}

}  // namespace varnu::sys
