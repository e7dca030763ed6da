/*
 * Logs throughput and memory use at a fixed interval from a thread that Reporter owns. Each round
 * takes and clears the two interval counters, then combines the allocator's figures with fields
 * parsed from /proc/self/status. The counters must outlive the Reporter, whose destructor stops
 * and joins the thread.
 */
#include "buffer/report.h"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/base/duration.h"
#include "common/log/logger.h"

namespace varnu::buffer {
namespace {

constexpr uint64_t kMB = 1024 * 1024;

// Accepts the prefix only at the start of a line and parses the first word after it: "VmRSS:\t
// 2048 kB" gives 2048. A missing, empty, non-numeric or overflowing value gives 0.
uint64_t FieldKb(std::string_view status, std::string_view prefix) {
  size_t at = 0;
  for (;;) {
    at = status.find(prefix, at);
    if (at == std::string_view::npos) return 0;
    if (at == 0 || status[at - 1] == '\n') break;
    at += prefix.size();
  }
  std::string_view rest = status.substr(at + prefix.size());
  rest = rest.substr(0, rest.find('\n'));
  const size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return 0;
  rest = rest.substr(b);
  rest = rest.substr(0, rest.find_first_of(" \t"));
  uint64_t kb = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return 0;
  return kb;
}

std::string ReadStatus(bool& ok) {
  std::ifstream in("/proc/self/status");
  ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ProcessFigures ParseProcessStatus(std::string_view status) {
  return {FieldKb(status, "VmRSS:") / 1024, FieldKb(status, "VmSize:") / 1024};
}

Result<ProcessFigures> ProcessMemory() {
  bool ok = false;
  const std::string status = ReadStatus(ok);
  if (!ok) return Status::Error("open /proc/self/status: cannot read");
  return ParseProcessStatus(status);
}

std::string ThroughputLine(Counters& counters, std::chrono::seconds interval) {
  // Reading and clearing in one atomic step moves a concurrent addition into the next report
  // instead of losing it. The Prometheus totals use other counters, so they keep growing.
  const int64_t stored = counters.storedTotal.exchange(0);
  const int64_t delivered = counters.deliveredTotal.exchange(0);
  // At least one second, so a zero interval cannot divide by zero. Rates round down: 100 readings
  // in 300 s show as 0/s.
  const int64_t secs = std::max<int64_t>(interval.count(), 1);
  return fmt::format("Throughput: {} in ({}/s), {} out ({}/s), backlog {:+} over the last {}", stored,
                     stored / secs, delivered, delivered / secs, stored - delivered, FormatDuration(interval));
}

std::string MemoryLine() {
  // The allocator's view: bytes in live allocations, and bytes it holds from the system.
  const struct mallinfo2 mi = mallinfo2();
  // Blocks obtained by mmap lie outside the arena, so hblkhd is added to both sums.
  const uint64_t heap = mi.uordblks + mi.hblkhd;
  const uint64_t total = mi.arena + mi.hblkhd;
  bool ok = false;
  const std::string status = ReadStatus(ok);
  const uint64_t threads = FieldKb(status, "Threads:");
  if (!ok) return fmt::format("Memory: heap {} MB, runtime total {} MB, {} threads", heap / kMB, total / kMB, threads);
  const ProcessFigures p = ParseProcessStatus(status);
  return fmt::format("Memory: heap {} MB, runtime total {} MB, rss {} MB, virtual {} MB, {} threads", heap / kMB,
                     total / kMB, p.rss_mb, p.virtual_mb, threads);
}

Reporter::Reporter(Counters* counters, std::chrono::seconds interval) : counters_(counters), interval_(interval) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // False means the interval passed, so a report is due; true means stop. The lock is held while
    // logging, so the destructor waits for a report in progress.
    while (!cv_.wait_for(lock, interval_, [&] { return stop_; })) {
      log::Log().Infof("{}", ThroughputLine(*counters_, interval_));
      log::Log().Infof("{}", MemoryLine());
    }
  });
}

Reporter::~Reporter() {
  {
    // Setting the flag under the mutex keeps the wakeup from falling between the thread's check of
    // stop_ and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace varnu::buffer
