// Wall-clock times as text and as calendar fields.
//
// Times are `std::chrono::system_clock` instants with nanosecond precision. They are written in
// RFC 3339 form, in UTC ("2026-01-02T15:04:05.5Z") or with the local offset
// ("2026-01-02T20:34:05.5+05:30"), exactly as Go's time.RFC3339 and time.RFC3339Nano layouts
// write them, and read back from any RFC 3339 text. The calendar helpers break an instant into
// year, month, day and so on in UTC or in the local time zone, and build an instant from such
// fields, for schedules and human-readable dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// Where a time is shown: in UTC or in the local time zone of this computer.
enum class Zone { kUTC, kLocal };

// The offset east of UTC that `zone` has at the instant `t` (zero for kUTC; for kLocal it
// follows daylight-saving changes).
std::chrono::seconds UtcOffset(TimePoint t, Zone zone);

// "2006-01-02T15:04:05Z07:00": to the second, "Z" for a zero offset, otherwise "+hh:mm".
std::string FormatRFC3339(TimePoint t, Zone zone);
std::string FormatRFC3339(TimePoint t, std::chrono::seconds offset);

// As `FormatRFC3339` with up to nine fractional digits, trailing zeros and a bare point dropped
// ("...05.25Z", "...05Z").
std::string FormatRFC3339Nano(TimePoint t, Zone zone);
std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds offset);

// An instant together with the offset its text was written in.
struct OffsetTime {
  TimePoint time;
  std::chrono::seconds offset{0};
};

// Reads RFC 3339 text: "2006-01-02T15:04:05" with an optional fraction of any length (digits
// past the ninth are ignored), then "Z" or "+hh:mm"/"-hh:mm". A lower-case "t" or "z" is
// accepted too. Errors read like Go's time.Parse errors:
//   parsing time "2026-13-01T00:00:00Z": month out of range
//   parsing time "2026-01-02 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse
//   " 10:00:00Z" as "T"
// Instants outside the years 1678 to 2261 cannot be held and fail with "time out of range".
Result<TimePoint> ParseRFC3339(std::string_view text);
Result<OffsetTime> ParseRFC3339WithOffset(std::string_view text);

// An instant broken into calendar fields at some offset.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1 = January
  int day = 1;    // day of the month, from 1
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;  // 0 = Sunday ... 6 = Saturday
  int yearday = 1;  // day of the year, from 1
  std::chrono::seconds offset{0};
};

// `t` in UTC, in the local time zone, or at a fixed offset east of UTC.
CivilTime ToCivil(TimePoint t, Zone zone);
CivilTime ToCivil(TimePoint t, std::chrono::seconds offset);

// The instant of the given calendar fields in `zone`. Fields out of their usual range roll over
// as in Go's time.Date (month 13 is January of the next year, day 0 the last day of the month
// before). A local time skipped or repeated by a daylight-saving change resolves as the C
// library's mktime decides. Instants beyond what a TimePoint holds give TimePoint::min() or
// TimePoint::max().
TimePoint FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                    Zone zone);

// Midnight at the start of the calendar day that contains `t` in `zone`.
TimePoint StartOfDay(TimePoint t, Zone zone);

// English names: "Jan" ... "Dec" for months 1 to 12 and "Sun" ... "Sat" for weekdays 0 to 6;
// "" for other numbers.
std::string_view ShortMonthName(int month);
std::string_view ShortWeekdayName(int weekday);

namespace internal {
// Platform layer: the local zone's offset at a Unix time, and the Unix time of local calendar
// fields (normalised like mktime, with daylight saving decided by the zone rules).
int64_t LocalOffsetSeconds(int64_t unix_seconds);
int64_t LocalCivilToUnix(int year, int month, int day, int hour, int minute, int second);
// Local calendar fields as mktime takes them, with daylight saving left to the zone rules.
std::tm LocalCivilTm(int year, int month, int day, int hour, int minute, int second);
// Seconds since the epoch of UTC calendar fields, rolled over as FromCivil does.
int64_t UtcCivilToUnix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                       int64_t second);
}  // namespace internal

}  // namespace base
