/*
 * Checks the conversion between nanosecond counts and duration texts in both directions. One table
 * fixes the exact text for each count, another the count for each text, and a list of malformed
 * texts must be refused with an error that starts with "time: ". Both tables reach the ends of
 * int64.
 */
#include "common/base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnu {
namespace {

using std::chrono::nanoseconds;

// From one minute up the smaller units are written even when zero, so 3720 s gives 1h2m0s; below
// one second a single unit carries the fraction. The int64 minimum has no positive counterpart, so
// its digits end in 808 where the maximum's end in 807.
TEST(Duration, FormatsLikeTheLogLinesExpect) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\u00b5s"},
      {1'000'000, "1ms"},
      {333'333'333, "333.333333ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {5'000'000'000, "5s"},
      {10'000'000'000, "10s"},
      {60'000'000'000, "1m0s"},
      {75'250'000'000, "1m15.25s"},
      {1'200'000'000'000, "20m0s"},
      {3'720'000'000'000, "1h2m0s"},
      {-2'000'000'000, "-2s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(Duration, ParsesWhatItFormatsAndTheUsualUnits) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"1m0s", 60'000'000'000},
      {"1h2m0s", 3'720'000'000'000},
      {"333.333333ms", 333'333'333},
      {"1.5\u00b5s", 1'500},
      {"2us", 2'000},
      {"100ns", 100},
      {".5h", 1'800'000'000'000},
      {"1.h", 3'600'000'000'000},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.status().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // A bare 0 needs no unit but 5 does, and a sign may stand only at the front. The long value is
  // one nanosecond above the maximum, though it is valid with a minus.
  for (const char* bad : {"", "-", "5", "s", "1.s.", ".s", "5x", "1h-2m", "2562047h47m16.854775808s",
                          "9999999999999999999h", "1e3s"}) {
    auto d = ParseDuration(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_EQ(d.status().message().rfind("time: ", 0), 0u) << d.status().message();
    }
  }
}

}  // namespace
}  // namespace varnu
