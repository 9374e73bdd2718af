/*
 * Checks QueryEscape against a table of inputs and expected escapes, tracing each case by its
 * input so a failure names the text that broke.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QueryEscape, MatchesGoQueryEscape) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Spaces become '+', while letters, digits and -_.~ stay as they are; every other byte,
  // non-ASCII and NUL included, becomes uppercase %XX, so "10%" gives "10%25".
  const Case kCases[] = {
      {"", ""},
      {"abc", "abc"},
      {"one two", "one+two"},
      {"10%", "10%25"},
      {"-_.~", "-_.~"},
      {"a+b", "a%2Bb"},
      {" ?&=#+%!<>#\"{}|\\^[]`\u263A\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03%3A04%3A05Z"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
