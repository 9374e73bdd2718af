// GoogleTest matchers for `base::Result` and `base::Error`:
//   EXPECT_THAT(r, IsOk());  EXPECT_THAT(r, HasValue(Eq(3)));  EXPECT_THAT(r, ErrorIs("boom"));
//   EXPECT_THAT(r, ErrorContains("exit status"));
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

}  // namespace testing_vesk
