/*
 * Checks ResolvePlainScalar, which gives untagged YAML text a Json value by the core schema: null,
 * booleans, integers in several bases, floats, and text for anything else. Each case compares both
 * the value and the Json type.
 */
#include "base/yaml_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace base {
namespace {

TEST(ResolvePlainScalar, ReadsTheCoreSchema) {
  struct Case {
    const char* text;
    Json want;
  };
  // YAML 1.1 words such as yes stay text, and a leading 0 reads as octal. An integer past the
  // uint64 range falls back to a double, and shapes that only start like numbers stay text.
  const Case kCases[] = {
      {"", nullptr},
      {"~", nullptr},
      {"Null", nullptr},
      {"true", true},
      {"FALSE", false},
      {"yes", "yes"},  // a YAML 1.1 boolean, text here
      {"on", "on"},
      {"Off", "Off"},
      {"42", 42},
      {"-17", -17},
      {"+3", 3},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"-2e3", -2000.0},
      {"99999999999999999999", 1e20},
      {"1h30m", "1h30m"},
      {"30 8 * * 1-5", "30 8 * * 1-5"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"e3", "e3"},
      {"-", "-"},
      {".", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const Json got = ResolvePlainScalar(c.text);
    EXPECT_EQ(got, c.want);
    // The type is checked as well, so an integer read as a float fails the case.
    EXPECT_EQ(got.type(), c.want.type());
  }
}

TEST(ResolvePlainScalar, ReadsInfinitiesAndNaN) {
  // A NaN never equals itself, so it is tested with isnan; the signed form -.nan is not read as a
  // number.
  EXPECT_EQ(ResolvePlainScalar(".inf").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ResolvePlainScalar("-.Inf").get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".NaN").get<double>()));
  EXPECT_EQ(ResolvePlainScalar("-.nan"), Json("-.nan"));
}

}  // namespace
}  // namespace base
