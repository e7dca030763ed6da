// The clock watchdog on clocks of the test's own, and the division of the node list into
// sessions.
#include <gmock/gmock.h>

#include <deque>

#include "opcua/clock_watchdog.h"
#include "opcua/sessions.h"

namespace varnu::opcua {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Clocks that move by what each sleep is scripted to take on either of them.
struct ScriptedClocks {
  struct Step {
    milliseconds monotonic;
    milliseconds wall;
  };
  // Sleeps are taken from the front. Once the script is used up, a sleep takes 10 s on both
  // clocks.
  std::deque<Step> steps;
  std::chrono::steady_clock::time_point mono{};
  // Some fifty years past the epoch while the monotonic clock starts at zero, so the two can be
  // compared only by how far each moved, not by their readings.
  std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
  int sleeps = 0;

  // The returned functions hold a pointer to this object, so it must outlive them and stay where
  // it is. Reading a clock doesn't move it; only a sleep does.
  WatchdogClocks Clocks() {
    return {[this] { return mono; }, [this] { return wall; },
            [this](std::chrono::nanoseconds) {
              ++sleeps;
              // Copied, not referenced, because the pop below destroys the front element. The 10 s
              // fallback is neither a stall nor a step, so a watchdog that missed the scripted
              // step would loop on without end.
              const Step s = steps.empty() ? Step{seconds(10), seconds(10)} : steps.front();
              if (!steps.empty()) steps.pop_front();
              mono += s.monotonic;
              wall += s.wall;
            }};
  }
};

// A stall is a monotonic time more than 60 s over the 10 s sleep; a step is a gap of more than 60
// s between the clocks, in either direction. Wall -51 s against 10 s is a gap of 61 s, so it
// counts.
TEST(ClockWatchdog, BothComparisonsAreStrict) {
  const struct {
    milliseconds monotonic, wall;
    bool stalled, stepped;
  } cases[] = {
      {seconds(10), seconds(10), false, false},
      {seconds(70), seconds(70), false, false},                              // overran by exactly 60 s
      {seconds(70) + milliseconds(1), seconds(70) + milliseconds(1), true, false},
      {seconds(10), seconds(70), false, false},                              // parted by exactly 60 s
      {seconds(10), seconds(70) + milliseconds(1), false, true},
      {seconds(10), seconds(-51), false, true},                              // set back
      {seconds(75), seconds(75), true, false},                               // frozen, both clocks ran on
      {seconds(75), seconds(10), true, true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const ClockVerdict v = JudgeClocks(c.monotonic, c.wall);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The combined verdict satisfies both this check and the next, so each condition is tested
    // independently of the other.
    EXPECT_EQ(v == ClockVerdict::kStalled || v == ClockVerdict::kStalledAndStepped, c.stalled)
        << c.monotonic.count() << " " << c.wall.count();
    EXPECT_EQ(v == ClockVerdict::kStepped || v == ClockVerdict::kStalledAndStepped, c.stepped)
        << c.monotonic.count() << " " << c.wall.count();
    EXPECT_EQ(log.find("Process stalled") != std::string::npos, c.stalled);
    EXPECT_EQ(log.find("Wall clock stepped") != std::string::npos, c.stepped);
  }
  ::testing::internal::CaptureStderr();
  // Only the wording is checked here. The step is logged as a size without sign: -51 s less 10 s
  // gives 1m1s.
  JudgeClocks(seconds(75), seconds(75));
  JudgeClocks(seconds(10), seconds(-51));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[Warn] Process stalled: a 10s sleep took 1m15s, so readings were lost for that period"));
  EXPECT_THAT(log, HasSubstr("[Warn] Wall clock stepped by 1m1s (wall elapsed -51s, monotonic elapsed 10s), restarting "
                             "so readings stay consistently timestamped"));
}

TEST(ClockWatchdog, RunsUntilTheWallClockStepsAndOnlyThenEnds) {
  ScriptedClocks clocks;
  // The gaps between the clocks are 0, 0, 60 and 61 s, so only the fourth sleep is a step.
  clocks.steps = {{seconds(10), seconds(10)}, {seconds(75), seconds(75)}, {seconds(10), seconds(70)},
                  {seconds(10), seconds(71)}};
  int ended = 0;
  ::testing::internal::CaptureStderr();
  DetectClockChange(clocks.Clocks(), {}, [&] { ++ended; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(clocks.sleeps, 4);  // the stall and the exact 60 s went on
  EXPECT_THAT(log, HasSubstr("Process stalled"));
  EXPECT_THAT(log, HasSubstr("Wall clock stepped by 1m1s"));
}

OpcuaConfig WithNodes(int active, int inactive, int folders, int unset, int64_t max_stored) {
  OpcuaConfig c;
  c.OpcuaOption.MaxStoredNodes = max_stored;
  int n = 0;
  const auto add = [&](std::optional<bool> is_active, bool folder) {
    // The running number keeps ids distinct across the four groups; a repeated key would overwrite
    // a node and shrink the count.
    const std::string id = "ns=2;i=" + std::to_string(++n);
    c.OpcuaOption.Nodes[id] = {id, "", "", is_active, folder};
  };
  for (int i = 0; i < active; ++i) add(true, false);
  for (int i = 0; i < inactive; ++i) add(false, false);
  for (int i = 0; i < folders; ++i) add(std::nullopt, true);
  for (int i = 0; i < unset; ++i) add(std::nullopt, false);
  return c;
}

TEST(SessionSplit, ActiveNodesInSessionsOfMaxStoredNodes) {
  // Only active nodes fill sessions: 2500 at 1000 each give 1000, 1000 and 500. A maximum of 0
  // gives one node per session.
  const struct {
    OpcuaConfig config;
    std::vector<size_t> sizes;
    const char* logged;  // or nothing
  } cases[] = {
      {WithNodes(2500, 0, 0, 0, 1000), {1000, 1000, 500}, "[Info] Session 3 size: 500"},
      {WithNodes(0, 2, 3, 0, 1000), {}, "[Info] Skipping 2 inactive nodes and 3 folders"},
      {WithNodes(1, 0, 0, 2, 2), {2, 1}, "[Info] Session 2 size: 1"},  // no "active" reads as active
      {WithNodes(3, 1, 1, 0, 0), {1, 1, 1}, "[Info] Skipping 1 inactive nodes and 1 folders"},
      {WithNodes(0, 0, 0, 0, 1000), {}, nullptr},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto sessions = SplitNodesIntoSessions(c.config);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<size_t> sizes;
    for (const auto& s : sessions) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.sizes);
    // With no nodes there is nothing to skip, so the skip line must be absent.
    if (c.logged) EXPECT_THAT(log, HasSubstr(c.logged));
    else EXPECT_THAT(log, Not(HasSubstr("Skipping")));
    // Sizes alone would not show an inactive node or folder that took an active node's place.
    for (const auto& s : sessions)
      for (const NodeMapping& n : s) EXPECT_TRUE(n.IsActive() && !n.Folder);
  }
}

}  // namespace
}  // namespace varnu::opcua
