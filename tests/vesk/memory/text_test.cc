/*
 * Checks Slug, which turns app names into page names, and TrimSpace, which strips Unicode white
 * space at both ends.
 */
#include "vesk/memory/text.h"

#include <gtest/gtest.h>

namespace vesk::memory {
namespace {

TEST(Slug, NamesPages) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Letters are lower-cased, then every run of chars other than ASCII letters and digits becomes
  // one hyphen, trimmed at the ends. A name with nothing left slugs to unknown, and an invalid
  // byte splits words like punctuation does.
  const Case kCases[] = {
      {"Google Chrome", "google-chrome"},
      {"Code.exe", "code-exe"},
      {"\u00C9diteur", "diteur"},
      {"Code", "code"},
      {"code", "code"},
      {"  --Hello,, World!!  ", "hello-world"},
      {"", "unknown"},
      {"\u6771\u4EAC", "unknown"},
      {"---", "unknown"},
      {"\u0130stanbul", "istanbul"},  // the dotted capital I lower-cases to i
      {"\u212Aelvin", "kelvin"},      // so does the Kelvin sign to k
      {"a\xff"
       "b",
       "a-b"},
      {"Word 2016", "word-2016"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Slug(c.name), c.want);
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u3000 Code \n\u00A0"), "Code");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

}  // namespace
}  // namespace vesk::memory
