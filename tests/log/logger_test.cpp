#include "common/log/logger.h"

#include <gmock/gmock.h>

#include <regex>
#include <thread>

#include "common/log/rotating_file.h"
#include "tests/log/log_test_util.h"
#include "tests/peers/temp_root.h"
#include "tests/peers/time_zone.h"

namespace varnu::log {
namespace {

using ::testing::HasSubstr;

class ZoneBerlin : public ::testing::Test {
 protected:
  testing::ScopedTimeZone berlin_{"Europe/Berlin"};
  // 2024-03-05 13:07:09 UTC, 14:07:09 in Berlin (winter time).
  static std::chrono::system_clock::time_point Winter() {
    return std::chrono::system_clock::from_time_t(1709644029);
  }
};

TEST_F(ZoneBerlin, LineFormatTimesLevelsAndQuoting) {
  Entry e{Winter(), Level::kWarning, "[Info] Config saved!", {}};
  EXPECT_EQ(FormatLine(e, TimeFormat::kRfc1123Z),
            R"(time="Tue, 05 Mar 2024 14:07:09 +0100" level=warning msg="[Info] Config saved!")");
  EXPECT_EQ(FormatLine(e, TimeFormat::kRfc3339),
            R"(time="2024-03-05T14:07:09+01:00" level=warning msg="[Info] Config saved!")");
  // Summer time moves the offset.
  e.time = std::chrono::system_clock::from_time_t(1720000000);  // 2024-07-03 09:46:40 UTC
  EXPECT_THAT(FormatLine(e, TimeFormat::kRfc1123Z), HasSubstr(R"(time="Wed, 03 Jul 2024 11:46:40 +0200")"));

  const struct {
    std::string msg;
    const char* shown;
  } cases[] = {
      {"started", "msg=started"},
      {"a-b.c_d/e@f^g+h", "msg=a-b.c_d/e@f^g+h"},
      {"", "msg="},
      {"two words", R"(msg="two words")"},
      {"say \"x\"", R"(msg="say \"x\"")"},
      {"line\nbreak", R"(msg="line\nbreak")"},
      {"key=value", R"(msg="key=value")"},
  };
  for (const auto& c : cases) {
    Entry m{Winter(), Level::kInfo, c.msg, {{"error", "not found"}, {"node", "ns=2;i=5"}}};
    const std::string line = FormatLine(m, TimeFormat::kRfc1123Z);
    EXPECT_THAT(line, HasSubstr(std::string(" level=info ") + c.shown + " error=\"not found\" node=\"ns=2;i=5\""))
        << line;
  }
  for (Level l : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo, Level::kDebug,
                  Level::kTrace}) {
    Entry m{Winter(), l, "x", {}};
    EXPECT_THAT(FormatLine(m, TimeFormat::kRfc3339), HasSubstr("level=" + std::string(LevelName(l)) + " "));
  }
}

TEST(Logger, DebugWrittenNowhereUnlessEnabledThenToEveryOutput) {
  auto first = std::make_shared<MemoryOutput>();
  auto second = std::make_shared<MemoryOutput>();
  Logger log;
  log.SetOutputs({first, second});
  log.Debugf("hidden {}", 1);
  log.Tracef("hidden");
  log.Infof("shown {}", 2);
  ASSERT_EQ(first->lines().size(), 1u);
  EXPECT_THAT(first->lines()[0], HasSubstr("level=info msg=\"shown 2\"\n"));
  log.SetLevel(Level::kDebug);
  log.Debugf("now {}", "visible");
  log.Tracef("still hidden");
  ASSERT_EQ(first->lines().size(), 2u);
  EXPECT_EQ(first->lines(), second->lines());
  EXPECT_THAT(first->lines()[1], HasSubstr("level=debug msg=\"now visible\""));
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  testing::TempRoot root;
  auto file = std::make_shared<RotatingFile>(RotatingFile::Options{.path = root / "t.log"});
  Logger log;
  log.SetOutputs({file});
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string payload(200 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Infof("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(root / "t.log"));
  const std::regex shape(R"(time="[^"]+" level=info msg="t(\d) i\d+ ([a-h])+")");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, FatalEndsTheProcessWithStatusOneAfterTheLine) {
  EXPECT_EXIT(
      {
        Logger log;
        log.Fatalf("cannot open store: {}", "disk full");
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="cannot open store: disk full")");
}

class MainLogger : public MainLoggerReset {};

TEST_F(MainLogger, BeforeSetupOnlyStandardErrorAtInfo) {
  testing::TempRoot root;
  ::testing::internal::CaptureStderr();
  Log().Errorf("Error reading config file: {}", "bad");
  Log().Debugf("not shown");
  ConfigLog().Infof("Config file created");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(R"(level=error msg="Error reading config file: bad")"));
  EXPECT_THAT(err, HasSubstr(R"(level=info msg="Config file created")"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("not shown")));
  EXPECT_FALSE(std::filesystem::exists(root / "var/log"));
}

}  // namespace
}  // namespace varnu::log
