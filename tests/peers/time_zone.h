// Sets the process's local time zone for the lifetime of the object.
#pragma once

#include <cstdlib>
#include <ctime>

namespace varnu::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
};

}  // namespace varnu::testing
