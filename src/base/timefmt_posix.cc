// The local time zone through the C library (TZ, /etc/localtime).
#include <ctime>

#include "base/timefmt.h"

namespace base::internal {

int64_t LocalOffsetSeconds(int64_t unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

int64_t LocalCivilToUnix(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm = LocalCivilTm(year, month, day, hour, minute, second);
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace base::internal
