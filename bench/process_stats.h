// CPU time and memory of this process or of a daemon it started, for the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// Time on a CPU of the threads of `pid` whose name begins with `prefix`, in ms, to the
// nanosecond (/proc/<pid>/task/<tid>/schedstat): what one part of a daemon costs, such as
// the threads serving its metrics, measured apart from the load around it.
inline double ThreadsCpuMs(pid_t pid, const std::string& prefix) {
  namespace fs = std::filesystem;
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream stat(task.path() / "schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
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

// Resident memory of several processes together, in MB: their own (anonymous) pages, plus
// the pages of each file they map (shared libraries, the binaries) counted once, as much
// as the process that has most of that file resident. What summing RSS would count
// several times is a single set of pages on the machine.
inline double ResidentTogetherMb(const std::vector<pid_t>& pids) {
  double anonymous_kb = 0;
  std::map<std::string, double> file_kb_most;
  for (pid_t pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> file_kb;
    std::string line, path;
    double rss = 0;
    const auto close_mapping = [&] {
      if (!path.empty() && path[0] != '[') file_kb[path] += rss;
    };
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
        // "start-end perms offset dev inode [path]": a new mapping.
        close_mapping();
        rss = 0;
        std::istringstream fields(line);
        std::string skip;
        for (int i = 0; i < 5; ++i) fields >> skip;
        std::getline(fields >> std::ws, path);
        continue;
      }
      if (line.rfind("Rss:", 0) == 0) {
        rss += std::stod(line.substr(4));
      } else if (line.rfind("Anonymous:", 0) == 0) {
        const double kb = std::stod(line.substr(10));
        anonymous_kb += kb;
        rss -= kb;  // the copied pages of a file mapping are the process's own
      }
    }
    close_mapping();
    for (const auto& [file, kb] : file_kb) file_kb_most[file] = std::max(file_kb_most[file], kb);
  }
  double total_kb = anonymous_kb;
  for (const auto& entry : file_kb_most) total_kb += entry.second;
  return total_kb / 1024.0;
}

}  // namespace varnu::bench
