// Room on the persistent buffer's disk, kept for the memory buffer's move at a planned
// stop. The memory tier acknowledges readings that exist nowhere else; a disk that fills
// while it holds them would otherwise leave the stop nowhere to put them. The room is a
// file of allocated blocks in the persistent buffer's folder (the same file system),
// grown as the memory tier grows and emptied just before the move.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/base/status.h"

namespace varnu::buffer {

class StopReserve {
 public:
  static constexpr char kFileName[] = "memory-buffer-reserve";
  // Blocks are taken in steps of this size, so a growing memory tier costs a system call
  // now and then, not one per batch.
  static constexpr uint64_t kStep = uint64_t{4} << 20;

  // The file in `dir`; `base` bytes are kept whatever the memory tier holds (what the
  // move needs besides the readings). Nothing is allocated until Cover.
  StopReserve(std::string dir, uint64_t base);
  ~StopReserve();
  StopReserve(const StopReserve&) = delete;
  StopReserve& operator=(const StopReserve&) = delete;

  // Keeps room for `bytes` of the memory tier besides the base; an error when the disk
  // cannot give it (the memory tier must then not take more). Never shrinks.
  Status Cover(uint64_t bytes);
  // Gives the room back to the disk, for the move. Cover fails from then on.
  void Release();

  const std::string& path() const { return path_; }
  uint64_t kept() const;

 private:
  const std::string path_;
  const uint64_t base_;
  mutable std::mutex mu_;
  int fd_ = -1;        // under mu_
  uint64_t kept_ = 0;  // under mu_
  bool released_ = false;
};

}  // namespace varnu::buffer
