/*
 * Formats and parses RFC 3339 time and converts between instants and civil fields. Formatting goes
 * through ToCivil, which shifts an instant by a UTC offset and splits it into date and time of
 * day; parsing walks the text with RFC3339Parser, reads the fields as UTC through UtcCivilToUnix,
 * subtracts the offset and builds the instant with makeTimePoint. floorDiv and floorMod make
 * arithmetic on times before 1970 round toward the past.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/format.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Rounds the quotient toward minus infinity, unlike C++'s truncating division: floorDiv(-1,
// 1000000000) is -1, not 0, and floorMod then gives 999999999.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Flooring puts an instant half a second before 1970 at -1, its whole second, instead of 0.
int64_t unixSeconds(TimePoint t) {
  return floorDiv(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(),
                  kNanosPerSecond);
}

// Days since 1970-01-01 of the first day of `month` (1-12) in `year`.
int64_t daysFromCivil(int64_t year, int64_t month) {
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{1}};
  return sys_days(ymd).time_since_epoch().count();
}

// Whole seconds and nanoseconds to an instant; false when it does not fit.
bool makeTimePoint(int64_t unix_seconds, int64_t nanos, TimePoint& out) {
  // kLimit is the largest whole second count whose nanoseconds fit int64; with nanos below one
  // second, seconds times 1e9 plus nanos then cannot overflow at either end.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  if (unix_seconds < -kLimit || unix_seconds >= kLimit) return false;
  out = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      nanoseconds(unix_seconds * kNanosPerSecond + nanos)));
  return true;
}

void appendOffset(std::string& out, seconds offset) {
  if (offset.count() == 0) {
    out += 'Z';
    return;
  }
  // The offset is cut to whole minutes: 19800 seconds gives 330 minutes and "+05:30", -19800 gives
  // "-05:30".
  int64_t minutes = offset.count() / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}", minutes / 60, minutes % 60);
}

std::string formatRFC3339(TimePoint t, seconds offset, bool nanos) {
  const CivilTime c = ToCivil(t, offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // The fraction is written only when asked for and non-zero, trailing zeros removed: 500000000
  // nanoseconds give ".5", 120000000 give ".12".
  if (nanos && c.nanosecond != 0) {
    std::string frac = fmt::format(".{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  appendOffset(out, offset);
  return out;
}

// Reads RFC 3339 text element by element, reporting the first failure as Go's time.Parse does.
class RFC3339Parser {
 public:
  // elem_ holds the layout element being matched when a step fails, and fail() quotes it with the
  // unread rest_.
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<OffsetTime> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, "2006", year)) return fail();
    if (!literal("-") || !digits(2, "01", month)) return fail();
    if (month < 1 || month > 12) return outOfRange("month");
    if (!literal("-") || !digits(2, "02", day)) return fail();
    // Only 1-31 is checked here; the month-specific limit waits until the whole text has parsed,
    // so "2023-02-30T00:00:00Z" reports "day out of range" while "2023-02-30Tx" reports a parse
    // failure.
    if (day < 1 || day > 31) return outOfRange("day");
    if (!literal("T", true) || !digits(2, "15", hour)) return fail();
    if (hour > 23) return outOfRange("hour");
    if (!literal(":") || !digits(2, "04", minute)) return fail();
    if (minute > 59) return outOfRange("minute");
    if (!literal(":") || !digits(2, "05", second)) return fail();
    if (second > 59) return outOfRange("second");
    const int64_t nanos = fraction();
    int64_t offset = 0;
    if (auto r = zone(offset); !r.ok()) return r.error();
    if (!rest_.empty()) {
      return Error("parsing time " + internal::TimeQuote(text_) +
                   ": extra text: " + internal::TimeQuote(rest_));
    }
    if (day > daysIn(year, month)) return outOfRange("day");
    OffsetTime out;
    out.offset = seconds(offset);
    // Civil fields are read as UTC and the offset then subtracted: "10:00:00+02:00" gives the
    // instant 08:00:00 UTC.
    const int64_t unix = internal::UtcCivilToUnix(year, month, day, hour, minute, second) - offset;
    if (!makeTimePoint(unix, nanos, out.time)) {
      return Error("parsing time " + internal::TimeQuote(text_) + ": time out of range");
    }
    return out;
  }

 private:
  static int daysIn(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Exactly `n` digits; on failure remembers `layout_elem` and leaves the input in place.
  bool digits(size_t n, std::string_view layout_elem, int& out) {
    elem_ = layout_elem;
    // For "2023-1-05T00:00:00Z" the month step fails and fail() quotes "1-05T00:00:00Z" against
    // "01".
    if (rest_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    out = v;
    return true;
  }

  // The one-character separator `layout_elem`, or its lower-case form when `fold` is set.
  bool literal(std::string_view layout_elem, bool fold = false) {
    elem_ = layout_elem;
    if (rest_.empty()) return false;
    const char c = rest_[0];
    const char want = layout_elem[0];
    // For "T" the folded form is 't', so "2024-01-02t03:04:05Z" parses.
    if (c != want && !(fold && c == want - 'A' + 'a')) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // An optional ".ddd..." fraction; nanoseconds from its first nine digits.
  int64_t fraction() {
    // A dot needs a digit after it; otherwise nothing is consumed and the dot later fails as the
    // zone.
    if (rest_.size() < 2 || rest_[0] != '.' || !isDigit(rest_[1])) return 0;
    size_t n = 1;
    int64_t nanos = 0;
    for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
      // Digits past the ninth are consumed but dropped, truncating: ".1234567899" gives 123456789.
      if (n <= 9) nanos = nanos * 10 + (rest_[n] - '0');
    }
    // Short fractions are scaled to nanoseconds: ".5" stops with n = 2 and is multiplied eight
    // times, giving 500000000.
    for (size_t i = n; i <= 9; ++i) nanos *= 10;
    rest_.remove_prefix(n);
    return nanos;
  }

  Result<void> zone(int64_t& offset) {
    elem_ = "Z07:00";
    if (!rest_.empty() && (rest_[0] == 'Z' || rest_[0] == 'z')) {
      rest_.remove_prefix(1);
      return Ok();
    }
    // Anything but Z or z must be exactly a sign, hh:mm; "+0530" fails with elem_ "Z07:00".
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
        !isDigit(rest_[1]) || !isDigit(rest_[2]) || !isDigit(rest_[4]) || !isDigit(rest_[5])) {
      return fail().error();
    }
    const int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    const int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hh > 23) return outOfRange("time zone offset hour").error();
    if (mm > 59) return outOfRange("time zone offset minute").error();
    offset = (hh * 60 + mm) * 60;
    if (rest_[0] == '-') offset = -offset;
    rest_.remove_prefix(6);
    return Ok();
  }

  Result<OffsetTime> fail() const {
    return Error("parsing time " + internal::TimeQuote(text_) + " as " +
                 internal::TimeQuote(kRFC3339Layout) + ": cannot parse " +
                 internal::TimeQuote(rest_) + " as " + internal::TimeQuote(elem_));
  }

  Result<OffsetTime> outOfRange(std::string_view what) const {
    return Error("parsing time " + internal::TimeQuote(text_) + ": " + std::string(what) +
                 " out of range");
  }

  std::string_view text_;
  std::string_view rest_;
  std::string_view elem_;
};

}  // namespace

std::chrono::seconds UtcOffset(TimePoint t, Zone zone) {
  if (zone == Zone::kUTC) return seconds(0);
  // A local offset is looked up for the whole second containing `t`, floored.
  return seconds(internal::LocalOffsetSeconds(unixSeconds(t)));
}

std::string FormatRFC3339(TimePoint t, Zone zone) {
  return formatRFC3339(t, UtcOffset(t, zone), false);
}

std::string FormatRFC3339(TimePoint t, std::chrono::seconds offset) {
  return formatRFC3339(t, offset, false);
}

std::string FormatRFC3339Nano(TimePoint t, Zone zone) {
  return formatRFC3339(t, UtcOffset(t, zone), true);
}

std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds offset) {
  return formatRFC3339(t, offset, true);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  ASSIGN_OR_RETURN(OffsetTime t, RFC3339Parser(text).Parse());
  return t.time;
}

Result<OffsetTime> ParseRFC3339WithOffset(std::string_view text) {
  return RFC3339Parser(text).Parse();
}

CivilTime ToCivil(TimePoint t, Zone zone) { return ToCivil(t, UtcOffset(t, zone)); }

CivilTime ToCivil(TimePoint t, std::chrono::seconds offset) {
  // Flooring to days after the shift puts instants before midnight on the previous date: one
  // nanosecond before 1970 in UTC is 1969-12-31 23:59:59.999999999.
  const auto shifted = std::chrono::time_point_cast<nanoseconds>(t) + offset;
  const auto day = std::chrono::floor<days>(shifted);
  const std::chrono::hh_mm_ss<nanoseconds> tod(shifted - day);
  const std::chrono::year_month_day ymd(day);
  const auto jan1 = sys_days(ymd.year() / std::chrono::January / 1);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(tod.hours().count());
  c.minute = static_cast<int>(tod.minutes().count());
  c.second = static_cast<int>(tod.seconds().count());
  c.nanosecond = static_cast<int>(tod.subseconds().count());
  // c_encoding numbers Sunday as 0, matching ShortWeekdayName; yearday counts 1 January as 1.
  c.weekday = static_cast<int>(std::chrono::weekday(day).c_encoding());
  c.yearday = static_cast<int>((day - jan1).count()) + 1;
  c.offset = offset;
  return c;
}

TimePoint FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                    Zone zone) {
  // The nanosecond is floored into [0, 1e9) and the carry moved to seconds: nanosecond -1 with
  // second 0 gives second -1 and 999999999 nanoseconds.
  const int64_t sec = second + floorDiv(nanosecond, kNanosPerSecond);
  const int64_t nanos = floorMod(nanosecond, kNanosPerSecond);
  int64_t unix = 0;
  if (zone == Zone::kUTC) {
    unix = internal::UtcCivilToUnix(year, month, day, hour, minute, sec);
  } else {
    unix = internal::LocalCivilToUnix(year, month, day, hour, minute, static_cast<int>(sec));
  }
  TimePoint out;
  // An instant that does not fit is clamped to the earliest or latest TimePoint by the sign of its
  // Unix seconds.
  if (!makeTimePoint(unix, nanos, out)) return unix < 0 ? TimePoint::min() : TimePoint::max();
  return out;
}

TimePoint StartOfDay(TimePoint t, Zone zone) {
  const CivilTime c = ToCivil(t, zone);
  return FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, zone);
}

std::string_view ShortMonthName(int month) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return "";
  return kNames[static_cast<size_t>(month - 1)];
}

std::string_view ShortWeekdayName(int weekday) {
  static constexpr std::array<std::string_view, 7> kNames = {"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};
  if (weekday < 0 || weekday > 6) return "";
  return kNames[static_cast<size_t>(weekday)];
}

namespace internal {

std::tm LocalCivilTm(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 leaves daylight saving time undecided, so a conversion such as mktime determines it.
  tm.tm_isdst = -1;
  return tm;
}

int64_t UtcCivilToUnix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                       int64_t second) {
  const int64_t m0 = month - 1;
  // Months outside 1-12 carry into the year: month 13 of 2023 is January 2024, month 0 December of
  // the year before (floorDiv(-1, 12) is -1, floorMod gives 11).
  year += floorDiv(m0, 12);
  const int64_t d = daysFromCivil(year, floorMod(m0, 12) + 1) + (day - 1);
  // Day, hour, minute and second are added linearly, so day 32 of January lands on 1 February.
  return ((d * 24 + hour) * 60 + minute) * 60 + second;
}

}  // namespace internal

}  // namespace base
