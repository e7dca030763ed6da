// A log file that rotates by size. When a write would take the file past `max_bytes`, the
// file is renamed to "<name>-<local time>.<ext>" (e.g. bufferLogs-2026-12-15T08-30-00.123.log)
// and a new one is started. A background thread compresses rotated files with gzip and
// removes those beyond the count or age limits, so a rotation costs the writing thread
// only a rename and an open.
//
// A file that cannot be opened or written is skipped (and counted); the caller's other
// outputs carry on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/logger.h"

namespace varnu::log {

class RotatingFile final : public Output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::string path;
    uint64_t max_bytes = 5u * 1024 * 1024;
    int max_backups = 0;                  // 0 keeps any number
    std::chrono::hours max_age{0};        // 0 keeps any age
    bool compress = true;
    Clock now = std::chrono::system_clock::now;  // names and ages; replaceable in tests
  };

  explicit RotatingFile(Options options);
  ~RotatingFile() override;  // finishes pending compression first

  void Write(std::string_view line) override;

  // Blocks until the background work asked for so far is done.
  void WaitIdle();
  uint64_t failed_writes() const;

 private:
  bool OpenLocked(size_t next_write);
  void RotateLocked();
  void RequestMill();
  void MillLoop();
  void Mill();

  const Options options_;
  std::string dir_, stem_, ext_;

  mutable std::mutex mu_;  // the open file
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t failed_writes_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  uint64_t mill_requested_ = 0, mill_done_ = 0;
  bool stopping_ = false;
  std::thread mill_;
};

}  // namespace varnu::log
