// The five-minute report: readings stored and delivered, and the daemon's memory use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "buffer/store.h"
#include "common/base/status.h"

namespace varnu::buffer {

struct ProcessFigures {
  uint64_t rss_mb = 0;
  uint64_t virtual_mb = 0;
};
// VmRSS and VmSize of a /proc/<pid>/status text, in MB; a missing line counts 0.
ProcessFigures ParseProcessStatus(std::string_view status);
Result<ProcessFigures> ProcessMemory();

// "Throughput: 600 in (2/s), 900 out (3/s), backlog -300 over the last 5m0s"; resets the
// counters.
std::string ThroughputLine(Counters& counters, std::chrono::seconds interval);
std::string MemoryLine();

class Reporter {
 public:
  Reporter(Counters* counters, std::chrono::seconds interval = std::chrono::seconds(300));
  ~Reporter();

 private:
  Counters* counters_;
  const std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace varnu::buffer
