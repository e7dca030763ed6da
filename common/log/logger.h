// The leveled logger every program logs through: one line of key=value pairs per entry,
// written whole to each output in turn (standard error first), then handed to hooks such
// as error reporting.
//
// Entries carry a message and optional text fields; there is deliberately no way to log
// an arbitrary record, so a settings record (with its passwords) can never end up in a
// log line or an error report by accident.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace varnu::log {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
std::string_view LevelName(Level level);  // "panic" ... "warning" ... "trace"

struct Field {
  std::string key;
  std::string value;
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Field> fields;
};

enum class TimeFormat {
  kRfc3339,   // 2024-03-05T14:07:09+01:00, before the logger is set up
  kRfc1123Z,  // Tue, 05 Mar 2024 14:07:09 +0100
};

// time=... level=... msg=... [key=value ...], with a value put in %q quotes when it holds
// anything beyond letters, digits and - . _ / @ ^ +. Local time. No trailing newline.
std::string FormatLine(const Entry& entry, TimeFormat format);

// Where lines go. Write gets one whole line with its newline; errors are the output's own
// business (a file that cannot be written must not stop the others).
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error, unbuffered.
class StderrOutput final : public Output {
 public:
  void Write(std::string_view line) override;
};

// Receives entries of the levels it fires for, after they are written. Must not block.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool FiresFor(Level level) const = 0;
  virtual void Fire(const Entry& entry) = 0;
  // Waits up to `timeout` for what was fired to be delivered (before the process ends).
  virtual void Flush(std::chrono::milliseconds timeout) = 0;
};

class Logger {
 public:
  // A plain logger: standard error, info and above, RFC 3339 times.
  Logger();

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= this->level(); }
  void SetTimeFormat(TimeFormat format);
  void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
  void AddHook(std::shared_ptr<Hook> hook);
  void SetHooks(std::vector<std::shared_ptr<Hook>> hooks);

  // Writes the entry if its level is enabled. Fatal entries end the process with status 1
  // and panic entries abort it, both after the line is written and the hooks are flushed.
  void Write(Level level, std::string message, std::vector<Field> fields = {});

  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::kPanic, fmt::format(f, std::forward<Args>(args)...));
    Die(Level::kPanic);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
    Die(Level::kFatal);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::kError, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::kWarning, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::kInfo, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::kDebug, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::kTrace, f, std::forward<Args>(args)...); }

  // Flushes the hooks; used before a planned exit.
  void FlushHooks(std::chrono::milliseconds timeout);

 private:
  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<Args>(args)...));
  }
  [[noreturn]] void Die(Level level);

  std::atomic<Level> level_{Level::kInfo};
  std::mutex mu_;  // serialises lines and guards the fields below
  TimeFormat time_format_ = TimeFormat::kRfc3339;
  std::vector<std::shared_ptr<Output>> outputs_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// The program's main logger. A plain logger until SetupLogger configures it.
Logger& Log();
// The configuration code's own logger: plain text to standard error, info and above.
Logger& ConfigLog();

}  // namespace varnu::log
