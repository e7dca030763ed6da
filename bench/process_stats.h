// CPU time and memory of this process or of a daemon it started, for the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace varnu::bench {

// User and system time of this process, all threads.
inline double SelfCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// User and system time of another process, from /proc.
inline double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a process holds in memory, in MB: resident (its shared libraries' pages included),
// proportional (shared pages divided among the processes that map them) and its own
// (anonymous) memory, from /proc/<pid>/smaps_rollup.
struct MemoryUse {
  double rss = 0, pss = 0, anonymous = 0;
};
inline MemoryUse MemoryOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  MemoryUse m;
  const auto field = [&](const char* name, double& out) {
    if (line.rfind(name, 0) == 0) out = std::stod(line.substr(std::string(name).size())) / 1024.0;
  };
  while (std::getline(f, line)) {
    field("Rss:", m.rss);
    field("Pss:", m.pss);
    field("Anonymous:", m.anonymous);
  }
  return m;
}

}  // namespace varnu::bench
