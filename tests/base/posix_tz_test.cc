#include "base/posix_tz.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>

#include "testing/scoped_env.h"

namespace base {
namespace {

constexpr int64_t kHour = 3600;

TEST(PosixTz, OffsetsFollowTheRuleAcrossHemispheresAndChangeTimes) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t unix;
    int64_t want_east;  // seconds
  };
  const Case kCases[] = {
      // 2026-03-08 07:00Z is 02:00 EST, the change to EDT.
      {"eastern before spring", "EST5EDT,M3.2.0,M11.1.0", 1772953199, -5 * kHour},
      {"eastern at spring", "EST5EDT,M3.2.0,M11.1.0", 1772953200, -4 * kHour},
      // 2026-11-01 06:00Z is 02:00 EDT, the change back.
      {"eastern before autumn", "EST5EDT,M3.2.0,M11.1.0", 1793512799, -4 * kHour},
      {"eastern at autumn", "EST5EDT,M3.2.0,M11.1.0", 1793512800, -5 * kHour},
      {"eastern default dates", "EST5EDT", 1782874800, -4 * kHour},
      // Central Europe changes at 01:00Z on the last Sundays of March (29th) and October (25th).
      {"europe winter", "CET-1CEST,M3.5.0,M10.5.0/3", 1774745999, 1 * kHour},
      {"europe summer", "CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 2 * kHour},
      {"europe back", "CET-1CEST,M3.5.0,M10.5.0/3", 1792890000, 1 * kHour},
      // Sydney: daylight saving from the first Sunday of October to the first of April.
      {"sydney january", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1767225600, 11 * kHour},
      {"sydney june", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1782000000, 10 * kHour},
      {"quoted names and minutes", "<+0530>-5:30", 1767225600, 5 * kHour + 30 * 60},
      {"utc", "UTC0", 1767225600, 0},
      // Julian days: J60 is always March 1, 59 is March 1 only outside leap years.
      {"julian one-based", "XST3XDT,J60/0,J300", 1772323200 + 3 * kHour, -2 * kHour},
      {"julian zero-based", "XST3XDT,59/0,300", 1772323200 + 3 * kHour, -2 * kHour},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<PosixTz> tz = PosixTz::Parse(c.tz);
    ASSERT_TRUE(tz.has_value());
    EXPECT_EQ(tz->OffsetAt(c.unix), c.want_east);
  }
}

TEST(PosixTz, LocalTimesInTheGapAndTheOverlapResolve) {
  const std::optional<PosixTz> tz = PosixTz::Parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(tz.has_value());
  const int64_t mar8 = 1772928000;  // 2026-03-08 00:00 read as UTC
  const int64_t nov1 = 1793491200;  // 2026-11-01 00:00 read as UTC
  EXPECT_EQ(tz->LocalToUnix(mar8), mar8 + 5 * kHour);
  EXPECT_EQ(tz->LocalToUnix(mar8 + 12 * kHour), mar8 + 16 * kHour);
  // 02:30 does not exist that day: read on standard time, it is 03:30 daylight time.
  EXPECT_EQ(tz->LocalToUnix(mar8 + 2 * kHour + 1800), mar8 + 7 * kHour + 1800);
  // 01:30 on November 1 happens twice; the first, still on daylight time, wins.
  EXPECT_EQ(tz->LocalToUnix(nov1 + kHour + 1800), nov1 + 5 * kHour + 1800);
  EXPECT_EQ(tz->LocalToUnix(nov1 + 3 * kHour), nov1 + 8 * kHour);
}

TEST(PosixTz, RejectsWhatIsNotARule) {
  for (const char* text :
       {"", "America/New_York", "EST", "ES5", "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M11.1.0",
        "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,J0,J100", "<AB>5", "EST25", "EST5 x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PosixTz::Parse(text).has_value());
  }
}

#ifndef _WIN32
// The C library of Linux reads the same rules: both agree hour by hour over two years.
TEST(PosixTz, AgreesWithTheCLibrary) {
  testing_vesk::ScopedEnv env;
  for (const char* rule : {"EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
                           "AEST-10AEDT,M10.1.0,M4.1.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3",
                           "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "IST-1GMT0,M10.5.0,M3.5.0/1"}) {
    SCOPED_TRACE(rule);
    env.Set("TZ", rule);
    tzset();
    const std::optional<PosixTz> tz = PosixTz::Parse(rule);
    ASSERT_TRUE(tz.has_value());
    int mismatches = 0;
    for (int64_t t = 1767225600; t < 1767225600 + 2 * 366 * 24 * kHour; t += kHour / 2) {
      const auto tt = static_cast<time_t>(t);
      struct tm tm {};
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      if (tz->OffsetAt(t) != tm.tm_gmtoff && ++mismatches < 5) {
        ADD_FAILURE() << "at " << t << ": " << tz->OffsetAt(t) << " != " << tm.tm_gmtoff;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  env.Restore();
  tzset();
}
#endif

}  // namespace
}  // namespace base
