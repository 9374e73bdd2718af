/*
 * Pins Go-compatible text formatting: Quote against strconv.Quote, FormatFloat against %v,
 * FormatList against %v for slices, and FormatDuration and ParseDuration against Go's duration
 * String and ParseDuration. Each table pairs an input with the exact text expected, covering
 * escapes for control, invisible and invalid UTF-8 input, the switch between plain and exponent
 * notation, the choice of duration units, and the int64 limits. A final round trip checks that
 * ParseDuration reads back every text FormatDuration writes.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;

// Expected texts are what Go's strconv.Quote returns for the same input.
TEST(Quote, MatchesGoStrconvQuote) {
  // Printable characters, multibyte ones included, pass through as their UTF-8 bytes; named
  // escapes are used where they exist, other control bytes and DEL become hex escapes, invisible,
  // private or unassigned code points become u or U escapes, and each byte of invalid UTF-8
  // becomes its own hex escape.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "hux window list", R"("hux window list")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable unicode kept", "héllo 世界 😀", "\"héllo 世界 😀\""},
      {"combining mark kept", "e\u0301", "\"e\u0301\""},
      {"encoded U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"zero-width space (format)", "\u200b", R"("\u200b")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"astral format char", "\U000e0001", R"("\U000e0001")"},
      {"astral private use", "\U000f0000", R"("\U000f0000")"},
      {"lone invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence", "a\xc3", R"("a\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// %v prints the shortest digits that read back to the same double, in exponent form when the
// decimal exponent is below -4 or at least 6: 123456 stays plain while 1e6 becomes 1e+06, and
// 0.0001 stays plain while 0.00001 becomes 1e-05.
TEST(FormatFloat, MatchesGoPercentV) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2, "2"},
      {1.5, "1.5"},
      {-0.5, "-0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
  // A float32 prints its own shortest digits, not those of its double value.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  // 16777216 has the decimal exponent 7, which is at least 6, so its float32 digits print in
  // exponent form.
  EXPECT_EQ(FormatFloat(16777216.0f), "1.6777216e+07");
}

// Elements are formatted one by one and joined with single blanks, so two empty strings give "[
// ]"; bools print as words and doubles in the same %v form.
TEST(FormatList, PrintsElementsBetweenBracketsSeparatedByBlanks) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"window", "list", "--json"}),
            "[window list --json]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"", ""}), "[ ]");
  EXPECT_EQ(FormatList(std::vector<int>{1, -2, 3}), "[1 -2 3]");
  // The most negative int64 has a magnitude that does not fit in int64, so this case checks it
  // prints in full.
  EXPECT_EQ(FormatList(std::vector<int64_t>{std::numeric_limits<int64_t>::min()}),
            "[-9223372036854775808]");
  EXPECT_EQ(FormatList(std::vector<double>{1.5, 1e6}), "[1.5 1e+06]");
  EXPECT_EQ(FormatList(std::vector<bool>{true, false}), "[true false]");
  // Bytes are numbers, as Go prints a []byte or []int8 with %v, not characters.
  EXPECT_EQ(FormatList(std::vector<uint8_t>{65, 0}), "[65 0]");
  EXPECT_EQ(FormatList(std::vector<int8_t>{-1}), "[-1]");
}

// The unit follows the size: nanoseconds below a microsecond, µs below a millisecond, ms below a
// second, and otherwise h, m and s, with any fraction on the smallest unit; trailing zeros of the
// fraction are dropped, and zero minutes or seconds are still written once a larger unit appears,
// as in 10m0s.
TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case kCases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(999) + nanoseconds(999999), "999.999999ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {seconds(-3), "-3s"},
      {microseconds(-1), "-1\u00b5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The int64 minimum prints one nanosecond more than the maximum, 16.854775808s against
  // 16.854775807s, because its magnitude is one larger.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// A duration is an optional sign and one or more number-and-unit pairs, each number with an
// optional fraction; the units are ns, us, µs (micro sign or Greek mu), ms, s, m and h, pairs may
// come in any order as in 10.5s4m, and a bare zero needs no unit. 2^53 + 1 nanoseconds is the
// first integer a double cannot hold, so it checks that integer parts are read exactly, and each
// spelling of the int64 limits must parse to the exact value.
TEST(ParseDuration, AcceptsWhatGoAccepts) {
  struct Case {
    const char* in;
    Duration want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case kCases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      // Fractions of hours keep nanosecond accuracy.
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(ParseDuration(c.in), HasValue(c.want));
  }
}

// Errors quote the whole input as Go does, with invalid bytes shown as hex escapes: a number at
// the end with no unit is a missing unit, an unrecognised suffix is an unknown unit (the unit runs
// on to the next digit, so "s " with its blank counts as one), and anything else, including values
// past the int64 range such as 3000000h against about 2562047h, is an invalid duration.
TEST(ParseDuration, RejectsWithGoErrorTexts) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"a\"b", R"(time: invalid duration "a\"b")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(ParseDuration(c.in), ErrorIs(c.want));
  }
}

// The values include both int64 limits and a negative mixed-unit duration; each formatted text
// must parse back to the exact nanosecond count.
TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  const int64_t kValues[] = {1,
                             999,
                             1'001,
                             1'500'000,
                             61'000'000'001,
                             3'600'000'000'000,
                             -7'384'123'456'789,
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};
  for (int64_t v : kValues) {
    const std::string text = FormatDuration(nanoseconds(v));
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseDuration(text), HasValue(nanoseconds(v)));
  }
}

}  // namespace
}  // namespace base
