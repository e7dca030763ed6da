// A temporary VARNU_ROOT for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace varnu::testing {

// VARNU_ROOT belongs to the whole process, so only one of these can be in use at a time.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnu-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, which is why it gets a writable string.
    path_ = ::mkdtemp(tmpl.data());
    ::setenv("VARNU_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("VARNU_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace varnu::testing
