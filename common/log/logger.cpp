/*
 * Formats log entries as key=value lines, writes them to the outputs and passes them to the hooks
 * that want their level. Write builds the line and calls the outputs under mu_, then fires the
 * hooks after releasing it. Die flushes the hooks before ending the process. Log and ConfigLog
 * give two separate loggers, each with its own outputs, hooks and time format.
 */
#include "common/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/base/quote.h"

namespace varnu::log {
namespace {

// FlushHooks gives this to each hook in turn, so two slow hooks can take 4 seconds.
constexpr std::chrono::milliseconds kFlushOnExit{2000};

// Spaces, '=', quotes, control characters and non-ASCII bytes all call for quotes. An empty value
// does not, and is printed as a bare "key=".
bool NeedsQuoting(std::string_view v) {
  for (const char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (NeedsQuoting(value)) out += Quote(value);
  else out.append(value);
}

std::string FormatTime(std::chrono::system_clock::time_point t, TimeFormat format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  if (format == TimeFormat::kRfc1123Z) {
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &local);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  // The sign is written separately, so the divisions work on the absolute offset: -12600 seconds
  // gives 3 hours and 30 minutes, "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string FormatLine(const Entry& e, TimeFormat format) {
  std::string out;
  out.reserve(64 + e.message.size());
  AppendPair(out, "time", FormatTime(e.time, format));
  AppendPair(out, "level", LevelName(e.level));
  AppendPair(out, "msg", e.message);
  for (const Field& f : e.fields) AppendPair(out, f.key, f.value);
  return out;
}

// write may accept only part of the line, so the rest is sent in further calls. An interrupted
// call is retried; on another error the remainder is given up, as there is nowhere to report it.
void StderrOutput::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger() { outputs_.push_back(std::make_shared<StderrOutput>()); }

void Logger::SetTimeFormat(TimeFormat format) {
  std::lock_guard lock(mu_);
  time_format_ = format;
}

void Logger::SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetHooks(std::vector<std::shared_ptr<Hook>> hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void Logger::Write(Level level, std::string message, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  Entry e{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    // Holding the lock across the outputs keeps lines from different threads in one order.
    std::lock_guard lock(mu_);
    std::string line = FormatLine(e, time_format_);
    line.push_back('\n');
    for (const auto& out : outputs_) out->Write(line);
    for (const auto& h : hooks_)
      if (h->FiresFor(level)) hooks.push_back(h);
  }
  // Runs on copied pointers without the lock, so a slow hook does not block other threads, and one
  // replaced by SetHooks stays alive until it returns.
  for (const auto& h : hooks) h->Fire(e);
}

void Logger::FlushHooks(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  for (const auto& h : hooks) h->Flush(timeout);
}

// Neither abort nor _Exit runs destructors or atexit handlers, so entries still queued in a hook
// would be lost without the flush. Panic aborts; other levels exit with status 1.
void Logger::Die(Level level) {
  FlushHooks(kFlushOnExit);
  if (level == Level::kPanic) std::abort();
  std::_Exit(1);
}

Logger& Log() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

// Changing the outputs or hooks of Log does not affect this one. It is never destroyed either.
Logger& ConfigLog() {
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace varnu::log
