/*
 * Checks the cron parser with two tables. Texts that are not five-field schedules must fail with
 * an exact message that names the schedule and, where one field is at fault, that field. Valid
 * schedules are parsed once per row and must accept or refuse a calendar minute given as minute,
 * hour, day, month and weekday. The second table pins the easy-to-miss rules: a lone number with a
 * step, 7 as Sunday, ranges ending on 7, and either-day matching when both day fields are
 * restricted.
 */
#include "vesk/agents/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace vesk::agents {
namespace {

using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// Every message begins with the quoted schedule, so each row's text tells its cases apart. A step
// must be a positive number. Names such as MON are refused. A number too long to read counts as a
// bad field, not as out of range.
TEST(ParseCron, RefusesWhatIsNoSchedule) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case kCases[] = {
      {"0 9 * *", "schedule \"0 9 * *\": want 5 fields"},
      {"0 9 * * * *", "schedule \"0 9 * * * *\": want 5 fields"},
      {"", "schedule \"\": want 5 fields"},
      {"*/0 * * * *", "schedule \"*/0 * * * *\": bad step"},
      {"*/x * * * *", "schedule \"*/x * * * *\": bad step"},
      {"*/ * * * *", "schedule \"*/ * * * *\": bad step"},
      {"0/-5 * * * *", "schedule \"0/-5 * * * *\": bad step"},
      {"0 9 * * MON", "schedule \"0 9 * * MON\": bad field \"MON\""},
      {"0 9 * JAN *", "schedule \"0 9 * JAN *\": bad field \"JAN\""},
      {"0 9 * * 1,,2", "schedule \"0 9 * * 1,,2\": bad field \"1,,2\""},
      {"0 9 * * 1-", "schedule \"0 9 * * 1-\": bad field \"1-\""},
      {"-1 9 * * *", "schedule \"-1 9 * * *\": bad field \"-1\""},
      {"0 9 * * 99999999999", "schedule \"0 9 * * 99999999999\": bad field \"99999999999\""},
      {"60 * * * *", "schedule \"60 * * * *\": field \"60\" out of range"},
      {"0 24 * * *", "schedule \"0 24 * * *\": field \"24\" out of range"},
      {"0 0 0 * *", "schedule \"0 0 0 * *\": field \"0\" out of range"},
      {"0 0 32 * *", "schedule \"0 0 32 * *\": field \"32\" out of range"},
      {"0 0 * 13 *", "schedule \"0 0 * 13 *\": field \"13\" out of range"},
      {"0 0 * * 8", "schedule \"0 0 * * 8\": field \"8\" out of range"},
      {"0 0 * * 0-8", "schedule \"0 0 * * 0-8\": field \"0-8\" out of range"},
      {"5-1 * * * *", "schedule \"5-1 * * * *\": field \"5-1\" out of range"},
  };
  // SCOPED_TRACE adds the schedule text to any failure, so the failing row is named without
  // counting rows.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseCron(c.text), ErrorIs(c.want));
  }
}

TEST(ParseCron, MatchesTheAllowedMinutes) {
  // Times as calendar fields: minute, hour, day, month, weekday (0 = Sunday).
  struct At {
    int minute, hour, day, month, weekday;
  };
  struct Case {
    const char* text;
    At at;
    bool want;
  };
  const Case kCases[] = {
      {"*/15 * * * *", {45, 3, 7, 7, 2}, true},
      {"*/15 * * * *", {46, 3, 7, 7, 2}, false},
      {"5/15 * * * *", {5, 3, 7, 7, 2}, true},
      {"5/15 * * * *", {20, 3, 7, 7, 2}, false},  // a number with a step is only that number
      {"10-20/5 * * * *", {20, 0, 1, 1, 4}, true},
      {"10-20/5 * * * *", {21, 0, 1, 1, 4}, false},
      {"0,30 8-9 * * *", {30, 9, 1, 1, 4}, true},
      {"0 9 * * 1-5", {0, 9, 9, 1, 5}, true},    // Friday
      {"0 9 * * 1-5", {0, 9, 10, 1, 6}, false},  // Saturday
      {"0 9 1 * 1", {0, 9, 1, 2, 0}, true},      // the 1st, a Sunday: either day field will do
      {"0 9 1 * 1", {0, 9, 2, 2, 1}, true},      // a Monday
      {"0 9 1 * 1", {0, 9, 3, 2, 2}, false},
      {"0 9 1 * *", {0, 9, 2, 2, 1}, false},  // with one day field "*", both must match
      {"0 9 * * 7", {0, 9, 4, 1, 0}, true},   // 7 is Sunday
      {"0 9 * * 0", {0, 9, 4, 1, 0}, true},
      {"0 9 * * 5-7", {0, 9, 4, 1, 0}, true},
      {"0 9 * * 5-7", {0, 9, 3, 1, 6}, true},
      {"0 9 * * 5-7", {0, 9, 2, 1, 5}, true},
      {"0 9 * * 5-7", {0, 9, 1, 1, 4}, false},
      {"0 0 31 2 *", {0, 0, 28, 2, 6}, false},
      {"30 8 * 1,7 *", {30, 8, 1, 7, 3}, true},
      {"30 8 * 1,7 *", {30, 8, 1, 6, 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto cron = ParseCron(c.text);
    // ASSERT ends the test on a parse failure, so cron-> is never reached on an error result.
    ASSERT_THAT(cron, IsOk());
    // Only the five fields a schedule speaks of are filled in; the time's other members keep their
    // defaults.
    base::CivilTime t;
    t.minute = c.at.minute;
    t.hour = c.at.hour;
    t.day = c.at.day;
    t.month = c.at.month;
    t.weekday = c.at.weekday;
    EXPECT_EQ(cron->Match(t), c.want);
  }
}

}  // namespace
}  // namespace vesk::agents
