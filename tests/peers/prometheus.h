// Debian's Prometheus server for the tests: on 127.0.0.1 and a free port, with a temporary
// configuration and data folder, scraping every second the one job the package's snippet
// describes (file-based discovery over a folder of scrape target files). Stopped, by its
// PID, when it goes; its folder removed.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/peers/child.h"
#include "tests/peers/free_port.h"

namespace varnu::testing {

class Prometheus {
 public:
  // `targets_glob`: the target files, "<root>/var/lib/varnu-gateway/metrics/*.json".
  explicit Prometheus(const std::string& targets_glob) : port_(FreePort()) {
    char tmpl[] = "/tmp/varnu-prometheus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                            << "scrape_configs:\n  - job_name: varnu-gateway\n    file_sd_configs:\n"
                                            << "      - files: ['" << targets_glob << "']\n        refresh_interval: 1s\n";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_ + "/data", "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        dir_ + "/prometheus.out");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !ready_) {
      httplib::Client c("127.0.0.1", port_);
      const auto res = c.Get("/-/ready");
      ready_ = res && res->status == 200;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~Prometheus() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string output() const {
    std::ifstream f(dir_ + "/prometheus.out");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The result vector of an instant query; null when the query failed.
  nlohmann::json Query(const std::string& promql) const {
    httplib::Client c("127.0.0.1", port_);
    const auto res = c.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!res || res->status != 200) return nullptr;
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (!body.is_object() || body.value("status", "") != "success") return nullptr;
    return body["data"]["result"];
  }
  // The value of a query with one series; nullopt for none.
  std::optional<double> Value(const std::string& promql) const {
    const auto r = Query(promql);
    if (!r.is_array() || r.size() != 1) return std::nullopt;
    return std::stod(r[0]["value"][1].get<std::string>());
  }
  // The scrape targets as Prometheus sees them: {"labels", "health"} each.
  nlohmann::json Targets() const {
    httplib::Client c("127.0.0.1", port_);
    const auto res = c.Get("/api/v1/targets");
    if (!res || res->status != 200) return nullptr;
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    return body.is_object() ? body["data"]["activeTargets"] : nullptr;
  }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Child> server_;
  bool ready_ = false;
};

}  // namespace varnu::testing
