// The local time zone on Windows: the rule in TZ when it is set and reads as a POSIX TZ rule,
// otherwise the system's zone through the C runtime. The runtime's own reading of TZ keeps only
// the names and the standard offset and guesses the daylight-saving dates, so rules are read
// here.
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/posix_tz.h"
#include "base/timefmt.h"

namespace base::internal {
namespace {

std::optional<PosixTz> zoneFromEnvironment() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') return std::nullopt;
  return PosixTz::Parse(tz);
}

}  // namespace

int64_t LocalOffsetSeconds(int64_t unix_seconds) {
  if (const std::optional<PosixTz> zone = zoneFromEnvironment()) {
    return zone->OffsetAt(unix_seconds);
  }
  const auto t = static_cast<__time64_t>(unix_seconds);
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  // The local calendar fields read as if they were UTC, minus the instant itself.
  const __time64_t as_utc = _mkgmtime64(&tm);
  if (as_utc == -1) return 0;
  return static_cast<int64_t>(as_utc - t);
}

int64_t LocalCivilToUnix(int year, int month, int day, int hour, int minute, int second) {
  if (const std::optional<PosixTz> zone = zoneFromEnvironment()) {
    return zone->LocalToUnix(UtcCivilToUnix(year, month, day, hour, minute, second));
  }
  std::tm tm = LocalCivilTm(year, month, day, hour, minute, second);
  return static_cast<int64_t>(_mktime64(&tm));
}

}  // namespace base::internal
