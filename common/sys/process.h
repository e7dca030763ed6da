// Child processes with a time limit: the gateway runs the service manager (systemctl)
// and the package manager this way. Arguments are passed as a list, never through a
// shell, so no text from outside can change what runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace varnu::sys {

struct ProcessResult {
  int exit_code = -1;    // -1 when it ended by a signal
  int signal = 0;        // the signal that ended it, if any
  bool timed_out = false;
  std::string output;    // standard output and standard error together, up to a limit
};

// Runs argv[0] (looked up in PATH) with the given arguments. Kills the child (and its
// process group) with SIGKILL when `limit` passes. An error Status only when the program
// could not be started; a non-zero exit is a result.
// With `Output::kStdoutOnly` the child's standard error goes to ours instead of into
// `output` (for commands whose output is parsed).
enum class Output { kMerged, kStdoutOnly };
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 Output output = Output::kMerged);

// "exit status 3", "signal: killed", the way errors of a finished command read.
std::string DescribeExit(const ProcessResult& r);

}  // namespace varnu::sys
