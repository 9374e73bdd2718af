// A matcher for a whole string against an ECMAScript regular expression (std::regex), the same
// on every platform: GoogleTest's MatchesRegex has a simple syntax of its own on Windows, without
// brackets or braces.
//   EXPECT_THAT(id, testing_vesk::FullyMatches("qa-[0-9]+"));
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace testing_vesk {

MATCHER_P(FullyMatches, pattern, "fully matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace testing_vesk
