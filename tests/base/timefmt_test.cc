/*
 * Tests formatting, parsing and calendar conversion of TimePoint values against Go's RFC 3339
 * layouts and error texts. At builds instants from Unix seconds plus nanoseconds, and the
 * LocalZone fixture sets TZ to a POSIX rule so Zone::kLocal tests see a known zone, restoring it
 * in TearDown. Format and parse tests share the reference instant kRefUnix, and one test loops
 * format, parse and format again to show the two agree.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;

// 2026-01-02T15:04:05Z, a Friday.
constexpr int64_t kRefUnix = 1767366245;

// Seconds and nanoseconds are summed before the cast, so a negative second with positive nanos
// lands inside that second: At(-1, 250000000) is 0.75 s before the epoch.
TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// Runs a test under a fixed local time zone given as a POSIX TZ rule (no zone files needed),
// restoring the previous zone afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    tz_.Set("TZ", tz);
    // tzset makes the C library reread TZ, so conversions after Set use the new zone.
    tzset();
  }
  void TearDown() override {
    // Restoring and calling tzset again keeps the test zone from leaking into later tests.
    tz_.Restore();
    tzset();
  }

  // US Eastern: UTC-5, and UTC-4 from the second Sunday of March to the first of November.
  static constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

 private:
  testing_vesk::ScopedEnv tz_;
};

TEST(FormatRFC3339, WritesGoLayoutsInUTCAndAtOffsets) {
  struct Case {
    const char* name;
    int64_t nanos;
    seconds offset;
    const char* want_nano;
    const char* want_sec;
  };
  // Traces: 15:04:05Z at -16 h is 23:04:05 the previous day; 120000000 ns prints as .12 because
  // the Nano form drops trailing zeros and the whole fraction when it is zero, while the seconds
  // form never prints one; a zero offset prints as Z.
  const Case kCases[] = {
      {"whole second", 0, seconds(0), "2026-01-02T15:04:05Z", "2026-01-02T15:04:05Z"},
      {"half second", 500'000'000, seconds(0), "2026-01-02T15:04:05.5Z", "2026-01-02T15:04:05Z"},
      {"trailing zeros dropped", 120'000'000, seconds(0), "2026-01-02T15:04:05.12Z",
       "2026-01-02T15:04:05Z"},
      {"one nanosecond", 1, seconds(0), "2026-01-02T15:04:05.000000001Z", "2026-01-02T15:04:05Z"},
      {"all nine digits", 123'456'789, seconds(0), "2026-01-02T15:04:05.123456789Z",
       "2026-01-02T15:04:05Z"},
      {"india", 0, hours(5) + minutes(30), "2026-01-02T20:34:05+05:30",
       "2026-01-02T20:34:05+05:30"},
      {"west of UTC across midnight", 250'000'000, -hours(16), "2026-01-01T23:04:05.25-16:00",
       "2026-01-01T23:04:05-16:00"},
      {"half hour west", 0, -minutes(30), "2026-01-02T14:34:05-00:30", "2026-01-02T14:34:05-00:30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TimePoint t = At(kRefUnix, c.nanos);
    EXPECT_EQ(FormatRFC3339Nano(t, c.offset), c.want_nano);
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.want_sec);
    // Only the zero-offset rows can also be checked against Zone::kUTC.
    if (c.offset == seconds(0)) {
      EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), c.want_nano);
      EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), c.want_sec);
    }
  }
  // Before the epoch the fraction still counts up from the whole second below.
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 250'000'000), Zone::kUTC), "1969-12-31T23:59:59.25Z");
}

TEST_F(LocalZone, FormatsWithTheLocalOffsetOfThatInstant) {
  UseZone(kEastern);
  const TimePoint winter = At(kRefUnix);                    // 2026-01-02T15:04:05Z
  const TimePoint summer = At(kRefUnix + 180 * 86400 + 1);  // 2026-07-01T15:04:06Z
  // Winter is at -5 h, so 15:04:05Z prints as 10:04:05-05:00.
  EXPECT_EQ(FormatRFC3339(winter, Zone::kLocal), "2026-01-02T10:04:05-05:00");
  // 70 ns prints as .00000007 with its trailing zero dropped; summer is at -4 h, so 15:04:06Z
  // becomes 11:04:06.
  EXPECT_EQ(FormatRFC3339Nano(summer + nanoseconds(70), Zone::kLocal),
            "2026-07-01T11:04:06.00000007-04:00");
  EXPECT_EQ(UtcOffset(winter, Zone::kLocal), -hours(5));
  EXPECT_EQ(UtcOffset(summer, Zone::kLocal), -hours(4));
  EXPECT_EQ(UtcOffset(summer, Zone::kUTC), seconds(0));

  // Changing TZ within the test shows kLocal follows the zone at call time; a zero local offset
  // prints as Z, not +00:00.
  UseZone("UTC0");
  EXPECT_EQ(FormatRFC3339(winter, Zone::kLocal), "2026-01-02T15:04:05Z");
}

TEST(ParseRFC3339, ReadsDatesFractionsAndOffsets) {
  struct Case {
    const char* in;
    TimePoint want;
    seconds offset;
  };
  // A fraction longer than nine digits is truncated, not rounded (.1234567891 gives 123456789 ns);
  // lower-case t and z are accepted, and +00:00 gives the same zero offset as Z.
  const Case kCases[] = {
      {"2026-01-02T15:04:05Z", At(kRefUnix), seconds(0)},
      {"2026-01-02T15:04:05.5Z", At(kRefUnix, 500'000'000), seconds(0)},
      {"2026-01-02T15:04:05.000000001Z", At(kRefUnix, 1), seconds(0)},
      {"2026-01-02T15:04:05.1234567891Z", At(kRefUnix, 123'456'789), seconds(0)},
      {"2026-01-02T20:34:05+05:30", At(kRefUnix), hours(5) + minutes(30)},
      {"2026-01-02T07:04:05.25-08:00", At(kRefUnix, 250'000'000), -hours(8)},
      {"2026-01-02T15:04:05+00:00", At(kRefUnix), seconds(0)},
      {"2026-01-02t15:04:05z", At(kRefUnix), seconds(0)},
      {"2024-02-29T00:00:00Z", At(1709164800), seconds(0)},
      {"1969-12-31T23:59:59.75Z", At(-1, 750'000'000), seconds(0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // ParseRFC3339 returns just the instant; the WithOffset form also keeps the offset the text
    // carried.
    EXPECT_THAT(ParseRFC3339(c.in), HasValue(c.want));
    auto with_offset = ParseRFC3339WithOffset(c.in);
    ASSERT_TRUE(with_offset.ok()) << with_offset.error().Text();
    EXPECT_EQ(with_offset->time, c.want);
    EXPECT_EQ(with_offset->offset, c.offset);
  }
}

TEST(ParseRFC3339, RejectsWithGoStyleTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Syntax errors quote the layout and the rest of the input from where matching failed: in
  // "2026-1-02T10:00:00Z" the month needs two digits, so "1-02T10:00:00Z" cannot match "01". Text
  // that fits the layout but holds a bad value gets a shorter range message, such as February 29
  // in a non-leap year or April 31.
  const Case kCases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"26-01-02T10:00:00Z",
       R"(parsing time "26-01-02T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-01-02T10:00:00Z" as "2006")"},
      {"2026-1-02T10:00:00Z",
       R"(parsing time "2026-1-02T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T10:00:00Z" as "01")"},
      {"2026-01-02 10:00:00Z",
       R"(parsing time "2026-01-02 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2026-01-02T10:00:00",
       R"(parsing time "2026-01-02T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-02T10:00:00+0530",
       R"(parsing time "2026-01-02T10:00:00+0530" as "2006-01-02T15:04:05Z07:00": cannot parse "+0530" as "Z07:00")"},
      {"2026-01-02T10:00:00.Z",
       R"(parsing time "2026-01-02T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-01-02T10:00:00Zjunk",
       R"(parsing time "2026-01-02T10:00:00Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2026-01-32T00:00:00Z", R"(parsing time "2026-01-32T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-01-02T24:00:00Z", R"(parsing time "2026-01-02T24:00:00Z": hour out of range)"},
      {"2026-01-02T10:60:00Z", R"(parsing time "2026-01-02T10:60:00Z": minute out of range)"},
      {"2026-01-02T10:00:60Z", R"(parsing time "2026-01-02T10:00:60Z": second out of range)"},
      {"2026-01-02T10:00:00+24:00",
       R"(parsing time "2026-01-02T10:00:00+24:00": time zone offset hour out of range)"},
      {"2026-01-02T10:00:00+01:60",
       R"(parsing time "2026-01-02T10:00:00+01:60": time zone offset minute out of range)"},
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"2026-01-02T10:00:00\xffZ",
       R"(parsing time "2026-01-02T10:00:00\xffZ" as "2006-01-02T15:04:05Z07:00": cannot parse "\xffZ" as "Z07:00")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(ParseRFC3339(c.in), ErrorIs(c.want));
  }
}

TEST(ParseRFC3339, ReadsBackWhatFormatWrites) {
  const seconds kOffsets[] = {seconds(0), hours(5) + minutes(45), -hours(11), hours(14)};
  const int64_t kNanos[] = {0, 1, 10, 999'999'999, 500'000'000, 123'400'000};
  const int64_t kUnix[] = {0, kRefUnix, -86'400 * 365 * 50 - 7, 4'102'444'799, 951'782'400};
  // Every offset, instant and nanosecond count is combined, 4 × 5 × 6 = 120 round trips.
  for (seconds offset : kOffsets) {
    for (int64_t unix : kUnix) {
      for (int64_t nanos : kNanos) {
        const std::string text = FormatRFC3339Nano(At(unix, nanos), offset);
        SCOPED_TRACE(text);
        auto parsed = ParseRFC3339WithOffset(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
        EXPECT_EQ(parsed->time, At(unix, nanos));
        EXPECT_EQ(parsed->offset, offset);
        // Reformatting the parsed value gives the same text, so format and parse invert each other
        // over these values.
        EXPECT_EQ(FormatRFC3339Nano(parsed->time, parsed->offset), text);
      }
    }
  }
}

TEST(ToCivil, BreaksAnInstantIntoCalendarFields) {
  const CivilTime c = ToCivil(At(kRefUnix, 42), Zone::kUTC);
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 15);
  EXPECT_EQ(c.minute, 4);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 42);
  // Weekdays count from Sunday as 0, so Friday is 5; yearday is 1-based, so the second day of
  // January is 2.
  EXPECT_EQ(c.weekday, 5);  // Friday
  EXPECT_EQ(c.yearday, 2);

  // An offset that crosses back into the previous year.
  const CivilTime west = ToCivil(At(1767225600), -hours(1));  // 2026-01-01T00:00:00Z
  // 00:00Z at -1 h is 23:00 on the last day of the year before, day 365 of a non-leap year.
  EXPECT_EQ(west.year, 2025);
  EXPECT_EQ(west.month, 12);
  EXPECT_EQ(west.day, 31);
  EXPECT_EQ(west.hour, 23);
  EXPECT_EQ(west.weekday, 3);  // Wednesday
  EXPECT_EQ(west.yearday, 365);
  EXPECT_EQ(west.offset, -hours(1));

  // Before the epoch, fields still count forward from the start of the second.
  const CivilTime before = ToCivil(At(-1, 500'000'000), Zone::kUTC);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.nanosecond, 500'000'000);
  EXPECT_EQ(before.weekday, 3);  // Wednesday

  EXPECT_EQ(ToCivil(At(1735603200), Zone::kUTC).yearday, 366);  // 2024-12-31
}

TEST(FromCivil, RollsFieldsOverLikeGoTimeDate) {
  struct Case {
    const char* name;
    int year, month, day, hour, minute, second, nanosecond;
    const char* want;
  };
  // Fields outside their ranges carry over: month 13 is January of the next year, day 0 is the
  // last day of the month before (28 or 29 for February), hour 25 on the 31st is 01:00 on the next
  // month's first day, and a negative nanosecond borrows a whole second.
  const Case kCases[] = {
      {"plain", 2026, 1, 2, 15, 4, 5, 0, "2026-01-02T15:04:05Z"},
      {"month 13", 2026, 13, 1, 0, 0, 0, 0, "2027-01-01T00:00:00Z"},
      {"month 0", 2026, 0, 1, 0, 0, 0, 0, "2025-12-01T00:00:00Z"},
      {"day 0", 2026, 3, 0, 0, 0, 0, 0, "2026-02-28T00:00:00Z"},
      {"day 0 in leap year", 2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {"hour 25", 2026, 1, 31, 25, 0, 0, 0, "2026-02-01T01:00:00Z"},
      {"negative minute", 2026, 1, 1, 0, -1, 0, 0, "2025-12-31T23:59:00Z"},
      {"negative nanosecond", 2026, 1, 1, 0, 0, 0, -1, "2025-12-31T23:59:59.999999999Z"},
      {"nanosecond overflow", 2026, 1, 1, 0, 0, 0, 1'500'000'000, "2026-01-01T00:00:01.5Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TimePoint t =
        FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, Zone::kUTC);
    EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), c.want);
  }
}

TEST_F(LocalZone, CivilFieldsAndStartOfDayFollowDaylightSaving) {
  UseZone(kEastern);
  // 2026-03-08 is the day clocks go forward at 02:00; noon that day is 16:00Z.
  const TimePoint noon = FromCivil(2026, 3, 8, 12, 0, 0, 0, Zone::kLocal);
  EXPECT_EQ(FormatRFC3339(noon, Zone::kUTC), "2026-03-08T16:00:00Z");
  const CivilTime c = ToCivil(noon, Zone::kLocal);
  EXPECT_EQ(c.day, 8);
  EXPECT_EQ(c.hour, 12);
  EXPECT_EQ(c.weekday, 0);  // Sunday
  EXPECT_EQ(c.offset, -hours(4));
  // Midnight of that day was still on standard time.
  EXPECT_EQ(FormatRFC3339(StartOfDay(noon, Zone::kLocal), Zone::kUTC), "2026-03-08T05:00:00Z");
  EXPECT_EQ(FormatRFC3339(StartOfDay(noon, Zone::kUTC), Zone::kUTC), "2026-03-08T00:00:00Z");
  // 03:00Z on 2026-07-01 is still June 30 in New York.
  EXPECT_EQ(FormatRFC3339(StartOfDay(At(1782874800), Zone::kLocal), Zone::kLocal),
            "2026-06-30T00:00:00-04:00");
}

TEST(Names, ShortEnglishMonthAndWeekdayNames) {
  EXPECT_EQ(ShortMonthName(1), "Jan");
  EXPECT_EQ(ShortMonthName(3), "Mar");
  EXPECT_EQ(ShortMonthName(12), "Dec");
  // Months are 1-based and weekdays 0-based; any other number gives an empty name rather than
  // failing.
  EXPECT_EQ(ShortMonthName(0), "");
  EXPECT_EQ(ShortMonthName(13), "");
  EXPECT_EQ(ShortWeekdayName(0), "Sun");
  EXPECT_EQ(ShortWeekdayName(6), "Sat");
  EXPECT_EQ(ShortWeekdayName(7), "");
}

}  // namespace
}  // namespace base
