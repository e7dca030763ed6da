#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/logger.h"

namespace varnu::log {

// Collects lines in memory.
class MemoryOutput final : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string ReadGzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Puts the main logger back as a fresh program has it.
class MainLoggerReset : public ::testing::Test {
 protected:
  void TearDown() override {
    Log().SetOutputs({std::make_shared<StderrOutput>()});
    Log().SetHooks({});
    Log().SetLevel(Level::kInfo);
    Log().SetTimeFormat(TimeFormat::kRfc3339);
  }
};

}  // namespace varnu::log
