// Time zones written as POSIX TZ rules ("EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
// "<+0530>-5:30", "UTC0").
//
// The C library of Linux reads such rules itself; the Windows C runtime reads only the names and
// the standard offset and guesses the daylight-saving dates, so the Windows time-zone layer uses
// this reader when TZ is set. Names in a rule are only checked, never looked up: a zone name such
// as "America/New_York" does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// When daylight saving starts or ends within a year: the day, and the local time of day of the
// change in seconds (02:00 unless the rule says otherwise; it may be negative or past 24 h).
struct PosixTzDate {
  enum class Kind { kJulian1, kJulian0, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;   // kJulian1: 1-365, February 29 never counted; kJulian0: 0-365; else 0-6 (Sunday 0)
  int week = 0;  // kMonthWeekDay: 1-5, 5 being the last such weekday of the month
  int month = 0;  // kMonthWeekDay: 1-12
  int64_t time = 7200;
};

class PosixTz {
 public:
  // The rule in `text`, or nothing when it is not a POSIX TZ rule. A zone with a daylight-saving
  // name and no dates uses the United States dates (",M3.2.0,M11.1.0").
  static std::optional<PosixTz> Parse(std::string_view text);

  // The offset east of UTC, in seconds, at a Unix time.
  int64_t OffsetAt(int64_t unix_seconds) const;

  // The Unix time of local calendar seconds (seconds since 1970-01-01 00:00 read as if the zone
  // were UTC). A local time skipped by the change to daylight saving is read with the offset in
  // force before the change (02:30 becomes 03:30 daylight time); a repeated one resolves to the
  // earlier of its two instants.
  int64_t LocalToUnix(int64_t local_seconds) const;

 private:
  bool inDaylightSaving(int64_t unix_seconds) const;

  int64_t std_offset_ = 0;  // east of UTC
  int64_t dst_offset_ = 0;
  bool has_dst_ = false;
  PosixTzDate start_;
  PosixTzDate end_;
};

}  // namespace base
