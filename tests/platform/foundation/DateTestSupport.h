#pragma once

// Shared by the date tests: wall times computed independently of the code under test.

#include <ctime>

namespace foundation_test {

// Seconds since 1970 of a UTC wall time, computed by the C library.
inline double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(timegm(&tm));
}

}  // namespace foundation_test
