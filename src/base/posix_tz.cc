/*
 * Parses a POSIX TZ rule and answers offset questions from it. A Reader consumes the text left to
 * right, each method eating only what it recognises, and Parse chains those methods into the two
 * offsets and the two change dates; the offsets are stored east of UTC, though the text writes
 * them west. inDaylightSaving turns the dates into Unix instants for the year at hand, and
 * OffsetAt and LocalToUnix build on it.
 */
#include "base/posix_tz.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace base {
namespace {

constexpr int64_t kDay = 86400;

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, so the last second of 1969 lands on
// day -1, not day 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of year-month-day.
int64_t daysOf(int year, int month, int day) {
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

int yearOf(int64_t unix_seconds) {
  const std::chrono::sys_days day{std::chrono::days{floorDiv(unix_seconds, kDay)}};
  return static_cast<int>(std::chrono::year_month_day(day).year());
}

bool isLeap(int year) { return std::chrono::year{year}.is_leap(); }

int monthLength(int year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kLengths[month - 1];
}

// Days since 1970-01-01 of the day `date` names in `year`.
int64_t dayOf(const PosixTzDate& date, int year) {
  const int64_t jan1 = daysOf(year, 1, 1);
  switch (date.kind) {
    case PosixTzDate::Kind::kJulian1:
      // Jn skips February 29, so in a leap year days from 60 on move one later: J60 gives jan1 +
      // 60, which is March 1.
      return jan1 + date.day - 1 + ((isLeap(year) && date.day >= 60) ? 1 : 0);
    case PosixTzDate::Kind::kJulian0:
      return jan1 + date.day;
    case PosixTzDate::Kind::kMonthWeekDay:
      break;
  }
  const int64_t first = daysOf(year, date.month, 1);
  const int first_weekday = static_cast<int>((first % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // Zero-based day of the month of the first wanted weekday, plus whole weeks; a week 5 that runs
  // past the month steps back to the last such weekday. M3.2.0 in 2024: March 1 is a Friday (5),
  // so (0 - 5 + 7) % 7 + 7 = 9, which is March 10.
  int mday = (date.day - first_weekday + 7) % 7 + (date.week - 1) * 7;
  while (mday >= monthLength(year, date.month)) mday -= 7;
  return first + mday;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }
  bool peek(char c) const { return !rest_.empty() && rest_.front() == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // A sign or digit right after the daylight name means an explicit daylight offset follows, not
  // the "," before the dates.
  bool peekOffset() const {
    return !rest_.empty() && (rest_.front() == '+' || rest_.front() == '-' ||
                              std::isdigit(static_cast<unsigned char>(rest_.front())) != 0);
  }

  // A zone name: three or more letters, or "<" letters, digits and signs ">".
  bool name() {
    // The quoted form needs three or more characters inside. It consumes through ">" even when a
    // character is not allowed, and the false result then fails the parse.
    if (eat('<')) {
      const size_t end = rest_.find('>');
      if (end == std::string_view::npos || end < 3) return false;
      const std::string_view inside = rest_.substr(0, end);
      const bool plain = std::all_of(inside.begin(), inside.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-';
      });
      rest_.remove_prefix(end + 1);
      return plain;
    }
    size_t n = 0;
    while (n < rest_.size() && std::isalpha(static_cast<unsigned char>(rest_[n])) != 0) ++n;
    rest_.remove_prefix(n);
    return n >= 3;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<int64_t> duration(int max_hours) {
    int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    const std::optional<int64_t> h = number(0, max_hours);
    if (!h) return std::nullopt;
    int64_t total = *h * 3600;
    if (eat(':')) {
      const std::optional<int64_t> m = number(0, 59);
      if (!m) return std::nullopt;
      total += *m * 60;
      if (eat(':')) {
        const std::optional<int64_t> s = number(0, 59);
        if (!s) return std::nullopt;
        total += *s;
      }
    }
    return sign * total;
  }

  // Jn, n or Mm.w.d, then an optional "/time".
  std::optional<PosixTzDate> date() {
    PosixTzDate d;
    if (eat('J')) {
      const std::optional<int64_t> n = number(1, 365);
      if (!n) return std::nullopt;
      d.kind = PosixTzDate::Kind::kJulian1;
      d.day = static_cast<int>(*n);
    } else if (eat('M')) {
      const std::optional<int64_t> m = number(1, 12);
      if (!m || !eat('.')) return std::nullopt;
      const std::optional<int64_t> w = number(1, 5);
      if (!w || !eat('.')) return std::nullopt;
      const std::optional<int64_t> wd = number(0, 6);
      if (!wd) return std::nullopt;
      d.kind = PosixTzDate::Kind::kMonthWeekDay;
      d.month = static_cast<int>(*m);
      d.week = static_cast<int>(*w);
      d.day = static_cast<int>(*wd);
    } else {
      const std::optional<int64_t> n = number(0, 365);
      if (!n) return std::nullopt;
      d.kind = PosixTzDate::Kind::kJulian0;
      d.day = static_cast<int>(*n);
    }
    if (eat('/')) {
      // Change times may carry a sign and run to 167 hours.
      const std::optional<int64_t> t = duration(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

 private:
  std::optional<int64_t> number(int64_t min, int64_t max) {
    size_t n = 0;
    int64_t value = 0;
    // At most three digits are read; nothing is consumed when no digit is there or the value lies
    // outside [min, max].
    while (n < rest_.size() && n < 3 && std::isdigit(static_cast<unsigned char>(rest_[n])) != 0) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n == 0 || value < min || value > max) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }

  std::string_view rest_;
};

}  // namespace

std::optional<PosixTz> PosixTz::Parse(std::string_view text) {
  Reader r(text);
  PosixTz tz;
  if (!r.name()) return std::nullopt;
  const std::optional<int64_t> std_west = r.duration(24);
  if (!std_west) return std::nullopt;
  // The text gives hours west of UTC: "CET-1" yields 3600 and "EST5" yields -18000. Without a
  // daylight part, both offsets stay equal.
  tz.std_offset_ = -*std_west;
  tz.dst_offset_ = tz.std_offset_;
  if (r.done()) return tz;

  if (!r.name()) return std::nullopt;
  tz.has_dst_ = true;
  tz.dst_offset_ = tz.std_offset_ + 3600;
  if (r.peekOffset()) {
    const std::optional<int64_t> dst_west = r.duration(24);
    if (!dst_west) return std::nullopt;
    tz.dst_offset_ = -*dst_west;
  }
  tz.start_ = {.kind = PosixTzDate::Kind::kMonthWeekDay, .day = 0, .week = 2, .month = 3};
  tz.end_ = {.kind = PosixTzDate::Kind::kMonthWeekDay, .day = 0, .week = 1, .month = 11};
  if (r.eat(',')) {
    const std::optional<PosixTzDate> start = r.date();
    if (!start || !r.eat(',')) return std::nullopt;
    const std::optional<PosixTzDate> end = r.date();
    if (!end) return std::nullopt;
    tz.start_ = *start;
    tz.end_ = *end;
  }
  if (!r.done()) return std::nullopt;
  return tz;
}

bool PosixTz::inDaylightSaving(int64_t unix_seconds) const {
  if (!has_dst_) return false;
  // The year comes from local standard time. Start is read with the standard offset and end with
  // the daylight one, because each change happens in the time in force before it. EST5EDT in 2024:
  // start is 07:00 UTC on March 10, and end is 06:00 UTC on November 3.
  const int year = yearOf(unix_seconds + std_offset_);
  const int64_t start = dayOf(start_, year) * kDay + start_.time - std_offset_;
  const int64_t end = dayOf(end_, year) * kDay + end_.time - dst_offset_;
  if (start < end) return start <= unix_seconds && unix_seconds < end;
  // Southern hemisphere: daylight saving spans the new year.
  return unix_seconds < end || unix_seconds >= start;
}

int64_t PosixTz::OffsetAt(int64_t unix_seconds) const {
  return inDaylightSaving(unix_seconds) ? dst_offset_ : std_offset_;
}

int64_t PosixTz::LocalToUnix(int64_t local_seconds) const {
  const int64_t as_std = local_seconds - std_offset_;
  if (!has_dst_) return as_std;
  const int64_t as_dst = local_seconds - dst_offset_;
  // A reading is valid when its offset is the one in force at the instant it gives. EST5EDT, 02:30
  // on March 10 2024: as_std (07:30 UTC) is already daylight time and as_dst (06:30 UTC) is still
  // standard, so neither holds and 03:30 EDT is taken. 01:30 on November 3 holds both ways, and
  // 05:30 UTC wins.
  const bool std_valid = !inDaylightSaving(as_std);
  const bool dst_valid = inDaylightSaving(as_dst);
  if (std_valid && dst_valid) return std::min(as_std, as_dst);
  if (std_valid) return as_std;
  if (dst_valid) return as_dst;
  // Skipped by the change: the later reading is the one made with the offset before it.
  return std::max(as_std, as_dst);
}

}  // namespace base
