// GoogleTest matchers for `base::Result` and `base::Error`:
//   EXPECT_THAT(r, IsOk());  EXPECT_THAT(r, HasValue(Eq(3)));  EXPECT_THAT(r, ErrorIs("boom"));
//   EXPECT_THAT(r, ErrorContains("exit status"));
//   EXPECT_THAT(r, ErrorMatches(StartsWith("start ")));  EXPECT_THAT(r, ErrorWraps(ErrClosed()));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "base/error.h"

namespace testing_vesk {

MATCHER(IsOk, "is ok") {
  if (arg.ok()) return true;
  *result_listener << "error: " << arg.error().Text();
  return false;
}

MATCHER_P(HasValue, m, "has a value that matches") {
  if (!arg.ok()) {
    *result_listener << "error: " << arg.error().Text();
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.value(), result_listener);
}

MATCHER_P(ErrorIs, text, "fails with text \"" + std::string(text) + "\"") {
  if (arg.ok()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return arg.error().Text() == std::string(text);
}

MATCHER_P(ErrorContains, text, "fails with text containing \"" + std::string(text) + "\"") {
  if (arg.ok()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return arg.error().Text().find(std::string(text)) != std::string::npos;
}

// The error's text matches the string matcher `m`.
MATCHER_P(ErrorMatches, m, "fails with text that " + ::testing::DescribeMatcher<std::string>(m)) {
  if (arg.ok()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return ::testing::Matches(m)(arg.error().Text());
}

// The error is, or wraps, the sentinel `sentinel`.
MATCHER_P(ErrorWraps, sentinel, "fails with an error wrapping \"" + sentinel.Text() + "\"") {
  if (arg.ok()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return arg.error().Is(sentinel);
}

}  // namespace testing_vesk
