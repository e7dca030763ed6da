#include "buffer/stop_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace varnu::buffer {

StopReserve::StopReserve(std::string dir, uint64_t base) : path_(std::move(dir) + "/" + kFileName), base_(base) {}

StopReserve::~StopReserve() {
  if (fd_ >= 0) ::close(fd_);
}

Status StopReserve::Cover(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (released_) return Status::Error("the room kept on disk was given back for the stop");
  const uint64_t want = base_ + bytes;
  if (want <= kept_) return Status::Ok();
  const bool first = fd_ < 0;
  if (first) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Status::Error("cannot open " + path_ + ": " + std::strerror(errno));
  }
  const uint64_t size = (want + kStep - 1) / kStep * kStep;
  // Allocated blocks, not a sparse length: only those are still there when the disk fills.
  if (const int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size)); err != 0)
    return Status::Error("cannot keep " + std::to_string(size) + " bytes in " + path_ + ": " + std::strerror(err));
  // What a run that ended without its stop kept beyond this one's needs goes back to the
  // disk, after this one's room is safe.
  if (first && ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    return Status::Error("cannot trim " + path_ + ": " + std::strerror(errno));
  kept_ = size;
  return Status::Ok();
}

void StopReserve::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  if (fd_ >= 0) {
    (void)::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
  }
  kept_ = 0;
}

uint64_t StopReserve::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace varnu::buffer
