// Opening TCP connections with a time limit: name resolution, then each address in turn.
#pragma once

#include <chrono>
#include <string>

#include "common/base/status.h"

namespace varnu::sys {

// A connected, non-blocking, close-on-exec socket; the caller owns and closes it. The
// error names the host and port and why ("BadTimeout" when the limit passed).
Result<int> DialTcp(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace varnu::sys
