// A whole file as text ("" when it cannot be read), and counting in it, for tests that
// look at outputs.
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

// How often `what` occurs in `text` (overlaps counted).
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace varnu::testing
