/*
 * Publishes a daemon's metrics over HTTP and tells Prometheus where to find them. Endpoint::Start
 * resolves the host, starts a ScrapeServer whose render callback gathers the families of the given
 * collectors plus ProcessCollector, and then writes the target file. The callback runs on the
 * server's thread, so Collect must tolerate other threads updating its figures meanwhile. If
 * writing the target file fails, the Endpoint is destroyed, which also stops the server.
 */
#include "common/metrics/endpoint.h"

#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/base/listen.h"
#include "common/base/paths.h"
#include "common/metrics/family.h"
#include "common/metrics/scrape_server.h"
#include "common/sys/files.h"

namespace varnu::metrics {
namespace {

// The figures Prometheus's own clients report for a process, read from /proc at each scrape.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    const auto gauge = [&](const char* name, const char* help, prometheus::MetricType type, double value) {
      out.push_back(Family(name, help, type, {{{}, value}}));
    };
    const Stat s = ReadStat();
    gauge("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", prometheus::MetricType::Counter,
          s.cpu_seconds);
    gauge("process_resident_memory_bytes", "Resident memory size, in bytes.", prometheus::MetricType::Gauge,
          s.resident_bytes);
    gauge("process_threads", "Threads of the process.", prometheus::MetricType::Gauge, s.threads);
    gauge("process_open_fds", "Open file descriptors.", prometheus::MetricType::Gauge, OpenFds());
    gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
          prometheus::MetricType::Gauge, start_time_);
    return out;
  }

 private:
  struct Stat {
    double cpu_seconds = 0, resident_bytes = 0, threads = 0;
  };
  static Stat ReadStat() {
    Stat s;
    std::ifstream f("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or a
    // closing parenthesis. Searching from the end finds the real one, and skipping two characters
    // lands on field 3.
    const size_t close = text.rfind(')');
    // An unreadable file gives empty text, and so a Stat of zeros.
    if (close == std::string::npos) return s;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Fields from the third (state): utime 14, stime 15, num_threads 20, rss 24.
    for (int i = 3; i <= 24 && rest >> field; ++i) {
      // CPU time is counted in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0
      // seconds.
      if (i == 14 || i == 15) s.cpu_seconds += std::stod(field) / tick;
      if (i == 20) s.threads = std::stod(field);
      // rss is counted in pages: 1000 pages of 4096 bytes make 4096000.
      if (i == 24) s.resident_bytes = std::stod(field) * page;
    }
    return s;
  }
  // Skips the dot entries, and gives 0 when the folder cannot be opened.
  static double OpenFds() {
    double n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
      ::closedir(d);
      --n;  // the one opendir holds
    }
    return n;
  }
  // Taken from the wall clock once, when the collector is constructed, so every scrape repeats the
  // same value.
  const double start_time_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
};

}  // namespace

// The discovery format is a list of target groups; this makes a list of one, whose targets array
// holds the single address.
std::string TargetFile(const std::string& address, const std::map<std::string, std::string>& labels) {
  nlohmann::json target = {{"targets", {address}}, {"labels", labels}};
  return nlohmann::json::array({target}).dump(2) + "\n";
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const Options& options,
                                                  std::vector<std::shared_ptr<prometheus::Collectable>> collectables) {
  auto hosts = ResolveListenHost(options.host, false);
  if (!hosts.ok()) return hosts.status().Wrap("metrics_host");
  std::unique_ptr<Endpoint> e(new Endpoint());
  e->address_ = WithPort(hosts->hosts.front(), options.port);
  e->collectables_ = std::move(collectables);
  // The list must be complete before Listen, whose thread may call render at once and reads it
  // without a lock.
  e->collectables_.push_back(std::make_shared<ProcessCollector>());
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the Endpoint
  // itself stays where it is.
  const auto render = [raw = e.get()] {
    std::vector<prometheus::MetricFamily> families;
    for (const auto& c : raw->collectables_) {
      std::vector<prometheus::MetricFamily> some = c->Collect();
      families.insert(families.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return prometheus::TextSerializer().Serialize(families);
  };
  auto server = ScrapeServer::Listen(hosts->hosts.front(), options.port, render);
  if (!server.ok() && hosts->hosts.front() == "::") {
    // "all" on a system without IPv6: every IPv4 address.
    server = ScrapeServer::Listen("0.0.0.0", options.port, render);
    // Changed only once the fallback has worked, so the error below names the address first asked
    // for.
    if (server.ok()) e->address_ = WithPort("0.0.0.0", options.port);
  }
  if (!server.ok()) return Status::Error("cannot serve metrics on " + e->address_ + ": " + server.status().message());
  e->server_ = std::move(server).value();
  // Prometheus beside the daemon reaches a wildcard through IPv4 loopback, and any other
  // address as it is (an endpoint on ::1 only is not at 127.0.0.1).
  const std::string& bound = hosts->hosts.front();
  const std::string reach = bound == "0.0.0.0" || bound == "::" ? WithPort("127.0.0.1", options.port) : e->address_;
  std::error_code ec;
  std::filesystem::create_directories(paths::DataDir() + "metrics", ec);
  // Set before the write, so the destructor also tries to remove the file when writing it fails.
  e->target_file_ = paths::DataDir() + "metrics/" + options.name + ".json";
  if (Status s = sys::WriteFileAtomically(e->target_file_, TargetFile(reach, options.target_labels), 0644); !s.ok())
    return s.Wrap("writing the metrics target file");
  return e;
}

Endpoint::~Endpoint() {
  // The name is empty when Start failed before choosing it.
  if (!target_file_.empty()) ::unlink(target_file_.c_str());
}

}  // namespace varnu::metrics
