/*
 * Parses a DSN, queues log entries and posts them one at a time from a worker thread. Create
 * validates the DSN and starts the worker; Capture adds to the queue, and Run takes an entry off,
 * formats it with Envelope and passes it to Send. mu_ guards the queue, the counters and the stop
 * flag, and is released during the request. One condition variable serves both the worker and the
 * callers of Flush. An entry is tried once and then counted as sent or failed.
 */
#include "common/log/error_reporter.h"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

namespace varnu::log {
namespace {

constexpr char kClientName[] = "varnu-gateway/1.0";

// Folds the log levels into the five names used here: panic joins fatal and trace joins debug. The
// last return covers a value outside the enumerators.
std::string_view SentryLevel(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug:
    case Level::kTrace: return "debug";
  }
  return "error";
}

// Two 64-bit numbers make 32 hex digits, plus the terminating zero in buf. Each thread has its own
// generator, so no lock is needed.
std::string EventId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Without a callback libcurl would write the response to stdout. Returning anything other than the
// full byte count would make it fail the transfer.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Status::Error("DSN has no scheme");
  d.scheme = std::string(text.substr(0, scheme_end));
  if (d.scheme != "http" && d.scheme != "https")
    return Status::Error("DSN scheme must be http or https, not " + d.scheme);
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return Status::Error("DSN has no public key");
  std::string_view user = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  const size_t colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return Status::Error("DSN has an empty public key");
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Status::Error("DSN has no project id");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return Status::Error("DSN has no host");
  std::string_view path = rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/sub/42" splits at index 4 into the prefix "/sub" and the project "42"; "/42" gives an empty
  // prefix. If only slashes were there, path is now empty, rfind returns npos, and npos + 1 wraps
  // to 0, so the project id is empty and refused below.
  const size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return Status::Error("DSN has no project id");
  // These parts go unescaped into the URL and a header line. A line break would split the header,
  // and '?' or '#' would end the URL's path.
  for (const char c : d.host + d.path + d.project_id + d.public_key + d.secret_key) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?' || c == '#')
      return Status::Error("DSN holds characters a URL cannot");
  }
  return d;
}

// The prefix "/sub" and project "42" give "/sub/api/42/envelope/" after the host.
std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader() const {
  std::string h = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=";
  h += kClientName;
  h += ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

Result<std::unique_ptr<ErrorReporter>> ErrorReporter::Create(ReporterOptions options) {
  Result<Dsn> dsn = ParseDsn(options.dsn);
  if (!dsn.ok()) return dsn.status();
  static std::once_flag curl_once;
  // libcurl's global setup must come before the worker uses it, and once per process is enough
  // however many reporters are created.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::unique_ptr<ErrorReporter>(new ErrorReporter(std::move(options), std::move(dsn).value()));
}

ErrorReporter::ErrorReporter(ReporterOptions options, Dsn dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)) {
  worker_ = std::thread([this] { Run(); });
}

// The worker finishes at most one more request and drops the rest, so the join can last about as
// long as request_timeout.
ErrorReporter::~ErrorReporter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void ErrorReporter::Capture(const Entry& entry) {
  {
    std::lock_guard lock(mu_);
    // The entry being sent has already left the queue, so it does not count towards the capacity.
    // A capacity of 0 drops every entry.
    if (stopping_ || queue_.size() >= options_.queue_capacity) {
      ++stats_.dropped;
      return;
    }
    queue_.push_back(entry);
  }
  // Flush waits on the same variable; notify_one could wake a flusher and leave the worker asleep.
  cv_.notify_all();
}

bool ErrorReporter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, because Run removes an entry before sending it.
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

ErrorReporter::Stats ErrorReporter::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::string ErrorReporter::Envelope(const Entry& e) const {
  const std::string id = EventId();
  nlohmann::json event = {
      {"event_id", id},
      {"timestamp", UnixSeconds(e.time)},
      {"platform", "native"},
      {"level", SentryLevel(e.level)},
      {"logger", "varnu"},
      {"message", {{"formatted", e.message}}},
      {"environment", options_.environment},
      {"server_name", options_.server_name},
  };
  if (!options_.release.empty()) event["release"] = options_.release;
  if (!e.fields.empty()) {
    nlohmann::json extra = nlohmann::json::object();
    // A repeated key keeps its last value.
    for (const Field& f : e.fields) extra[f.key] = f.value;
    event["extra"] = std::move(extra);
  }
  // Texts from the field may be any bytes; replace what is not UTF-8 rather than throw.
  const std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", id}};
  // The length counts the payload's bytes without the newline that follows it, so the payload has
  // to be serialized first.
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

bool ErrorReporter::Send(const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  const std::string auth = dsn_.AuthHeader();
  headers = curl_slist_append(headers, auth.c_str());
  const std::string url = dsn_.EnvelopeUrl();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list is not copied by libcurl either, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Redirects are not followed, so a 3xx answer counts as a failure, as does a status left at 0.
  return rc == CURLE_OK && status >= 200 && status < 300;
}

void ErrorReporter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    // Raised before the lock is released, so Flush cannot see an empty queue and miss this entry.
    ++in_flight_;
    lock.unlock();
    const bool ok = Send(Envelope(e));
    lock.lock();
    --in_flight_;
    if (ok) ++stats_.sent;
    else ++stats_.failed;
    cv_.notify_all();
    if (stopping_) {
      // Shutting down: what is still queued is dropped rather than delaying the exit.
      stats_.dropped += queue_.size();
      queue_.clear();
      cv_.notify_all();
      return;
    }
  }
}

}  // namespace varnu::log
