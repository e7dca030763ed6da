// varnu-gateway: the gateway's own command line.
//   varnu-gateway status     one screen on every daemon and service, from their metrics;
//                            exit status 0 when all are up and well, 1 otherwise
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/paths.h"
#include "status/scrape.h"
#include "status/status.h"

namespace {

using varnu::status::Scrape;
using varnu::status::Target;
namespace fs = std::filesystem;

constexpr size_t kMaxScrapeBytes = size_t{16} << 20;

std::vector<Target> Targets() {
  std::vector<Target> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(varnu::paths::DataDir() + "metrics", ec)) {
    if (e.path().extension() != ".json" || e.file_size(ec) > 65536) continue;
    std::ifstream f(e.path());
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (auto t = varnu::status::ParseTargetFile(e.path().stem().string(), text)) out.push_back(*t);
  }
  // The hub first, then the bridge, the collector and the connectors by service id.
  const auto rank = [](const Target& t) {
    return t.daemon == "buffer" ? 0 : t.daemon == "amqp" ? 1 : t.daemon == "alarms" ? 2 : 3;
  };
  std::sort(out.begin(), out.end(), [&](const Target& a, const Target& b) {
    return std::make_tuple(rank(a), std::atoll(a.service.c_str()), a.name) <
           std::make_tuple(rank(b), std::atoll(b.service.c_str()), b.name);
  });
  return out;
}

// What a target may take to answer, its whole answer included ("down: no answer within 2 s").
constexpr std::chrono::seconds kScrapeDeadline{2};

// The newest error line of the daemons' logs, with its file.
std::string LastError() {
  std::string best;
  fs::file_time_type best_time{};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(varnu::paths::LogDir(), ec)) {
    const std::string name = e.path().filename().string();
    const bool ours = name == "bufferLogs.log" || name == "amqpLogs.log" || name == "alarmLogs.log" ||
                      (name.rfind("opcuaLogs_", 0) == 0 && e.path().extension() == ".log");
    if (!ours) continue;
    std::ifstream f(e.path(), std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    f.seekg(std::max<std::streamoff>(0, size - 65536));
    std::string line, last;
    while (std::getline(f, line))
      if (line.find("level=error") != std::string::npos || line.find("level=fatal") != std::string::npos) last = line;
    const auto when = e.last_write_time(ec);
    if (!last.empty() && (best.empty() || when > best_time)) {
      best = name + ": " + last.substr(0, 300);
      best_time = when;
    }
  }
  return best;
}

int Status() {
  const std::vector<Target> targets = Targets();
  // Two rounds a second apart, every target at once in each: the command takes about
  // 1 s, and 1 s and twice the deadline at most, whatever the targets do.
  const std::vector<std::optional<Scrape>> first = varnu::status::ScrapeAll(targets, kScrapeDeadline, kMaxScrapeBytes);
  const auto first_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(first_at + std::chrono::seconds(1));
  const std::vector<std::optional<Scrape>> second = varnu::status::ScrapeAll(targets, kScrapeDeadline, kMaxScrapeBytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();
  std::vector<varnu::status::Row> rows;
  bool well = !targets.empty();
  for (size_t i = 0; i < targets.size(); ++i) {
    rows.push_back(
        varnu::status::Evaluate(targets[i], first[i], second[i], seconds, static_cast<double>(std::time(nullptr))));
    well = well && rows.back().up && rows.back().healthy;
  }
  std::fputs(varnu::status::Render(rows, LastError()).c_str(), stdout);
  return well ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "status") return Status();
  std::fprintf(stderr, "usage: varnu-gateway status\n");
  return 2;
}
