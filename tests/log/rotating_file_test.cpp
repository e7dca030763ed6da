/*
 * Exercises RotatingFile on real files in a temporary folder: when a rotation starts, what the
 * backups are called, and which are kept, compressed or removed. The fixture builds the options
 * around a clock that stands still until a test moves it and sets the zone to Berlin, so the
 * stamps in backup names can be written out in full. Tests that look at backups write, call
 * WaitIdle and only then list the folder, because they compare backups in their final, compressed
 * form. The last test puts the file behind a Logger, beside a second output.
 */
#include "common/log/rotating_file.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "tests/log/log_test_util.h"
#include "tests/peers/temp_root.h"
#include "tests/peers/time_zone.h"

namespace varnu::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Sorted because a directory iterator promises no order; with stamps of fixed width, name order is
// also time order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone berlin_{"Europe/Berlin"};
  RotatingFile::Options Opts(uint64_t max_bytes) {
    RotatingFile::Options o;
    o.path = root_ / "logs/app.log";
    o.max_bytes = max_bytes;
    // Reads now_ through the fixture at the time of the call, so a test that moves now_ moves the
    // clock of a RotatingFile already built.
    o.now = [this] { return now_; };
    return o;
  }
  testing::TempRoot root_;
  // 2026-07-01 08:00:00 UTC: 10:00 in Berlin.
  Clock::time_point now_ = Clock::from_time_t(1782892800);
};

TEST_F(RotatingFileTest, RotatesWhenTheNextLineWouldPassTheLimitIntoLocalTimeNames) {
  RotatingFile f(Opts(100));
  const std::string fifty(49, 'x');
  f.Write(fifty + "\n");
  f.Write(fifty + "\n");  // exactly 100 bytes: still one file
  f.WaitIdle();
  EXPECT_EQ(Names(root_ / "logs"), std::vector<std::string>{"app.log"});
  f.Write("next\n");  // would make 105
  f.WaitIdle();
  EXPECT_EQ(Names(root_ / "logs"),
            (std::vector<std::string>{"app-2026-07-01T10-00-00.000.log.gz", "app.log"}));
  EXPECT_EQ(ReadFile(root_ / "logs/app.log"), "next\n");
  EXPECT_EQ(ReadGzip(root_ / "logs/app-2026-07-01T10-00-00.000.log.gz"), fifty + "\n" + fifty + "\n");
  EXPECT_EQ(f.failed_writes(), 0u);
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryFile) {
  RotatingFile f(Opts(10));
  // A line has 7 bytes, so a second one would make 14 and pass the limit of 10. The clock never
  // moves, so the four backups share one stamp, yet their sorted names must still follow the order
  // of writing.
  for (int i = 0; i < 5; ++i) f.Write("line " + std::to_string(i) + "\n");  // each line fills a file
  f.WaitIdle();
  const auto names = Names(root_ / "logs");
  ASSERT_EQ(names.size(), 5u);
  std::string all;
  for (const auto& n : names)
    if (n != "app.log") all += ReadGzip(root_ / ("logs/" + n));
  EXPECT_EQ(all, "line 0\nline 1\nline 2\nline 3\n");
}

TEST_F(RotatingFileTest, KeepsAtMostTheNewestBackups) {
  auto o = Opts(10);
  o.max_backups = 3;
  RotatingFile f(o);
  for (int i = 0; i < 7; ++i) {
    f.Write("line " + std::to_string(i) + "\n");
    now_ += std::chrono::minutes(1);
  }
  f.WaitIdle();
  EXPECT_EQ(Names(root_ / "logs"),
            (std::vector<std::string>{"app-2026-07-01T10-04-00.000.log.gz", "app-2026-07-01T10-05-00.000.log.gz",
                                      "app-2026-07-01T10-06-00.000.log.gz", "app.log"}));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanTheAgeLimitAtStart) {
  fs::create_directories(root_ / "logs");
  for (const char* n : {"app-2026-06-20T10-00-00.000.log.gz", "app-2026-06-29T10-00-00.000.log",
                        "app-2026-06-30T09-00-00.000.log.gz", "other-2020-01-01T00-00-00.000.log",
                        "app-notastamp.log"}) {
    std::ofstream(root_ / ("logs/" + std::string(n))) << "old\n";
  }
  auto o = Opts(1000);
  // Seven days before now_ is 24 June, 10:00. The files were created a moment ago, so only the
  // stamp in the name can make the one of 20 June too old.
  o.max_age = std::chrono::hours(24 * 7);
  RotatingFile f(o);
  f.Write("first\n");
  f.WaitIdle();
  // The 11-day-old one is gone, the rest compressed; foreign names untouched.
  EXPECT_EQ(Names(root_ / "logs"),
            (std::vector<std::string>{"app-2026-06-29T10-00-00.000.log.gz", "app-2026-06-30T09-00-00.000.log.gz",
                                      "app-notastamp.log", "app.log", "other-2020-01-01T00-00-00.000.log"}));
  EXPECT_EQ(ReadGzip(root_ / "logs/app-2026-06-29T10-00-00.000.log.gz"), "old\n");
}

TEST_F(RotatingFileTest, AppendsToTheFileAnEarlierRunLeft) {
  {
    RotatingFile f(Opts(100));
    f.Write("run one\n");
  }
  RotatingFile f(Opts(100));
  f.Write("run two\n");
  EXPECT_EQ(ReadFile(root_ / "logs/app.log"), "run one\nrun two\n");
}

TEST_F(RotatingFileTest, AnUnwritablePlaceCountsFailuresAndOtherOutputsCarryOn) {
  // A regular file stands where the log's folder would have to be, so the path cannot be created
  // whatever rights the test runs with.
  std::ofstream(root_ / "blocker") << "a file where a folder should be";
  RotatingFile::Options o;
  o.path = root_ / "blocker/app.log";
  auto file = std::make_shared<RotatingFile>(o);
  auto memory = std::make_shared<MemoryOutput>();
  Logger log;
  log.SetOutputs({memory, file});
  log.Errorf("first");
  log.Errorf("second");
  EXPECT_EQ(memory->lines().size(), 2u);
  EXPECT_EQ(file->failed_writes(), 2u);
}

}  // namespace
}  // namespace varnu::log
