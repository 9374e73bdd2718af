/*
 * Table tests for three string helpers: trimming Unicode white space, making ASCII slugs and
 * Base64 encoding.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00A0\u3000note\u2003\u0085", "note"},
      {"\v\f", ""},
      {"", ""},
      // Invalid UTF-8 is never white space, and U+200B is not white space in Go either.
      {" \xff ", "\xff"},
      {"\u200Bx", "\u200Bx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Slug, KeepsLowerCaseASCIILettersAndDigits) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"Google Chrome", "google-chrome"},
      {"  --Hello,, World!!  ", "hello-world"},
      {"\u00C9diteur", "diteur"},
      {"\u0130stanbul", "istanbul"},
      {"\u212Aelvin", "kelvin"},
      {"a\xff"
       "b",
       "a-b"},
      {"\u6771\u4EAC", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Slug(c.in), c.want);
  }
}

TEST(Base64Encode, PadsTheLastGroup) {
  // Three bytes make four characters; a leftover one or two bytes give two or three characters
  // padded with "==" or "=", so "foob" ends in "Yg==".
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Base64Encode(in), want);
  }
}

}  // namespace
}  // namespace base
