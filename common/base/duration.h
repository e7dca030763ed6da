// Durations in the compact unit text that every log line and setting uses: "1m0s", "5s",
// "1.5s", "333.333333ms", "1h2m0s", "-2s", "0s". The same form is accepted back, plus the
// unit list "ns", "us", "µs", "ms", "s", "m", "h" in any combination ("1h30m", "1.5h").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace varnu {

std::string FormatDuration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace varnu
