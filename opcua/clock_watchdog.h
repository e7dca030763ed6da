// Readings carry the wall clock, so the connector watches it against the monotonic clock:
// a step of the wall clock ends the process (the restart stamps consistently again), a
// process that was frozen is only reported.
#pragma once

#include <chrono>
#include <functional>

namespace varnu::opcua {

// The clocks and the sleep the watchdog reads; tests give it their own.
struct WatchdogClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
WatchdogClocks SystemClocks();

struct WatchdogLimits {
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  // How far the sleep may overrun, and how far wall and monotonic elapsed times may part,
  // before either counts; both comparisons are strict.
  std::chrono::nanoseconds tolerance = std::chrono::seconds(60);
};

// One period's verdict from the elapsed times, with the warnings it logs.
enum class ClockVerdict { kSteady, kStalled, kStepped, kStalledAndStepped };
ClockVerdict JudgeClocks(std::chrono::nanoseconds monotonic_elapsed, std::chrono::nanoseconds wall_elapsed,
                         const WatchdogLimits& limits = {});

// Runs until the wall clock steps, then calls `on_step` (which ends the process) and
// returns. Runs on a thread of its own.
void DetectClockChange(const WatchdogClocks& clocks, const WatchdogLimits& limits, const std::function<void()>& on_step);

}  // namespace varnu::opcua
