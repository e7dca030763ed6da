// A whole file as text ("" when it cannot be read), for tests that look at outputs.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace varnu::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace varnu::testing
