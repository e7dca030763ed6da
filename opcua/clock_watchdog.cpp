/*
 * Times one sleep on two clocks and compares the elapsed times. JudgeClocks turns a pair of
 * durations into a verdict and keeps no state; DetectClockChange feeds it a new pair each round
 * and ends at the first step.
 */
#include "opcua/clock_watchdog.h"

#include <thread>

#include "common/base/duration.h"
#include "common/log/logger.h"

namespace varnu::opcua {

using log::Log;

WatchdogClocks SystemClocks() {
  return {[] { return std::chrono::steady_clock::now(); }, [] { return std::chrono::system_clock::now(); },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

ClockVerdict JudgeClocks(std::chrono::nanoseconds m, std::chrono::nanoseconds w, const WatchdogLimits& limits) {
  const bool stalled = m > limits.period + limits.tolerance;
  if (stalled)
    Log().Warnf("[Warn] Process stalled: a {} sleep took {}, so readings were lost for that period",
                FormatDuration(limits.period), FormatDuration(m));
  // The smaller is taken from the larger, so a step back counts like one forward: with the default
  // limits, m = 10 s and w = -110 s give a drift of 120 s, above the 60 s tolerance.
  const auto drift = w > m ? w - m : m - w;
  const bool stepped = drift > limits.tolerance;
  if (stepped)
    Log().Warnf("[Warn] Wall clock stepped by {} (wall elapsed {}, monotonic elapsed {}), restarting so readings stay "
                "consistently timestamped",
                FormatDuration(drift), FormatDuration(w), FormatDuration(m));
  if (stalled && stepped) return ClockVerdict::kStalledAndStepped;
  if (stepped) return ClockVerdict::kStepped;
  return stalled ? ClockVerdict::kStalled : ClockVerdict::kSteady;
}

void DetectClockChange(const WatchdogClocks& clocks, const WatchdogLimits& limits, const std::function<void()>& on_step) {
  for (;;) {
    // Both starts are read anew each round, so drift within the tolerance does not add up over
    // rounds.
    const auto m0 = clocks.monotonic();
    const auto w0 = clocks.wall();
    clocks.sleep(limits.period);
    const auto m = std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.monotonic() - m0);
    const auto w = std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.wall() - w0);
    const ClockVerdict verdict = JudgeClocks(m, w, limits);
    if (verdict == ClockVerdict::kStepped || verdict == ClockVerdict::kStalledAndStepped) {
      on_step();
      return;
    }
  }
}

}  // namespace varnu::opcua
