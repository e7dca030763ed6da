#include <gmock/gmock.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "common/cron/schedule.h"
#include "common/cron/scheduler.h"
#include "tests/peers/time_zone.h"

namespace varnu::cron {
namespace {

using std::chrono::milliseconds;

class BerlinTime : public ::testing::Test {
 protected:
  testing::ScopedTimeZone berlin_{"Europe/Berlin"};
};

TimePoint ParseLocal(const char* text) {
  std::tm tm{};
  strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string ShowLocal(TimePoint t) {
  if (t == TimePoint{}) return "never";
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

TEST_F(BerlinTime, NextActivations) {
  const struct {
    const char* spec;
    const char* from;
    std::vector<const char*> want;
  } cases[] = {
      {"*/5 * * * * *", "2026-12-15 10:00:02", {"2026-12-15 10:00:05 CET", "2026-12-15 10:00:10 CET"}},
      {"0 */15 * * *", "2026-12-15 10:07:00", {"2026-12-15 10:15:00 CET", "2026-12-15 10:30:00 CET"}},
      {"0 0 9 * * MON-FRI", "2026-12-19 08:00:00", {"2026-12-21 09:00:00 CET", "2026-12-22 09:00:00 CET"}},
      {"30 15 10 ? * sun", "2026-12-15 00:00:00", {"2026-12-20 10:15:30 CET"}},
      {"0 0 0 1 jan,JUL *", "2026-02-01 00:00:00", {"2026-07-01 00:00:00 CEST", "2027-01-01 00:00:00 CET"}},
      {"0 0 12 13 * FRI", "2026-11-01 00:00:00",  // day 13 or any Friday
       {"2026-11-06 12:00:00 CET", "2026-11-13 12:00:00 CET", "2026-11-20 12:00:00 CET"}},
      {"0 0 0 29 2 *", "2026-03-01 00:00:00", {"2028-02-29 00:00:00 CET"}},
      {"0 0 0 30 2 *", "2026-03-01 00:00:00", {"never"}},
      {"0 10-20/5 8 * * *", "2026-12-15 08:12:00", {"2026-12-15 08:15:00 CET", "2026-12-15 08:20:00 CET",
                                                    "2026-12-16 08:10:00 CET"}},
      {"0 50/5 * * * *", "2026-12-15 08:51:00", {"2026-12-15 08:55:00 CET", "2026-12-15 09:50:00 CET"}},
      {"1,2,59 * * * * *", "2026-12-15 08:00:02", {"2026-12-15 08:00:59 CET", "2026-12-15 08:01:01 CET"}},
      {"@hourly", "2026-12-15 08:30:00", {"2026-12-15 09:00:00 CET"}},
      {"@daily", "2026-12-15 08:30:00", {"2026-12-16 00:00:00 CET"}},
      {"@weekly", "2026-12-15 08:30:00", {"2026-12-20 00:00:00 CET"}},
      {"@monthly", "2026-12-15 08:30:00", {"2027-01-01 00:00:00 CET"}},
      {"@yearly", "2026-12-15 08:30:00", {"2027-01-01 00:00:00 CET"}},
      {"@every 1m30s", "2026-12-15 08:30:00", {"2026-12-15 08:31:30 CET", "2026-12-15 08:33:00 CET"}},
      // Spring forward on 2026-03-29: 02:30 does not exist that day.
      {"0 30 2 * * *", "2026-03-28 03:00:00", {"2026-03-30 02:30:00 CEST"}},
      // Hourly through the change keeps firing on the hour of the clock.
      {"0 0 * * * *", "2026-03-29 01:30:00", {"2026-03-29 03:00:00 CEST", "2026-03-29 04:00:00 CEST"}},
      // Fall back on 2026-10-25: 02:30 happens twice.
      {"0 30 2 * * *", "2026-10-25 00:00:00",
       {"2026-10-25 02:30:00 CEST", "2026-10-25 02:30:00 CET", "2026-10-26 02:30:00 CET"}},
      // Daily at midnight across the change stays at midnight.
      {"@daily", "2026-03-28 12:00:00", {"2026-03-29 00:00:00 CET", "2026-03-30 00:00:00 CEST"}},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.status().message();
    TimePoint t = ParseLocal(c.from);
    for (const char* want : c.want) {
      t = (*s)->Next(t);
      EXPECT_EQ(ShowLocal(t), want) << c.spec << " from " << c.from;
      if (t == TimePoint{}) break;
    }
  }
}

TEST(Schedule, BadExpressionsAreRefusedWithTheReason) {
  const struct {
    const char* spec;
    const char* reason;
  } cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected 5 to 6 fields, found 4"},
      {"* * * * * * *", "expected 5 to 6 fields, found 7"},
      {"60 * * * * *", "above maximum"},
      {"* * * 0 * *", "below minimum"},
      {"* * * * 13 *", "above maximum"},
      {"* * * * * 7", "above maximum"},
      {"5-1 * * * * *", "beyond end of range"},
      {"*/0 * * * * *", "positive number"},
      {"1/2/3 * * * * *", "too many slashes"},
      {"a * * * * *", "failed to parse int from a"},
      {"* * * * FOO *", "failed to parse int from FOO"},
      {"@every", "needs one duration"},
      {"@every soon", "time: invalid duration"},
      {"@fortnightly", "unrecognized descriptor"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_FALSE(s.ok()) << c.spec;
    EXPECT_THAT(s.status().message(), ::testing::HasSubstr(c.reason)) << c.spec;
  }
}

// Fires every `period` from now on: lets scheduler tests run in milliseconds.
class Periodic final : public Schedule {
 public:
  explicit Periodic(milliseconds period) : period_(period) {}
  TimePoint Next(TimePoint after) const override { return after + period_; }

 private:
  milliseconds period_;
};

TEST(Scheduler, SkipsTicksWhileRunningAndStopWaitsForTheJob) {
  Scheduler scheduler;
  std::atomic<int> runs{0}, skips{0}, concurrent{0}, max_concurrent{0};
  scheduler.Add(std::make_unique<Periodic>(milliseconds(20)),
                SkipIfStillRunning(
                    [&] {
                      const int now = ++concurrent;
                      max_concurrent = std::max(max_concurrent.load(), now);
                      ++runs;
                      std::this_thread::sleep_for(milliseconds(150));
                      --concurrent;
                    },
                    [&] { ++skips; }));
  scheduler.Start();
  while (skips < 3) std::this_thread::sleep_for(milliseconds(5));
  scheduler.Stop();
  // Stop returned only after the running job did (it sleeps 150 ms); nothing starts afterwards.
  EXPECT_EQ(concurrent, 0);
  const int runs_at_stop = runs;
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(runs, runs_at_stop);
  EXPECT_EQ(max_concurrent, 1);
  EXPECT_GE(runs, 1);
}

TEST(Scheduler, EachFiringHasItsOwnThread) {
  Scheduler scheduler;
  std::atomic<int> concurrent{0}, max_concurrent{0}, runs{0};
  scheduler.Add(std::make_unique<Periodic>(milliseconds(10)), [&] {
    const int now = ++concurrent;
    max_concurrent = std::max(max_concurrent.load(), now);
    ++runs;
    std::this_thread::sleep_for(milliseconds(100));
    --concurrent;
  });
  scheduler.Start();
  while (runs < 4) std::this_thread::sleep_for(milliseconds(5));
  scheduler.Stop();
  EXPECT_GE(max_concurrent, 2);  // a slow job did not hold the next firing back
  EXPECT_EQ(concurrent, 0);
}

}  // namespace
}  // namespace varnu::cron
