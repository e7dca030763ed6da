/*
 * Checks the text of the throughput and memory report lines and the figures read from a process
 * status text, whose kB values come out as MB.
 */
#include "buffer/report.h"

#include <gmock/gmock.h>

namespace varnu::buffer {
namespace {

TEST(Report, ThroughputLines) {
  Counters c;
  c.storedTotal = 600;
  c.deliveredTotal = 900;
  EXPECT_EQ(ThroughputLine(c, std::chrono::seconds(300)),
            "Throughput: 600 in (2/s), 900 out (3/s), backlog -300 over the last 5m0s");
  // The call above set the counts back to zero, so the same period now reports nothing.
  EXPECT_EQ(ThroughputLine(c, std::chrono::seconds(300)),
            "Throughput: 0 in (0/s), 0 out (0/s), backlog +0 over the last 5m0s");
  // 299 over 300 seconds is below one a second and is cut to 0.
  c.storedTotal = 299;
  EXPECT_EQ(ThroughputLine(c, std::chrono::seconds(300)),
            "Throughput: 299 in (0/s), 0 out (0/s), backlog +299 over the last 5m0s");
}

TEST(Report, ProcessFigures) {
  const auto full = ParseProcessStatus("Name:\tvarnu-buffer\nVmSize:\t  204800 kB\nVmRSS:\t   51200 kB\nThreads:\t9\n");
  EXPECT_EQ(full.rss_mb, 50u);
  EXPECT_EQ(full.virtual_mb, 200u);
  const auto no_size = ParseProcessStatus("VmRSS:\t 2048 kB\n");
  EXPECT_EQ(no_size.rss_mb, 2u);
  EXPECT_EQ(no_size.virtual_mb, 0u);
  // A value that is no number reads as 0.
  EXPECT_EQ(ParseProcessStatus("VmRSS:\t lots kB\nVmSize:\n").rss_mb, 0u);
  EXPECT_THAT(MemoryLine(), ::testing::MatchesRegex(
                                "Memory: heap [0-9]+ MB, runtime total [0-9]+ MB, rss [0-9]+ MB, virtual [0-9]+ MB, [0-9]+ threads"));
}

}  // namespace
}  // namespace varnu::buffer
