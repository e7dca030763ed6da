/*
 * Builds the settings for four kinds of logger and applies a chosen set to the shared Log(). The
 * preset functions only fill a LoggerSettings; SetupLogger combines it with SENTRY_DSN and changes
 * the logger's time format, level, outputs and hooks. ExitProcess is the way out: it flushes hooks
 * and streams, then ends the process without running destructors.
 */
#include "common/log/setup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/base/paths.h"

namespace varnu::log {
namespace {

constexpr uint64_t kRotateBytes = 5u * 1024 * 1024;
constexpr std::chrono::hours kDay{24};

}  // namespace

LoggerSettings BufferLoggerSettings(bool debug) {
  LoggerSettings s;
  s.file_name = "bufferLogs.log";
  s.debug = debug;
  s.server_name = "varnu-gateway-buffer";
  return s;
}

LoggerSettings OpcuaLoggerSettings(std::string_view description, std::string_view version, bool debug,
                                   std::string_view service_id) {
  // The id becomes part of a file name, so each byte outside the allowed set turns into an
  // underscore: line/3 gives opcuaLogs_line_3.log.
  std::string safe_id(service_id);
  for (char& c : safe_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) c = '_';
  }
  LoggerSettings s;
  s.file_name = "opcuaLogs_" + safe_id + ".log";
  // Tighter than the defaults of 10 files and 720 hours: 5 files and 7 * 24 = 168 hours.
  s.max_backups = 5;
  s.max_age = 7 * kDay;
  s.debug = debug;
  s.server_name = "varnu-gateway: " + std::string(description);
  s.release = std::string(version);
  return s;
}

LoggerSettings AmqpLoggerSettings(bool debug, std::string_view gateway_uid) {
  LoggerSettings s;
  s.file_name = "amqpLogs.log";
  s.debug = debug;
  s.server_name = "varnu-gateway-amqp-" + std::string(gateway_uid);
  // Joins the default panic, fatal and error levels.
  s.reported_levels.insert(Level::kWarning);
  return s;
}

LoggerSettings AlarmsLoggerSettings(bool debug, std::string_view machinery) {
  LoggerSettings s;
  s.file_name = "alarmLogs.log";
  s.debug = debug;
  s.server_name = "varnu-gateway: " + std::string(machinery);
  return s;
}

LoggerParts SetupLogger(const LoggerSettings& settings) {
  Logger& log = Log();
  LoggerParts parts;

  // Handled before the logger is changed, so a bad DSN is logged with the format and outputs
  // already in place. An unset or empty variable leaves parts.reporter null.
  const char* dsn = std::getenv("SENTRY_DSN");
  if (dsn && *dsn) {
    ReporterOptions options;
    options.dsn = dsn;
    options.server_name = settings.server_name;
    options.release = settings.release;
    auto reporter = ErrorReporter::Create(std::move(options));
    if (!reporter.ok()) log.Fatalf("Error intialize Sentry: {}", reporter.status().message());
    parts.reporter = std::move(reporter).value();
  }

  log.SetTimeFormat(TimeFormat::kRfc1123Z);
  log.SetLevel(settings.debug ? Level::kDebug : Level::kInfo);

  RotatingFile::Options file;
  file.path = paths::LogFile(settings.file_name);
  file.max_bytes = kRotateBytes;
  file.max_backups = settings.max_backups;
  file.max_age = settings.max_age;
  file.compress = true;
  parts.file = std::make_shared<RotatingFile>(std::move(file));
  log.SetOutputs({std::make_shared<StderrOutput>(), parts.file});

  if (parts.reporter)
    log.AddHook(std::make_shared<ErrorReportingHook>(parts.reporter, settings.reported_levels));
  return parts;
}

void ExitProcess(int status, const std::function<void()>& before) {
  static std::atomic<bool> exiting{false};
  // exchange returns the old value, so a single caller gets false and goes on. The before callback
  // must not call ExitProcess itself, as it would sleep here forever.
  if (exiting.exchange(true))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  if (before) before();
  Log().FlushHooks(std::chrono::seconds(2));
  std::fflush(nullptr);
  // _Exit does not promise to flush stdio, hence the fflush above.
  std::_Exit(status);
}

}  // namespace varnu::log
