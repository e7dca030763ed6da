// Value-log garbage collection of the persistent buffer: every 10 minutes, blob files at
// least 70% garbage are rewritten, until none qualifies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "buffer/store.h"

namespace varnu::buffer {

class ValueLogGc {
 public:
  explicit ValueLogGc(Store* store, std::chrono::seconds every = std::chrono::seconds(600), double ratio = 0.7);
  ~ValueLogGc();  // stops; a collection under way finishes first
  // Runs one collection now (also what each tick does).
  void RunOnce();

 private:
  Store* const store_;
  const std::chrono::seconds every_;
  const double ratio_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace varnu::buffer
