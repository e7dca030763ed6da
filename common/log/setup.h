// SetupLogger: turns the main logger into the program's production logger once its
// configuration is loaded: standard error plus a rotating file, debug level on request,
// and error reporting when SENTRY_DSN is set.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/log/error_reporter.h"
#include "common/log/logger.h"
#include "common/log/rotating_file.h"

namespace varnu::log {

struct LoggerSettings {
  std::string file_name;  // inside the log folder
  int max_backups = 10;
  std::chrono::hours max_age{24 * 30};
  bool debug = false;
  std::string server_name;
  std::string release;
  std::set<Level> reported_levels{Level::kPanic, Level::kFatal, Level::kError};
};

LoggerSettings BufferLoggerSettings(bool debug);
// `service_id` names the log file; characters that could leave the log folder are replaced.
LoggerSettings OpcuaLoggerSettings(std::string_view description, std::string_view version, bool debug,
                                   std::string_view service_id);
LoggerSettings AmqpLoggerSettings(bool debug, std::string_view gateway_uid);
LoggerSettings AlarmsLoggerSettings(bool debug, std::string_view machinery);

// What SetupLogger built, for tests and for a flush before a planned exit.
struct LoggerParts {
  std::shared_ptr<RotatingFile> file;
  std::shared_ptr<ErrorReporter> reporter;  // null when reporting is off
};

// Configures Log() as described above. Reads the DSN from SENTRY_DSN; a malformed one is
// the fatal "Error intialize Sentry: ..." (the process ends with status 1).
LoggerParts SetupLogger(const LoggerSettings& settings);

// Ends the process with `status`: runs `before` (a daemon's last chance to finish work in
// flight), flushes error reporting and the standard streams. Safe from any thread, any
// number of times: only the first call does it, later callers wait for the end.
[[noreturn]] void ExitProcess(int status, const std::function<void()>& before = {});

}  // namespace varnu::log
