// Error reporting to a Sentry-compatible service. Entries are queued by the caller and
// sent as envelopes by one background thread; the caller never waits for the network.
// When the queue is full or the service does not answer, events are dropped and counted.
//
// The DSN ("https://<key>@<host>[/<path>]/<project>") carries the project's key: it goes
// into the request's auth header and nowhere else; error messages about a DSN never quote it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/base/status.h"
#include "common/log/logger.h"

namespace varnu::log {

struct Dsn {
  std::string scheme;      // http or https
  std::string public_key;
  std::string secret_key;  // legacy, usually empty
  std::string host;        // with the port, if any
  std::string path;        // prefix before the project id, "" or "/sub"
  std::string project_id;

  std::string EnvelopeUrl() const;
  std::string AuthHeader() const;
};
Result<Dsn> ParseDsn(std::string_view text);

struct ReporterOptions {
  std::string dsn;
  std::string environment = "production";
  std::string server_name;
  std::string release;             // omitted from events when empty
  double traces_sample_rate = 0.2; // no traces are produced; kept as configured
  size_t queue_capacity = 100;
  std::chrono::milliseconds request_timeout{5000};
};

class ErrorReporter {
 public:
  // Fails for a malformed DSN. An empty DSN is the caller's "reporting off".
  static Result<std::unique_ptr<ErrorReporter>> Create(ReporterOptions options);
  ~ErrorReporter();

  void Capture(const Entry& entry);
  // Waits until everything captured so far is sent or given up; false on timeout.
  bool Flush(std::chrono::milliseconds timeout);

  struct Stats {
    uint64_t sent = 0;
    uint64_t dropped = 0;  // queue full
    uint64_t failed = 0;   // service unreachable or refused
  };
  Stats stats() const;

  const ReporterOptions& options() const { return options_; }

 private:
  ErrorReporter(ReporterOptions options, Dsn dsn);
  void Run();
  std::string Envelope(const Entry& entry) const;
  bool Send(const std::string& body);

  const ReporterOptions options_;
  const Dsn dsn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  size_t in_flight_ = 0;
  bool stopping_ = false;
  Stats stats_;
  std::thread worker_;
};

// Sends entries of the given levels through a reporter.
class ErrorReportingHook final : public Hook {
 public:
  ErrorReportingHook(std::shared_ptr<ErrorReporter> reporter, std::set<Level> levels)
      : reporter_(std::move(reporter)), levels_(std::move(levels)) {}
  bool FiresFor(Level level) const override { return levels_.count(level) > 0; }
  void Fire(const Entry& entry) override { reporter_->Capture(entry); }
  void Flush(std::chrono::milliseconds timeout) override { reporter_->Flush(timeout); }

 private:
  std::shared_ptr<ErrorReporter> reporter_;
  std::set<Level> levels_;
};

}  // namespace varnu::log
